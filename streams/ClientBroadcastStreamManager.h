#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <condition_variable>
#include <vector>

#include "common/TimedJoinThread.h"

class ClientBroadcastStream;
class IConsumer;
class IFileConsumer;
class LazyDeleteObjectManager;

// A stream that is never deleted while the process runs (an always-on stream, the preset stand-by
// stream) as the same kind of reference as a listed one, owning nothing; null for null.
std::shared_ptr<ClientBroadcastStream> lastingStream(ClientBroadcastStream* stream);

// The registry of live broadcast streams, found by application + "/" + stream name or by live-channel id
// (the first registered wins). It holds each listed stream by a counted reference: removing one closes
// it, and once the last holder (holdStream) lets go it goes to deferred deletion. It also keeps the book of running recorders until they have finished closing, and
// runs three threads: the bit-rate window of every stream (every second), the closing of handed-in
// recorders (woken when one is handed in and when one has finished: an MP4 merge may take minutes, and
// the thread sleeps meanwhile; a recorder's deletion lets the recorders that wait for its file go on)
// and the expired time-shift files and the recordings finished after their append time (every second: the
// finishes on this thread, which touches no file, and each deletion as a call of its file's file system on
// the disk threads, so that a disk that does not answer holds up only its own).
//
// Lock order: the stream-list mutex before the record mutex; nothing takes the stream-list mutex while
// holding the record mutex. Streams are closed with no registry lock held, because closing calls back
// into the registry (a stream hands its output streams to DelClientBroadcastStream).
class ClientBroadcastStreamManager {
public:
    struct Periods {
        int bitRateMs = 1000;
        int deleteFilesMs = 1000;
    };

    // The process's registry; the first call starts its threads. Never destroyed, so that threads that
    // still use it while the process exits are safe.
    static ClientBroadcastStreamManager& getInstance();

    // A registry of its own (tests); stops and joins its threads when destroyed.
    ClientBroadcastStreamManager(const Periods& periods, LazyDeleteObjectManager* lazyDelete);
    ~ClientBroadcastStreamManager();
    ClientBroadcastStreamManager(const ClientBroadcastStreamManager&) = delete;
    ClientBroadcastStreamManager& operator=(const ClientBroadcastStreamManager&) = delete;

    // Lists the stream; returns the registry's counted reference to it (null for null), which a registrant
    // that still starts or changes the stream after listing it keeps meanwhile: the stream may be removed
    // and closed by then (an administrator's delete), and is deleted only once the reference is let go.
    std::shared_ptr<ClientBroadcastStream> AddClientBroadcastStream(ClientBroadcastStream* stream);
    // Test hook: runs after each listing, on the registrant's thread with no registry lock held, where an
    // administrator's delete may come before the registrant starts the stream. Null: none.
    void setListedHook(std::function<void(ClientBroadcastStream&)> hook);
    // Remove the stream and close it; with `stopRecording` its recording ends as StopRecord ends one
    // (ClientBroadcastStream::endRecordingOnClose), after close, on the disk threads.
    void DelClientBroadcastStream(ClientBroadcastStream* stream, bool stopRecording);
    void delStreamByLiveId(int liveId, bool stopRecording);
    // The listed stream, held for as long as the caller keeps the reference, also when it is removed and
    // closed meanwhile (a closed stream takes no new subscriber or output); null when none is listed.
    // Deferred deletion begins only once the last reference is let go, so a holder that stalls longer
    // than its delay is still safe: whoever may use a stream after the step that found it keeps this.
    std::shared_ptr<ClientBroadcastStream> holdStream(const std::string& app, const std::string& name);
    // The same by application + "/" + name.
    std::shared_ptr<ClientBroadcastStream> holdStreamByPath(const std::string& path);
    bool exists(const std::string& app, const std::string& name);
    int getLiveId(const std::string& app, const std::string& name);
    int getStreamType(const std::string& app, const std::string& name);
    std::string getPublisherIp(const std::string& app, const std::string& name);
    bool getStreamStatus(int kind, const std::string& app, const std::string& name, const std::string& extra);
    int getBitRate(int liveId);
    int getBitRateByName(const std::string& app, const std::string& name);
    void unsubscribe(const std::string& app, const std::string& name, IConsumer* consumer);
    std::string startRecord(const std::string& app, const std::string& name, const std::string& fileName,
                            const std::map<std::string, std::string>& extraAttributes);
    bool stopRecord(const std::string& app, const std::string& name);
    size_t streamCount();

