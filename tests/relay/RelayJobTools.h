#pragma once

#include "common/MediaFrameRecord.h"
#include "relay/Transfer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What the in-process job tests share: a task on one end of a socket pair (the test holds the other, as
// the media server would), and the records it sends turned into an FLV file for ffprobe.
namespace relaytest {

class RunningTask {
public:
    RunningTask(TransferTaskType type, const std::string& data, const RelayStartupSettings& startup = settings());
    ~RunningTask();

    Transfer& task() { return *task_; }
    int peer() const { return peer_; }
    // The status JSON's "state" once it is no longer "ok" (or "ok" after `limitMs`).
    std::string waitForEnd(int limitMs = 60000);
    std::string state() const;
    int percent() const;
    // Destroys the task (as the reaper does).
    void reap();

    static const RelayStartupSettings& settings();

private:
    UnavailableCameraResolver resolver_;
    int peer_ = -1;
    std::unique_ptr<Transfer> task_;
};

// The media records a task sends on `fd`, read as they come (the record bodies are FLV tag bodies).
class RecordReceiver {
public:
    explicit RecordReceiver(int fd) : fd_(fd) {}

    // Reads until the peer closes, `limitMs` pass or `maxRecords` have arrived in all.
    void receive(int limitMs, size_t maxRecords = SIZE_MAX);
    bool closed() const { return closed_; }
    const std::vector<MediaFrameRecord>& records() const { return records_; }
    // The time of the last video record less that of the first; 0 before the second.
    int64_t videoSpanMs() const;
    // Writes the records as the tags of an FLV file at `path`.
    void writeFlv(const std::string& path) const;

private:
    int fd_;
    bool closed_ = false;
    MediaFrameRecordReader reader_;
    std::vector<MediaFrameRecord> records_;
};

// Reads media records from `fd` until the peer closes, `limitMs` pass or `maxRecords` arrived, and
// writes them as the tags of an FLV file at `path`. Returns the records' count.
int recordsToFlv(int fd, const std::string& path, int limitMs, int maxRecords = 1 << 30);

// Sends an FLV file's audio and video tags as media records on `fd`; false when a send failed.
bool sendFlvAsRecords(int fd, const std::string& flvPath);

// A clip made once per test program: `seconds` of 160x120 H.264 at 25 fps with a key frame every
// second and 44.1 kHz stereo AAC, in the container of `extension`.
std::string clip(double seconds, const std::string& extension);

// The RGB colour of the picture at (x, y) of the first decoded frame of `path`.
std::vector<int> pixelAt(const std::string& path, int x, int y);

}  // namespace relaytest
