#pragma once

#include "common/ChannelRecords.h"
#include "common/RecordIndexStatus.h"

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class RegisterManager;
class TiXmlElement;
struct RecordNote;

// Finalises a recording that an earlier run (or a stop) left unfinished: the record's file is closed,
// re-indexed or converted and the record finished. The recording layer fills it in at start-up.
class RecordFinaliser {
public:
    virtual ~RecordFinaliser() = default;
    // `path` ends in ".flv" or ".mp4" (any case); `mp4` tells which; `createDate` is the record's. False
    // when a recorder writes that file or finishes it already (a record read as unfinished may be the one
    // of a recording that has just started): the file is left to that recorder.
    virtual bool finalise(const std::string& id, const std::string& app, const std::string& name,
                          const std::string& path, bool timeShift, bool mp4, const std::string& createDate) = 0;
};

// The record index: recordIndex/recordIndex.xml under the program folder lists every recording with its
// channel, file, dates and status, and the recording manager program reads and edits the same file.
// Every operation on the file takes the lock file (RecordIndexLock) for its whole load, edit and save, and
// for nothing else: what may wait on the disk (the purge's look at the recordings' files, the deletion of
// files) is done with the lock released, each file's as a call of its own file system on the disk threads,
// so that a disk that does not answer holds up its own files and not the others'. An edit publishes the
// whole file in one step (temporary file and rename); an index that does not parse is moved aside at the
// next edit (".bak", ".bak.1", ...) and a new one is started. An index that cannot be opened or read now is not damaged: an edit is refused (one
// ERROR line naming the reason) and the file stays as it is, and a read sees no records.
//
// Each record's status is a RecordIndexStatus (common/RecordIndexStatus.h).
//
// The instance also keeps three per-channel maps in memory (start tick, stop tick, stopped mark), keyed
// by application + "/" + stream name and guarded by their own mutex; they never touch the file, so the
// stream may update the stop tick with every message. A purge thread removes old or vanished recordings
// every 120 s. All operations are safe from any thread; none may be called from an event loop, since
// they read and write the file and may wait for the lock.
//
// Two kinds of operations share the process's queue for the lock file, first come, first served. Those
// that return their result wait on the calling thread: for threads that are theirs to block (the admin
// commands, the purge, the recorders' closing, the start-up). Those whose names begin with "queue", and
// markRecordsRemoved, return at once and hold no thread while the index waits for its lock file (the
// recording manager may hold it, or a slow disk under it): their work runs as a job of the queue on a
// disk thread once the lock file is held (RecordIndexLock::whenHeld), and a continuation, if any, then runs
// as a disk-threads call named by the caller's folder, so that the index's file system is not charged
// with the caller's work. They are for the callers on the disk threads (the streams' recording steps),
// which would otherwise hold the pool's threads while the lock file is held elsewhere. An operation
// queued so runs before any that comes after it, whichever kind.
class RecordIndexManager {
public:
    struct Settings {
        std::string folder;          // holds recordIndex.xml and recordIndex_lock; created when missing
        int keepDays = 0;            // atrm_record: above 0 purge by age, else purge vanished files
        Json::Value thumbnails;      // the configured thumbnail jobs (null when thumbnails are off)
        RegisterManager* registry = nullptr;  // where the transfer program is found; null: nowhere
        int64_t purgePeriodMs = 120000;       // 0: no purge thread (tests call purgeOnce)
        // How long purgeOnce and deleteRecords wait for the files' disks to answer their calls.
        int64_t fileAnswerMs = 5000;
        // Runs before each look at or deletion of a recording's file by purgeOnce and deleteRecords, on
        // the disk thread of that call, with the file's path: a test holds it there as a slow disk would.
        // Empty otherwise.
        std::function<void(const std::string& file)> beforeFileCall;
    };

    // The process-wide index under rootFolder() with the settings of startupInfo; the first call (start-up)
    // creates the folder and starts the purge thread. Never destroyed.
    static RecordIndexManager& getInstance();

    explicit RecordIndexManager(Settings settings);
    // Stops and joins the purge thread.
    ~RecordIndexManager();
    RecordIndexManager(const RecordIndexManager&) = delete;
    RecordIndexManager& operator=(const RecordIndexManager&) = delete;

    // Installs what finalises recovered recordings (not owned; start-up sets it before the first recovery).
    void setFinaliser(RecordFinaliser* finaliser) { finaliser_ = finaliser; }