    // The server stops. closeAllStreams removes and closes every listed stream as an administrator's
    // delete does: its publisher's connection and the stream are closed, and its recording is stopped on
    // the disk threads after the stream's recording step in progress, as StopRecord stops one (an FLV file
    // closed and its record finished, an MP4 recording merged). closeAllStreamsBy does the same on a
    // thread of its own and waits for it no later than `deadline`: a stream's close waits for the
    // delivery in progress to its consumers, which one held in its send (by a disk that does not answer)
    // holds, and the stop must not wait past its limit; the streams not closed by then (that one and
    // those after it) are named in `left`, and the thread closes them once it can, or they end with the
    // process. waitForRecorders then waits until every recorder of the book has finished, or `limit` has
    // passed; it returns the files of the recorders still running then. Not on an event loop.
    struct ClosedStreams {
        int streams = 0;
        int recordings = 0;  // recorders running before the streams closed
        std::vector<std::string> left;  // "app/name" of each stream not closed by the deadline
    };
    ClosedStreams closeAllStreams();
    ClosedStreams closeAllStreamsBy(std::chrono::steady_clock::time_point deadline);
    std::vector<std::string> waitForRecorders(std::chrono::milliseconds limit);

    // The stand-by stream that unsubscribe falls back to (not owned; null when there is none).
    void setPresetStream(ClientBroadcastStream* preset);

    // The recorder book. The registry owns a recorder from AddRecordInfo (or finishUnlessRecorded) on.
    // A file is held by the recorder that writes it, by one that finishes it and by one that waits to
    // write it, until that one is deleted: the book lets no second recorder write or finish a file that
    // is held, so that the file a recorder writes is never finished (re-indexed, merged, its record
    // closed) under it, and two recordings never write one file side by side. A recording that starts
    // while the file's holders only close or finish it (a publisher back within the append time, two
    // publications within one second) waits behind them instead of recording nothing. Each decides and
    // lists under the book's one mutex.

    // What AddRecordInfo did with a recorder.
    enum class FileTaking {
        kTaken,    // no recorder held the file: the recorder writes it from now on
        kWaits,    // recorders that close or finish it held it: the recorder is listed and writes after them
        kRefused,  // a recorder that records held it; the recorder stays the caller's
    };
    // Lists a recorder that starts writing its file (appName, streamName and filePath set). One that
    // waits gets its writes held (holdWrites) before it is listed; once the recorders listed before it
    // for the file are deleted, `whenFree` (the rest of the recording's start, such as reopening its
    // record) runs on the blocking-job pool, told whether the recorder was handed in meanwhile (its
    // recording stopped before it could write), and then the recorder's writes are let go
    // (releaseWrites). No thread waits meanwhile: the deletion is the event that resumes the start.
    using WhenFree = std::function<void(bool handedIn)>;
    [[nodiscard]] FileTaking AddRecordInfo(IFileConsumer* recorder, WhenFree whenFree = {});
    // Lists a recorder only when no recorder holds its file (AddRecordInfo's kTaken); false, and the
    // recorder stays the caller's, otherwise. A recording's split goes on only into a file it can open
    // at once, while its current recorder still writes.
    [[nodiscard]] bool addRecordInfoIfFree(IFileConsumer* recorder);
    // Takes back a recorder listed by addRecordInfoIfFree that never recorded (its file could not be
    // opened, or it was abandoned) and was not handed in: it is listed no more and is the caller's again.
    void withdrawRecordInfo(IFileConsumer* recorder);
    // Hands in a listed recorder whose recording has stopped: it is stopped and deleted once finished.
    void DelRecordInfo(IFileConsumer* recorder);
    // Hands in a recorder that only finishes a file it never wrote (the recovery of an unfinished record,
    // a merge), as DelRecordInfo does; false, and the recorder stays the caller's, when that file is held.
    [[nodiscard]] bool finishUnlessRecorded(IFileConsumer* finisher);
    bool isRecordFileFree(const std::string& app, const std::string& name, const std::string& filePath);

    // Runs `finish` on the registry's file thread once the clock has passed `dueMs`, and again every pass
    // while it answers false (not yet possible); a later call for the same recording file replaces it,
    // and cancelFinishLater drops it (the file is recorded again).
    void finishRecordLater(const std::string& filePath, int64_t dueMs, std::function<bool()> finish);
    void cancelFinishLater(const std::string& filePath);
    // The recording files whose finish is planned and not yet made (MP4 recordings kept for their
    // append time), in order of their paths.
    std::vector<std::string> filesFinishedLater();

