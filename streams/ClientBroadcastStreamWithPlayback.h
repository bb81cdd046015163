#pragma once

#include "streams/ClientBroadcastStream.h"

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class File64;

// A live stream that keeps an hourly time-shift buffer of what it receives, for channels whose
// `playback` setting is on (with it off the class behaves as its base). Every audio and video message
// goes, after the fan-out, to "playback.dat" of the current local hour with an index of the video key
// frames (format: TimeShiftFiles.h), from which the play engine serves players that seek back. A
// time-shift pass records the channel in hourly recordings named after the hour (through recording
// control), deletes time-shift files more than about two hours old and queues the hourly recordings
// older than `m_keepPlaybackDays` for deletion.
//
// The files are written by a writer thread of the stream's own, never on the producer's (network)
// thread: the producer only queues a copy of each message with the wall-clock time it arrived, which
// decides its hour file. A queue that outgrows kMaxQueuedBytes (a disk that cannot keep up) drops
// what arrives until it has room again, with one log line each way.
//
// Threads: pushMessage on the producer's thread; the writer thread and the time-shift pass (a task of
// the stream task pool) from start until close, which ends both (the writer first writes what is
// queued) and closes the files.
class ClientBroadcastStreamWithPlayback : public ClientBroadcastStream {
public:
    static constexpr int64_t kMaxQueuedBytes = 64 << 20;

    ClientBroadcastStreamWithPlayback();
    ~ClientBroadcastStreamWithPlayback() override;

    const char* getClassName() const override { return "ClientBroadcastStreamWithPlayback"; }
    void close() override;
    void pushMessage(BaseMessage* message) override { writePlayback(message); }
    // The base's start; with `m_playback` also the writer and the time-shift pass (once).
    void start() override;

protected:
    // The fan-out, then the message queued for the time-shift files.
    void writePlayback(BaseMessage* message);

private:
    struct QueuedRecord {
        int64_t wallMs = 0;
        int32_t timestamp = 0;
        uint8_t kind = 0;
        bool keyFrame = false;
        std::vector<uint8_t> payload;
    };

    void writerThread();
    void writeRecord(const QueuedRecord& record);
    // The data file's path for a wall-clock time (the hour folder is created when the hour changes).
    std::string dataPathAt(int64_t wallMs);
    void switchToNextHour(const std::string& path);
    void reopenAfterGap(const std::string& path);
    // Opens (or creates) a file for writing, emptied unless `append`; the two log lines are formats of
    // the path.
    std::unique_ptr<File64> openForWriting(const std::string& path, bool append, const char* failed, const char* opened);
    bool writeFailed(const char* message);
    void closeFiles(const char* format);

    // The time-shift pass, a step of the stream task pool about every second: the first one recovers
    // earlier records and starts this hour's recording; each one starts a new recording when the hour
    // changes and, from minute 2 to 49, removes expired files and queues expired recordings.
    int64_t timeShiftStep();
    void recoverEarlierRecords(const std::string& hourText);
    void removeOldTimeShiftFiles(const std::tm& now);
    void queueExpiredRecordings();

    // Writer thread only.
    std::string m_playbackPath;
    std::unique_ptr<File64> m_dataFile;
    std::unique_ptr<File64> m_indexFile;
    int64_t m_firstTimestamp = -1;
    int64_t m_firstClockMs = -1;
    int64_t m_pathFromWallMs = 0;  // the wall-clock span in which m_pathOfHour stays right
    int64_t m_pathUntilWallMs = 0;
    std::string m_pathOfHour;

    std::mutex m_queueMutex;
    std::condition_variable m_queueWake;
    std::deque<QueuedRecord> m_queue;  // m_queueMutex
    int64_t m_queuedBytes = 0;         // m_queueMutex
    int64_t m_droppedRecords = 0;      // m_queueMutex
    bool m_writerStop = false;         // m_queueMutex
    std::thread m_writerThread;

    std::mutex m_closeMutex;  // one close at a time ends the writer and the pass

    std::mutex m_timeShiftMutex;
    bool m_timeShiftStop = false;             // m_timeShiftMutex
    PacedTaskPool::TaskRef m_timeShiftTask;   // m_timeShiftMutex
    bool m_timeShiftStarted = false;          // the time-shift step (set before it is scheduled)
    int64_t m_previousInHour = 0;             // the time-shift step: where in the hour the last pass was
};
