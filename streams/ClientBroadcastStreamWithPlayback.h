#pragma once

#include "common/DiskWriterPool.h"
#include "common/RefusedDrops.h"
#include "common/RoomWait.h"
#include "streams/ClientBroadcastStream.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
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
// The files are written by the stream's writer on the shared disk-writer pool (DiskWriterPool), never
// on the producer's (network) thread: the producer only queues a copy of each message with the
// wall-clock time it arrived, which decides its hour file. While the disk does not keep up the queue
// stays within m_maxQueuedBytes: what would pass it is dropped, and then every message up to the next
// video key frame that fits (decoder configurations always go; a channel without video goes on with any
// audio message), with one log line each way. The hour's file then lacks that stretch: a player that
// seeks back into it gets the frames before the gap and then that key frame, its times jumping over
// the gap. An hour whose folder or data file the disk has no room for (ENOSPC, EDQUOT) waits for room
// (RoomWait): an ERROR line and a WARN line say so once, what comes meanwhile is dropped, and each key
// frame (any audio message of a channel without video) tries again, at most once a second, until the
// files open and the rest of the hour is written from that frame, with an INFO line of what was lost.
//
// Threads: pushMessage on the producer's thread; the writer's jobs and the time-shift pass (a task of
// the stream task pool whose steps run on the disk threads, named by the data folder) from start until
// close, which stops both without waiting: the writer writes
// what is queued and then closes the files, on the disk writers, holding the stream meanwhile; a
// later writer of the same folder (the next publication) starts only after that.
class ClientBroadcastStreamWithPlayback : public ClientBroadcastStream {
public:
    // The bound of the writer's queue; set before start.
    int64_t m_maxQueuedBytes = 64 << 20;

    ClientBroadcastStreamWithPlayback();
    ~ClientBroadcastStreamWithPlayback() override;

    const char* getClassName() const override { return "ClientBroadcastStreamWithPlayback"; }
    void close() override;
    void pushMessage(BaseMessage* message) override { writePlayback(message); }
    // The base's start; with `m_playback` also the writer and the time-shift pass (once).
    bool start() override;

protected:
    // The fan-out, then the message queued for the time-shift files.
    void writePlayback(BaseMessage* message);
    // The writer calls it before it writes each queued message (a test stalls the disk here).
    virtual void beforeWrite() {}

private:
    struct QueuedRecord {
        int64_t wallMs = 0;
        int32_t timestamp = 0;
        uint8_t kind = 0;
        bool keyFrame = false;
        std::vector<uint8_t> payload;
    };

    // The writer's job for one queued message, which the bound treats as `item`.
    void writeQueued(const QueuedRecord& record, DiskWriterPool::Writer::Item item);
    // `resumes`: the record is one the files may begin from after a gap (a key frame).
    void writeRecord(const QueuedRecord& record, bool resumes);
    // The data file's path for a wall-clock time (the hour folder is created when the hour changes).
    std::string dataPathAt(int64_t wallMs);
    // Makes the hour's folder and opens its files: 0, or the error (errno) of the folder, for want of
    // room, or of the data file (said here, but for want of room).
    int openHourFiles(const std::string& path);
    int switchToNextHour(const std::string& path);
    int reopenAfterGap(const std::string& path);
    // The hour's files could not be opened: for want of room the hour waits, `record` the first it drops.
    void hourFilesRefused(const std::string& path, int error, const QueuedRecord& record);
    // What the writer's queue holds.
    int64_t queuedBytes();
    // Opens (or creates) a file for writing into `opened`, emptied unless `append`: 0, or the error
    // (errno). The two log lines are formats of the path; `failed` is not said for want of room.
    int openForWriting(std::unique_ptr<File64>& opened, const std::string& path, bool append, const char* failed,
                       const char* success);
    bool writeFailed(const char* message);
    void closeFiles(const char* format);

    // The time-shift pass, a disk step of the stream task pool about every second: the first one makes
    // the data folder, recovers earlier records and starts this hour's recording; each one starts a new
    // recording when the hour changes and, from minute 2 to 49, removes expired files and queues expired
    // recordings.
    int64_t timeShiftStep();
    // Queues the recovery of the records that earlier runs left unfinished (all but the open one of this
    // hour); m_earlierRecordsRecovered is set once it is done.
    void recoverEarlierRecords(const std::string& hourText);
    // How often a pass looks whether that recovery is done.
    static constexpr int64_t kRecoveryPollMs = 50;
    void removeOldTimeShiftFiles(const std::tm& now);
    void queueExpiredRecordings();

    // The writer's jobs only (and close's, once the writer is closed).
    std::string m_playbackPath;
    std::unique_ptr<File64> m_dataFile;
    std::unique_ptr<File64> m_indexFile;
    int64_t m_firstTimestamp = -1;
    int64_t m_firstClockMs = -1;
    int64_t m_pathFromWallMs = 0;  // the wall-clock span in which m_pathOfHour stays right
    int64_t m_pathUntilWallMs = 0;
    std::string m_pathOfHour;
    RoomWait m_roomWait;  // the hour's files wait for room on the disk
    RefusedDrops m_roomDrops{DiskWriterPool::Files::kTimeShift};  // what comes meanwhile, dropped

    std::mutex m_writerMutex;
    std::unique_ptr<DiskWriterPool::Writer> m_writer;  // m_writerMutex: from start until close
    bool m_videoSeen = false;  // m_writerMutex: video has come, so a gap ends at a key frame

    std::mutex m_closeMutex;  // one close at a time ends the writer and the pass

    std::mutex m_timeShiftMutex;
    bool m_timeShiftStop = false;             // m_timeShiftMutex
    PacedTaskPool::TaskRef m_timeShiftTask;   // m_timeShiftMutex
    bool m_timeShiftStarted = false;          // the time-shift step (set before it is scheduled)
    bool m_earlierRecordsAsked = false;       // the time-shift step (set before it is scheduled)
    std::atomic<bool> m_earlierRecordsRecovered{false};  // set by the recovery's continuation
    int64_t m_previousInHour = 0;             // the time-shift step: where in the hour the last pass was
};
