#pragma once

#include <cstdint>
#include <string>

#include "http/HttpMediaSenders.h"

// The senders of on-demand files:
// - FLV files with pseudo-streaming: without "start" the file with an onMetaData rebuilt to carry its
//   key-frame table (file positions and times); with "start" (one of those file positions) a fresh
//   FLV header, the video decoder configuration and the file from that byte on.
// - MP4 files for Flash players ("start" in seconds: the boxes rewritten in memory to begin there, the
//   media data straight from the file) and byte serving for every other player (Range, validators).
// - Files of other formats, and files asked for in a transcoded output ("channel"), as FLV pieces of a
//   split folder that the transfer program cuts on demand (sendSplitFile), that a finished folder
//   serves through its key-frame index (sendSplitFileByMeta), or that the cluster node holding the
//   file cuts and this server downloads (sendClusterSplitFile). "start" is in seconds.
// Every request is answered: a failure before the reply head gets a status reply ("404 Not Found",
// "416 Range Not Satisfiable", "503 Service Unavailable"); split replies have no length, so a failure
// after their head, like their end, closes the connection.
//
// Stateless: one object serves every connection of the port; each call runs on the connection's
// delivery line (on the disk threads, or on the event loop for what answersAtOnce admits) and writes its
// whole reply through it, what has to wait as steps on the line; the steps that read files run on the
// disk threads too.
class FileMediaSenders : public HttpMediaSenders {
public:
    void sendFlvFile(HttpConnection& connection, const std::string& start, const std::string& path) override;
    void sendMp4File(HttpConnection& connection, const std::string& start, const std::string& path) override;
    void sendMp4Range(HttpConnection& connection, const std::string& path) override;
    void sendSplitFile(HttpConnection& connection, const std::string& start, const std::string& path) override;
    void sendSplitFileByMeta(HttpConnection& connection, const std::string& start, const std::string& folder) override;
    void sendClusterSplitFile(HttpConnection& connection, const std::string& start, const std::string& urlPath) override;

    // The byte offset of an FLV "start" parameter (its leading decimal number, 0 when it has none);
    // false when it is negative or not inside a file of `size` bytes.
    [[nodiscard]] static bool flvStartOffset(const std::string& start, int64_t size, int64_t& offset);
    // The milliseconds of an MP4 "start" parameter in seconds (a fraction allowed; 0 when it is not a
    // number), truncated toward zero and held inside the int range.
    static int mp4StartMs(const std::string& start);
};
