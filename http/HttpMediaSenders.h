#pragma once

#include <string>

class HttpConnection;

// The senders of on-demand media that the delivery routine chooses among: FLV files with seeking, MP4
// files (from a start time, or by byte ranges), split folders (made piece by piece, or finished with
// their key-frame index) and split files held by another cluster node. Each writes its whole reply,
// header included, through the connection (HttpConnection::queueBuffer, sendFileBody), either at once
// or, for what has to wait (pacing, room in the send queue, a blocking call), as steps that it leaves
// on the connection's delivery line (HttpConnection::continueWith), which run before the connection's
// next request. They run on that line, as steps run on the disk threads (they open and read files),
// except a byte range or a plain file that the event loop sends from a file kept open (sendsAtOnce);
// their own steps that read files run on the disk threads too (HttpDeliveryLine::onDisk). Start-up
// installs one set for the whole HTTP port.
class HttpMediaSenders {
public:
    virtual ~HttpMediaSenders() = default;
    virtual void sendFlvFile(HttpConnection& connection, const std::string& start, const std::string& path) = 0;
    virtual void sendMp4File(HttpConnection& connection, const std::string& start, const std::string& path) = 0;
    virtual void sendMp4Range(HttpConnection& connection, const std::string& path) = 0;
    virtual void sendSplitFile(HttpConnection& connection, const std::string& start, const std::string& path) = 0;
    virtual void sendSplitFileByMeta(HttpConnection& connection, const std::string& start, const std::string& folder) = 0;
    virtual void sendClusterSplitFile(HttpConnection& connection, const std::string& start, const std::string& urlPath) = 0;
};