    // Opens the record of a recording. The last record of the channel with that file is re-opened
    // (kRecording, append set from the flag, createDate and endDate kept) and its id returned; otherwise a
    // new record is appended with `id` (a new GUID when empty), the channel, the metadata attributes
    // (only names containing "m_" made of letters, digits and '_'), createDate, kRecording and append.
    // None when the index refused the change (logged): the file has no record.
    std::optional<std::string> addRecord(const std::string& id, const std::string& app, const std::string& name,
                                         const std::string& file, const std::map<std::string, std::string>& metadata,
                                         bool append);
    template <typename T>
    using Then = std::function<void(T)>;
    // addRecord, queued: `then` has its answer. A new record's createDate is `createDate` (when the
    // recording's first frame came, however late the index answers), or the time of the edit when empty.
    void queueAddRecord(const std::string& id, const std::string& app, const std::string& name, const std::string& file,
                        const std::map<std::string, std::string>& metadata, bool append,
                        const std::string& createDate, const std::string& callerFolder,
                        Then<std::optional<std::string>> then);
    // The record that a stop left in a note (recording/RecordNotes.h) is opened as addRecord opens one, with
    // the note's id and creation date for a new record, and marked kStopped, so that the recovery finishes
    // it. False when the index refused the change (logged).
    bool addNotedRecord(const RecordNote& note);
    // Deletes the record with that id and file, whatever its status: its file does not exist, and it is
    // never finished. False when the index could not be read or saved (it is then as it was).
    bool deleteRecordOfMissingFile(const std::string& id, const std::string& file);
    // The file of the channel's first record with that status (a record without status counts as
    // kRecording).
    std::string findFileByStatus(const std::string& app, const std::string& name, RecordIndexStatus status);
    // What the start of the channel's publication decides its recording from, queued: its first kStopped
    // file (as findFileByStatus), its last kRecording file (the one its latest publication left open) and
    // what recoverRecords would finalise, read at once.
    void queueReadChannelRecords(const std::string& app, const std::string& name, const std::string& callerFolder,
                                 Then<ChannelRecords> then);
    // The file of the channel's first record marked for appending, after clearing the mark; "" if none.
    std::string takeAppendFile(const std::string& app, const std::string& name);
    void queueTakeAppendFile(const std::string& app, const std::string& name, const std::string& callerFolder,
                             Then<std::string> then);
    // Clears the append mark of the channel's first record with that id, or of all its records when the
    // id is empty. False when the index could not be read or saved (it is then as it was).
    bool clearAppend(const std::string& id, const std::string& app, const std::string& name);
    // Queued, with no answer: an edit the index refuses is logged.
    void queueClearAppend(const std::string& id, const std::string& app, const std::string& name);
    // Removes every record with that id, whatever its status: the record of a file that was never
    // written (a split overtaken by its stream's stop). Queued, with no answer.
    void queueRemoveRecord(const std::string& id);
    // kStopped and endDate for the record with that id, or with an empty id for the channel's first
    // record at kRecording; then forgets the channel's three map entries. False when the index could not
    // be read or saved (it is then as it was).
    bool stopRecords(const std::string& id, const std::string& app, const std::string& name);
    // Queued, with no answer; the channel's map entries are forgotten at once.
    void queueStopRecords(const std::string& id, const std::string& app, const std::string& name);
    // The same edit of the record with that id, the channel's map entries kept: for a recording that
    // is finished long after its stream ended, when the channel may be recording anew.
    void queueMarkStopped(const std::string& id, const std::string& app, const std::string& name);
    // kFinished (kTimeShiftFinished for a time-shift channel) and endDate (`endDate` when given, else now)
    // for every record with that id. For kFinished the transfer program is then asked for thumbnails,
    // after the lock has been released.
    void finishRecord(const std::string& app, const std::string& name, const std::string& id, bool timeShift,
                      const std::string& endDate = "");
    // kTimeShiftFileRemoved and endDate for the channel's first record whose file path contains `pathPart`.
    // Queued, with no answer.
    void markRecordsRemoved(const std::string& app, const std::string& name, const std::string& pathPart);
    // Hands the channel's unfinished ".flv" and ".mp4" recordings to the finaliser: kStopped, and
    // kRecording when the channel is configured with a record type other than 1; one that a recorder
    // writes or finishes is left to it. Changes no status itself.
    void recoverRecords(const std::string& app, const std::string& name, bool timeShift);
    // The same for records already read (queueReadChannelRecords).
    void finaliseUnfinished(const std::string& app, const std::string& name, bool timeShift,
                            const std::vector<UnfinishedRecord>& unfinished);
    // recoverRecords for every configured live channel, in the configuration's order.
    void recoverAllRecords();
    // A compact JSON array of the records ("null" when there are none).
    std::string listRecordsJson();
    // Removes the records with those ids whose file is final (kFinished, kTimeShiftFinished,
    // kTimeShiftReported, kTimeShiftFileRemoved, kReported) and then, with the lock released, deletes the
    // files of the records it removed, waiting fileAnswerMs at most for their disks (a deletion that has not
    // answered by then is left to its disk). False when the index could not be read or saved (the index and
    // every file are then as they were).
    bool deleteRecords(const std::vector<std::string>& ids);
    // One pass of the purge thread: the final records older than keepDays, or (keepDays 0) whose file is
    // gone, are removed as deleteRecords removes them. The files are looked at between a read of the index
    // and the edit that removes the records, with the lock released; the edit removes only records still
    // final and still naming the file that was looked at. A look that has not answered within fileAnswerMs
    // leaves its records to a later pass, which does not ask that file again until the look has answered.
    void purgeOnce();