    // Queues one expired time-shift file for deletion with its side files and its index entry.
    void queuePlaybackFile(const std::string& filePath, const std::string& recordPath, const std::string& app,
                           const std::string& name);

private:
    struct PlaybackFile {
        std::string filePath;
        std::string recordPath;
        std::string app;
        std::string name;
    };

    std::shared_ptr<ClientBroadcastStream> findLocked(const std::string& key);
    void closeAndRelease(std::shared_ptr<ClientBroadcastStream> stream, bool stopRecording);
    int bitRateOf(ClientBroadcastStream* stream, const std::string& app, const std::string& name);
    bool waitUnlessStopping(int milliseconds);
    void wakeRecorderCloser();
    // Waits until a recorder is handed in or one has finished; false once stopping.
    bool waitForRecorderWork();
    void calculateBitThread();
    void asyncRecordThread();
    void deleteFileThread();
    void asyncRecordPass(std::vector<IFileConsumer*>& stopping);
    void deleteFilePass();
    void laterFinishPass();

    const Periods m_periods;
    LazyDeleteObjectManager* m_lazyDelete;

    std::mutex m_streamListMutex;
    std::vector<std::shared_ptr<ClientBroadcastStream>> m_streams;  // m_streamListMutex
    // m_streamListMutex: set when the listed stream has been removed, so that its last holder hands it
    // to deferred deletion.
    std::map<ClientBroadcastStream*, std::shared_ptr<std::atomic<bool>>> m_released;
    ClientBroadcastStream* m_presetStream = nullptr;  // m_streamListMutex
    std::function<void(ClientBroadcastStream&)> m_listedHook;  // m_streamListMutex

    // A recorder listed with AddRecordInfo that waits for the holders of its file to go.
    struct WaitingRecorder {
        IFileConsumer* recorder;
        WhenFree whenFree;
        bool handedIn = false;  // set when it is freed
    };

    // The recorders of the book that hold that file, each once (m_recordMutex held).
    std::vector<IFileConsumer*> holdersLocked(const std::string& app, const std::string& name,
                                              const std::string& filePath) const;
    bool recordFileFreeLocked(const std::string& app, const std::string& name, const std::string& filePath) const;
    // Lists a recorder whose file no recorder holds (m_recordMutex held).
    void takeFreeFileLocked(IFileConsumer* recorder);
    // Listed and not handed in: it records, or waits to (m_recordMutex held).
    bool recordsLocked(IFileConsumer* recorder) const;
    void delRecordInfoLocked(IFileConsumer* recorder);
    // Takes the waiting recorders whose file no one listed before them holds any more (m_recordMutex held).
    std::vector<WaitingRecorder> takeFreedLocked();
    // Runs a freed recorder's `whenFree` on the blocking-job pool, then lets its writes go.
    void letGoOn(WaitingRecorder freed);

    std::mutex m_recordMutex;
    std::vector<IFileConsumer*> m_activeRecorders;     // m_recordMutex; owned
    std::map<IFileConsumer*, bool> m_closingRecorders;  // m_recordMutex; owned; value: stop issued
    // m_recordMutex: in the order they came; each is also listed above (active, or closing once handed in).
    std::vector<WaitingRecorder> m_waitingRecorders;
    // m_recordMutex: freed ones whose start runs, which are not deleted before it has ended.
    std::vector<IFileConsumer*> m_startingRecorders;
    std::condition_variable m_recordersDeleted;  // with m_recordMutex; also when a freed one has started

    std::mutex m_deleteQueueMutex;
    std::vector<PlaybackFile> m_deleteQueue;  // m_deleteQueueMutex
    // m_deleteQueueMutex: by recording file, when and how to finish it.
    std::map<std::string, std::pair<int64_t, std::function<bool()>>> m_laterFinishes;

    std::mutex m_stopMutex;
    std::condition_variable m_stopWake;
    std::condition_variable m_recorderWake;  // with m_stopMutex: recorder work, or the stop
    bool m_stopping = false;                 // m_stopMutex
    bool m_recorderWork = false;             // m_stopMutex: a recorder was handed in or has finished
    std::thread m_bitRateThread;
    std::thread m_recordThread;
    std::thread m_deleteFileThread;

    int runningRecorders();
    // closeAllStreamsBy's thread, and its progress: the stream being closed ("app/name", m_streamListMutex)
    // and how many are closed.
    TimedJoinThread m_closingThread;
    std::string m_closingNow;
    std::atomic<int> m_closedCount{0};
};
