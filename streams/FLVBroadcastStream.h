#pragma once

#include "streams/ClientBroadcastStream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class RTMPMessage;

// A live stream fed from the server's own files: a play thread plays the FLV files of its list one after
// the other, for ever, each message when its timestamp is due, with timestamps that go on from file to
// file (the first message of the next file carries the last timestamp of the one before). The files'
// data messages (onMetaData) are not passed on. The base of the always-on and preset streams; a
// file-fed channel's own stream is listed in the stream registry.
//
// Lifetime: setFiles (and the channel settings), start, close (which ends and joins the play thread),
// destructor. A list without names idles; a pass over a list in which no file exists pauses a second
// before the next. With a delay configured the delayed-live threads run, as for a published stream.
class FLVBroadcastStream : public ClientBroadcastStream {
public:
    FLVBroadcastStream();
    ~FLVBroadcastStream() override;

    // Appends the names of a ";"-separated list (leading separators skipped, an empty name kept when the
    // text ends with ";"). Before start.
    void setFiles(const std::string& list);
    const std::vector<std::string>& files() const { return m_files; }

    // Drops data messages; the first message of a file sets the pacing anchors; adds the offset of the
    // files played before. From the play (or keep-alive) thread.
    void pushMessage(BaseMessage* message) override;
    // Opens the stream for media, lists it (registerStream) and starts the play thread.
    void start() override;
    void close() override;
    // Lists the stream in the stream registry; the always-on and preset streams list themselves nowhere.
    virtual void registerStream();

protected:
    void startPlayThread();
    void joinPlayThread();

private:
    void run();
    // Plays one file; true when it gave at least one message.
    bool playFile(const std::string& path);
    // How long the message must wait: its media time since the file's first message, less the clock
    // time since then (0 before the first message of the file).
    int64_t waitTime(const BaseMessage& message) const;

    std::vector<std::string> m_files;
    // The play thread's own (the keep-alive thread's in still-frame mode).
    int64_t m_firstTimestamp = -1;
    int64_t m_startTick = -1;
    int64_t m_timestampOffset = -1;
    std::thread m_playThread;
};