    void setRecordStartTick(const std::string& key, uint64_t tick);
    void setStopTick(const std::string& key, uint64_t tick);
    void setRecordStopped(const std::string& key, bool stopped);
    uint64_t getRecordStartTick(const std::string& key);
    uint64_t getStopTick(const std::string& key);
    bool isRecordStopped(const std::string& key);

    const std::string& indexPath() const { return indexPath_; }
    const std::string& lockPath() const { return lockPath_; }

private:
    using RecordWork = std::function<void(TiXmlElement& root)>;
    // Queues `work` on the loaded index, saved after it for an `edit`; `done` (may be empty) then runs on
    // the same thread, the lock file still held, with whether the index was saved (a read: true). `step`
    // names it in the lines of those who wait behind it ("opening the record of live/a (file)").
    void queueWork(std::string step, bool edit, RecordWork work, std::function<void(bool saved)> done);
    // Runs `continuation` as a disk-threads call named `callerFolder`.
    static void continueIn(const std::string& callerFolder, std::function<void()> continuation);
    // Counts a queued operation down when it ends.
    class QueuedOperationEnds {
    public:
        explicit QueuedOperationEnds(RecordIndexManager& index) : index_(index) {}
        ~QueuedOperationEnds();
        QueuedOperationEnds(const QueuedOperationEnds&) = delete;
        QueuedOperationEnds& operator=(const QueuedOperationEnds&) = delete;

    private:
        RecordIndexManager& index_;
    };
    void forgetChannel(const std::string& key);
    // Loads the index under the lock and runs `work` on its root; nothing is saved. `step` names it in the
    // lines of those who wait behind it, as queueWork's does.
    void readIndex(const std::string& step, const RecordWork& work);
    // Loads, changes and saves the index under the lock; false when nothing could be saved.
    bool editIndex(const std::string& step, const RecordWork& work);
    // Under the lock, removes the final records that `chosen` picks; once the index without them is saved,
    // deletes their files with the lock released. False when nothing could be saved.
    bool removeFinalRecords(const std::function<bool(const TiXmlElement& record)>& chosen);
    // The files among `files` that their disks answer are gone, within fileAnswerMs; see purgeOnce.
    std::set<std::string> filesFoundGone(std::set<std::string> files);
    void sendThumbnailRequest(const std::string& filePath);
    void purgeThread();

    const Settings settings_;
    const std::string indexPath_;
    const std::string lockPath_;
    std::atomic<RecordFinaliser*> finaliser_{nullptr};

    std::mutex mapMutex_;
    std::map<std::string, uint64_t> recordStartTicks_;  // mapMutex_
    std::map<std::string, uint64_t> stopTicks_;         // mapMutex_
    std::map<std::string, bool> recordStopped_;         // mapMutex_

    // The queued operations not yet ended, which the destructor waits for.
    std::mutex queuedMutex_;
    std::condition_variable queuedDone_;
    int64_t queued_ = 0;  // queuedMutex_

    // One purge pass at a time.
    std::mutex purgePassMutex_;
    // The looks of earlier passes that had not answered in time, by file.
    std::map<std::string, std::shared_future<bool>> unansweredLooks_;  // purgePassMutex_

    std::mutex purgeMutex_;
    std::condition_variable purgeWake_;
    bool stopping_ = false;  // purgeMutex_
    std::thread purgeThread_;
};
