/*
 * Keeps an XML index of recordings in which each record element carries an id, its channel
 * (appname/livename), a status, an append mark and dates, with the recording's file path as its
 * text. Direct calls edit or read the index through editIndex and readIndex. The queue* calls go
 * through queueWork: it counts the operation, waits for the lock file through
 * RecordIndexLock::whenHeld, runs the work on the held index, then hands the result back through
 * continueIn to a disk thread of the caller's folder. Deleting files and checking whether they
 * exist never happen under the index: each goes to its file's own disk through askItsDisk and is
 * waited for at most fileAnswerMs. A purge thread periodically removes final records, either old
 * enough or, with no age limit, those whose files are gone. Per-channel ticks and stop flags live
 * in maps under mapMutex_, apart from the index.
 */
#include "recording/RecordIndexManager.h"

#include "common/JsonText.h"
#include "common/Log.h"
#include "common/DiskWriterPool.h"
#include "common/RecordIndexFile.h"
#include "common/RecordIndexLock.h"
#include "common/RecordIndexStatus.h"
#include "common/SendCommandClient.h"
#include "common/ServerUtil.h"
#include "platform/Clock.h"
#include "server/config/LiveInfoStore.h"
#include "server/config/ServerStartupInfo.h"
#include "server/core/RootFolder.h"
#include "server/remote/RegisterManager.h"
#include "server/remote/TransferEngineRequests.h"
#include "common/ThreadName.h"
#include "recording/RecordNotes.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <future>
#include <memory>
#include <ctime>
#include <set>
#include <strings.h>
#include <tuple>
#include <unistd.h>

namespace {

// A missing attribute reads as an empty string, so a comparison with a missing attribute is a
// comparison with "".
std::string attribute(const TiXmlElement& element, const char* name) {
    const char* value = element.Attribute(name);
    return value != nullptr ? value : "";
}

// A record's text is its file path; a record without text has the empty path.
std::string fileOf(const TiXmlElement& record) {
    const char* text = record.GetText();
    return text != nullptr ? text : "";
}

// Both names must match exactly; a record missing either attribute matches only an empty app or
// name.
bool ofChannel(const TiXmlElement& record, const std::string& app, const std::string& name) {
    return attribute(record, "appname") == app && attribute(record, "livename") == name;
}

// Compares the status as text, unlike fileByStatusIn, which reads it as a number.
bool hasStatus(const TiXmlElement& record, RecordIndexStatus status) {
    return attribute(record, "status") == recordIndexStatusText(status);
}

// Every status change also stamps endDate, so stopping a record (stopRecordIn, addNotedRecord)
// dates it too; an empty endDate means now.
void setStatus(TiXmlElement& record, RecordIndexStatus status, const std::string& endDate = "") {
    record.SetAttribute("status", recordIndexStatusText(status));
    record.SetAttribute("endDate", endDate.empty() ? ServerUtil::localDateNow() : endDate);
}

// A metadata pair becomes an attribute only when its name marks it as one ("m_") and is a plain XML
// name, so that a caller's text can never make another attribute or break the element.
bool isMetadataName(const std::string& name) {
    // "m_" may stand anywhere in the name, so "x_m_y" qualifies. This test also fails an empty
    // name before name[0] is read below.
    if (name.find("m_") == std::string::npos) return false;
    // Only letters, digits and '_' are allowed, and the first character may not be a digit: "m_1"
    // passes, "1m_" and "m-a" do not.
    return std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; }) &&
           std::isdigit(static_cast<unsigned char>(name[0])) == 0;
}

// A record may be deleted only when its file is final (or already gone): never one that is being
// recorded, or stopped and still to be finished.
bool isDeletable(const TiXmlElement& record) {
    using Status = RecordIndexStatus;
    // kStopped and kRecording are deliberately absent: those files may still change.
    for (Status status : {Status::kFinished, Status::kTimeShiftFinished, Status::kTimeShiftReported,
                          Status::kTimeShiftFileRemoved, Status::kReported}) {
        if (hasStatus(record, status)) return true;
    }
    return false;
}

// The text must be strictly longer than the ending, so ".flv" alone does not count; the case is
// ignored, so "A.FLV" does.
bool endsWithIgnoringCase(const std::string& text, const char* ending) {
    const size_t length = std::char_traits<char>::length(ending);
    return text.size() > length && strcasecmp(text.c_str() + text.size() - length, ending) == 0;
}

// Seconds since the epoch of a "%d-%02d-%02d %02d:%02d:%02d" local date, or -1 when it does not parse.
int64_t parseLocalDate(const std::string& text) {
    // Zeroed, so that the fields sscanf does not set are defined.
    std::tm time{};
    int fields = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &time.tm_year, &time.tm_mon, &time.tm_mday,
                             &time.tm_hour, &time.tm_min, &time.tm_sec);
    // Text missing its time part yields fewer than six fields and reads as unparsable.
    if (fields != 6) return -1;
    // std::tm counts years from 1900 and months from 0, so the parsed values are shifted to match.
    time.tm_year -= 1900;
    time.tm_mon -= 1;
    // -1 lets mktime decide whether daylight saving time applies to that local date.
    time.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&time);
    // mktime's -1 failure value maps to this function's own -1.
    return seconds == static_cast<std::time_t>(-1) ? -1 : static_cast<int64_t>(seconds);
}

using FileHook = std::function<void(const std::string& file)>;
using FileAnswer = std::shared_future<bool>;

// The hook sees each file before the look. access(F_OK) tests only existence, so a file that
// exists but cannot be read still counts as there.
bool fileIsThere(const FileHook& hook, const std::string& file) {
    if (hook) hook(file);
    return ::access(file.c_str(), F_OK) == 0;
}

// remove's result is ignored and true is always returned: the answer says the call ran, not that a
// file was deleted.
bool deleteFile(const FileHook& hook, const std::string& file) {
    if (hook) hook(file);
    std::remove(file.c_str());
    return true;
}

// Runs `call` on `file` as a disk-threads call of the file's own file system: a disk that does not answer
// holds up only its own files' calls. The job holds nothing of the index, which may be gone when it runs.
FileAnswer askItsDisk(const std::string& file, std::function<bool(const std::string& file)> call) {
    // The promise is shared with the job, so it outlives this call. The shared_future lets
    // filesFoundGone keep an answer across passes and query it more than once.
    auto answer = std::make_shared<std::promise<bool>>();
    FileAnswer future = answer->get_future().share();
    auto job = [answer, file, call = std::move(call)] { answer->set_value(call(file)); };
    // A pool without threads (the process's very end) drops the job: it then runs here.
    if (!DiskWriterPool::calls().runCall(file, job)) job();
    return future;
}

// With a deadline already past, this only checks readiness without waiting, as filesFoundGone does
// with `now`.
bool answeredBy(const FileAnswer& answer, std::chrono::steady_clock::time_point deadline) {
    return answer.wait_until(deadline) == std::future_status::ready;
}

// Opens the record of `file` in the index (see RecordIndexManager::addRecord); `id` is the new record's,
// and becomes the re-opened record's. A new record is dated `createDate`, or now when it is empty.
void openRecordIn(TiXmlElement& root, std::string& id, const std::string& app, const std::string& name,
                  const std::string& file, const std::map<std::string, std::string>& metadata, bool append,
                  const std::string& createDate = "") {
    TiXmlElement* reopened = nullptr;
    forEachRecordElement(root, [&](TiXmlElement& record) {
        if (ofChannel(record, app, name) && fileOf(record) == file) reopened = &record;
        return true;  // the last such record counts
    });
    // Re-opening changes only the append mark and the status; metadata and createDate stay as they
    // were. The caller's id is replaced by the record's own, so the caller learns the id that is
    // kept.
    if (reopened != nullptr) {
        reopened->SetAttribute("append", append ? "true" : "false");
        reopened->SetAttribute("status", recordIndexStatusText(RecordIndexStatus::kRecording));
        id = attribute(*reopened, "id");
        return;
    }
    // Built detached, then copied into the root by InsertEndChild.
    TiXmlElement record("record");
    record.SetAttribute("id", id);
    record.SetAttribute("appname", app);
    record.SetAttribute("livename", name);
    for (const auto& [key, value] : metadata) {
        if (isMetadataName(key)) {
            record.SetAttribute(key, value);
        } else {
            logWarn("record index: metadata %s of %s/%s is not recorded", key.c_str(), app.c_str(), name.c_str());
        }
    }
    record.SetAttribute("createDate", createDate.empty() ? ServerUtil::localDateNow() : createDate);
    record.SetAttribute("status", recordIndexStatusText(RecordIndexStatus::kRecording));
    record.SetAttribute("append", append ? "true" : "false");
    // The path is stored as the element's text, which fileOf reads back.
    record.InsertEndChild(TiXmlText(file));
    root.InsertEndChild(record);
}

// The file of the channel's first record with that status, or of its `last` (a record without status
// counts as kRecording).
std::string fileByStatusIn(TiXmlElement& root, const std::string& app, const std::string& name,
                           RecordIndexStatus status, bool last = false) {
    // Two matching records A then B yield A when `last` is false and B when it is true.
    std::string file;
    forEachRecordElement(root, [&](TiXmlElement& record) {
        // Read as a number, so that a record without status counts as kRecording.
        const int read = std::atoi(attribute(record, "status").c_str());
        if (!ofChannel(record, app, name) || read != static_cast<int>(status)) return true;
        file = fileOf(record);
        // Returning `last` stops the walk at the first match when false; when true the walk goes
        // on and each later match overwrites `file`.
        return last;
    });
    return file;
}

// The channel's records that a recovery finalises: kStopped, and kRecording when `openCounts`.
std::vector<UnfinishedRecord> unfinishedIn(TiXmlElement& root, const std::string& app, const std::string& name,
                                           bool openCounts) {
    // createDate is carried along so that a finaliser can date the finished record from its
    // recording's start.
    std::vector<UnfinishedRecord> unfinished;
    forEachRecordElement(root, [&](TiXmlElement& record) {
        const bool leftOpen = hasStatus(record, RecordIndexStatus::kStopped) ||
                              (openCounts && hasStatus(record, RecordIndexStatus::kRecording));
        if (ofChannel(record, app, name) && leftOpen) {
            unfinished.push_back({attribute(record, "id"), fileOf(record), attribute(record, "createDate")});
        }
        return true;
    });
    return unfinished;
}

// Whether a recovery of the channel also finalises its records at kRecording: when the channel is
// configured with a record type other than 1.
bool openRecordsCount(const std::string& app, const std::string& name) {
    // An unknown channel gives false, so its recovery finalises only kStopped records.
    LiveInfo channel;
    return findLiveInfoByName(app, name, &channel) && channel.recordType != 1;
}

// Takes only the channel's first record marked append and clears its mark; later marked records
// keep theirs. Returns an empty path when none is marked.
std::string takeAppendFileIn(TiXmlElement& root, const std::string& app, const std::string& name) {
    std::string file;
    forEachRecordElement(root, [&](TiXmlElement& record) {
        if (!ofChannel(record, app, name) || attribute(record, "append") != "true") return true;
        record.SetAttribute("append", "false");
        file = fileOf(record);
        return false;
    });
    return file;
}

// An empty id clears the marks of all the channel's records; otherwise only the first record of
// the channel with that id is cleared.
void clearAppendIn(TiXmlElement& root, const std::string& id, const std::string& app, const std::string& name) {
    forEachRecordElement(root, [&](TiXmlElement& record) {
        if (!ofChannel(record, app, name)) return true;
        if (id.empty()) {
            record.SetAttribute("append", "false");
            return true;
        }
        if (attribute(record, "id") != id) return true;
        record.SetAttribute("append", "false");
        return false;
    });
}

// An empty id stops the channel's first kRecording record. A given id stops the first record with
// that id, whatever its channel or status.
void stopRecordIn(TiXmlElement& root, const std::string& id, const std::string& app, const std::string& name) {
    forEachRecordElement(root, [&](TiXmlElement& record) {
        const bool match = id.empty() ? ofChannel(record, app, name) && hasStatus(record, RecordIndexStatus::kRecording)
                                      : attribute(record, "id") == id;
        if (!match) return true;
        setStatus(record, RecordIndexStatus::kStopped);
        return false;
    });
}

// What each operation does, as the reports of those who wait behind it name it.
std::string openingStep(const std::string& app, const std::string& name, const std::string& file) {
    // These texts are passed to the index lock as the step names that waiting callers report.
    return "opening the record of " + app + "/" + name + " (" + file + ")";
}
std::string readingStep(const std::string& app, const std::string& name) {
    return "reading the records of " + app + "/" + name;
}
std::string takingAppendStep(const std::string& app, const std::string& name) {
    return "taking the append mark of " + app + "/" + name;
}
std::string clearingAppendStep(const std::string& app, const std::string& name) {
    return "clearing the append mark of " + app + "/" + name;
}
std::string stoppingStep(const std::string& app, const std::string& name) {
    return "marking the record of " + app + "/" + name + " stopped";
}

// Only the channel's first record whose path contains pathPart as a substring is marked.
void markRemovedIn(TiXmlElement& root, const std::string& app, const std::string& name, const std::string& pathPart) {
    forEachRecordElement(root, [&](TiXmlElement& record) {
        if (!ofChannel(record, app, name) || fileOf(record).find(pathPart) == std::string::npos) return true;
        setStatus(record, RecordIndexStatus::kTimeShiftFileRemoved);
        return false;
    });
}


}  // namespace

// Built once on first use and never deleted. startupInfo is read only then; when it is null, the
// settings keep their defaults.
RecordIndexManager& RecordIndexManager::getInstance() {
    static RecordIndexManager* instance = [] {
        Settings settings;
        settings.folder = rootFolder() + "recordIndex";
        if (startupInfo != nullptr) {
            settings.keepDays = startupInfo->atrm_record;
            settings.thumbnails = startupInfo->getThumbJobTemplates();
        }
        settings.registry = &RegisterManager::getInstance();
        return new RecordIndexManager(std::move(settings));
    }();
    // Runs on every call, so a folder removed while the server runs is made again before the index
    // is used.
    ServerUtil::createDirectories(instance->settings_.folder);
    return *instance;
}

// The index and lock paths both derive from settings_.folder.
RecordIndexManager::RecordIndexManager(Settings settings)
    : settings_(std::move(settings)),
      indexPath_(recordIndexPathsIn(settings_.folder).index),
      lockPath_(recordIndexPathsIn(settings_.folder).lock) {
    ServerUtil::createDirectories(settings_.folder);
    // A period of zero or less means no purge thread, and no purges run on their own.
    if (settings_.purgePeriodMs > 0) {
        purgeThread_ = std::thread([this] { purgeThread(); });
        nameThread(purgeThread_, "record-purge");
    }
}

RecordIndexManager::~RecordIndexManager() {
    // The queued operations use this instance (tests make and destroy theirs; the process's is kept).
    {
        std::unique_lock<std::mutex> lock(queuedMutex_);
        const int64_t since = platform::realMonotonicMs();
        bool said = false;
        // The predicate is checked every second; wait_for returns false while operations remain.
        // The warning comes once, after kFirstReportMs.
        while (!queuedDone_.wait_for(lock, std::chrono::seconds(1), [this] { return queued_ == 0; })) {
            if (said || platform::realMonotonicMs() - since < RecordIndexLock::kFirstReportMs) continue;
            logWarn("record index: %lld queued operations on %s are still waiting for the lock file",
                    static_cast<long long>(queued_), lockPath_.c_str());
            said = true;
        }
    }
    {
        // Set under purgeMutex_, so the purge thread's predicate cannot miss it between its check
        // and its wait.
        std::lock_guard<std::mutex> lock(purgeMutex_);
        stopping_ = true;
    }
    purgeWake_.notify_all();
    // Joined only after the queued work has drained, so a running purge pass finishes first.
    if (purgeThread_.joinable()) purgeThread_.join();
}

// `work` runs while the lock file is held; `done` runs on that same thread, still inside the held
// callback.
void RecordIndexManager::queueWork(std::string step, bool edit, RecordWork work, std::function<void(bool saved)> done) {
    {
        std::lock_guard<std::mutex> lock(queuedMutex_);
        // Counted before waiting for the lock, so the destructor also waits for operations that
        // have not started yet.
        ++queued_;
    }
    RecordIndexLock::whenHeld(lockPath_, std::move(step), [this, edit, work = std::move(work), done = std::move(done)] {
        // The count drops even if the work throws.
        const QueuedOperationEnds ends(*this);  // however the work ends
        const RecordIndexPaths paths{indexPath_, lockPath_};
        bool saved = true;
        if (edit) {
            // A damaged index is started anew; `saved` reports whether the edit reached the file.
            saved = editHeldRecordIndexFile(paths, DamagedRecordIndex::StartAnew, [&](TiXmlElement& root) {
                work(root);
                return true;
            });
        } else {
            // Reads change nothing, so `saved` stays true.
            readHeldRecordIndexFile(paths, work);
        }
        if (done) done(saved);
    });
}

RecordIndexManager::QueuedOperationEnds::~QueuedOperationEnds() {
    // Told under the lock: the destructor, woken by the count alone, may otherwise destroy the condition
    // before it is notified.
    std::lock_guard<std::mutex> lock(index_.queuedMutex_);
    --index_.queued_;
    index_.queuedDone_.notify_all();
}

// `callerFolder` picks the disk thread of the caller's own file system, so the caller's
// continuation never runs on the thread that holds the index lock.
void RecordIndexManager::continueIn(const std::string& callerFolder, std::function<void()> continuation) {
    // A pool without threads (the process's very end) drops the job: it then runs here.
    if (!DiskWriterPool::calls().runCall(callerFolder, continuation)) continuation();
}

void RecordIndexManager::readIndex(const std::string& step, const RecordWork& work) {
    // A missing, damaged or unreadable index reads as an empty one; only an edit sets a damaged file aside.
    readRecordIndexFile({indexPath_, lockPath_}, step, work);
}

// Returns whether the edit was saved; a damaged index is started anew, as in queueWork.
bool RecordIndexManager::editIndex(const std::string& step, const RecordWork& work) {
    return editRecordIndexFile({indexPath_, lockPath_}, step, DamagedRecordIndex::StartAnew, [&](TiXmlElement& root) {
        work(root);
        return true;
    });
}

std::optional<std::string> RecordIndexManager::addRecord(const std::string& requestedId, const std::string& app,
                                                         const std::string& name, const std::string& file,
                                                         const std::map<std::string, std::string>& metadata,
                                                         bool append) {
    // The id is made before the edit; re-opening an existing record replaces it with that record's
    // id.
    std::string id = requestedId.empty() ? ServerUtil::newGuidString() : requestedId;
    const bool saved = editIndex(openingStep(app, name, file),
                                 [&](TiXmlElement& root) { openRecordIn(root, id, app, name, file, metadata, append); });
    // Not saved: no id is returned, even though the element was opened in memory.
    if (!saved) return std::nullopt;
    return id;
}

void RecordIndexManager::queueAddRecord(const std::string& requestedId, const std::string& app, const std::string& name,
                                        const std::string& file, const std::map<std::string, std::string>& metadata,
                                        bool append, const std::string& createDate, const std::string& callerFolder,
                                        Then<std::optional<std::string>> then) {
    // Shared, because the work writes the id and the later completion reads it.
    auto id = std::make_shared<std::string>(requestedId.empty() ? ServerUtil::newGuidString() : requestedId);
    queueWork(
        openingStep(app, name, file), true,
        [id, app, name, file, metadata, append, createDate](TiXmlElement& root) {
            openRecordIn(root, *id, app, name, file, metadata, append, createDate);
        },
        [id, callerFolder, then = std::move(then)](bool saved) {
            // `then` gets the id only when the edit was saved, and runs on the caller's disk
            // thread.
            continueIn(callerFolder, [id, saved, then] { then(saved ? std::optional<std::string>(*id) : std::nullopt); });
        });
}

// Opens the record as addRecord does, then marks it kStopped with an end date of now, all in one
// edit.
bool RecordIndexManager::addNotedRecord(const RecordNote& note) {
    return editIndex("adding the noted record of " + note.app + "/" + note.name + " (" + note.file + ")",
                     [&](TiXmlElement& root) {
        std::string id = note.id;
        openRecordIn(root, id, note.app, note.name, note.file, note.metadata, note.append);
        forEachRecordElement(root, [&](TiXmlElement& record) {
            // The id is the noted one or, after a re-open, the existing record's.
            if (attribute(record, "id") != id) return true;
            // A new record is dated from the recording's start, not from this one.
            if (id == note.id && !note.createDate.empty()) record.SetAttribute("createDate", note.createDate);
            setStatus(record, RecordIndexStatus::kStopped);
            return false;
        });
    });
}

// Removes only the first record matching both id and path; no file is touched.
bool RecordIndexManager::deleteRecordOfMissingFile(const std::string& id, const std::string& file) {
    return editIndex("deleting the record of the missing file " + file, [&](TiXmlElement& root) {
        TiXmlElement* missing = nullptr;
        forEachRecordElement(root, [&](TiXmlElement& record) {
            if (attribute(record, "id") != id || fileOf(record) != file) return true;
            missing = &record;
            return false;
        });
        if (missing != nullptr) root.RemoveChild(missing);
    });
}

// Returns the channel's first record with that status, or an empty path when there is none.
std::string RecordIndexManager::findFileByStatus(const std::string& app, const std::string& name,
                                                 RecordIndexStatus status) {
    std::string file;
    readIndex(readingStep(app, name), [&](TiXmlElement& root) { file = fileByStatusIn(root, app, name, status); });
    return file;
}

void RecordIndexManager::queueReadChannelRecords(const std::string& app, const std::string& name,
                                                 const std::string& callerFolder, Then<ChannelRecords> then) {
    // Results are gathered into shared storage for the completion. openCounts is looked up now,
    // outside the index lock.
    auto records = std::make_shared<ChannelRecords>();
    const bool openCounts = openRecordsCount(app, name);
    queueWork(
        readingStep(app, name), false,
        [records, app, name, openCounts](TiXmlElement& root) {
            records->stoppedFile = fileByStatusIn(root, app, name, RecordIndexStatus::kStopped);
            // The last: the channel's latest publication left it open. An earlier one may still be open
            // while its recorder lets go of it, when the next publication's held decision came at once.
            records->openFile = fileByStatusIn(root, app, name, RecordIndexStatus::kRecording, true);
            records->unfinished = unfinishedIn(root, app, name, openCounts);
        },
        [records, callerFolder, then = std::move(then)](bool) {
            continueIn(callerFolder, [records, then] { then(std::move(*records)); });
        });
}

// The save result is ignored: the caller gets whatever path the edit found.
std::string RecordIndexManager::takeAppendFile(const std::string& app, const std::string& name) {
    std::string file;
    (void)editIndex(takingAppendStep(app, name), [&](TiXmlElement& root) { file = takeAppendFileIn(root, app, name); });
    return file;
}

void RecordIndexManager::queueTakeAppendFile(const std::string& app, const std::string& name,
                                             const std::string& callerFolder, Then<std::string> then) {
    auto file = std::make_shared<std::string>();
    queueWork(
        takingAppendStep(app, name), true,
        [file, app, name](TiXmlElement& root) { *file = takeAppendFileIn(root, app, name); },
        [file, callerFolder, then = std::move(then)](bool saved) {
            // Not saved: the mark is still there, and nothing is taken.
            continueIn(callerFolder, [file, saved, then] { then(saved ? *file : std::string()); });
        });
}

bool RecordIndexManager::clearAppend(const std::string& id, const std::string& app, const std::string& name) {
    return editIndex(clearingAppendStep(app, name), [&](TiXmlElement& root) { clearAppendIn(root, id, app, name); });
}

// Not waited for: no completion is given.
void RecordIndexManager::queueClearAppend(const std::string& id, const std::string& app, const std::string& name) {
    queueWork(clearingAppendStep(app, name), true,
              [id, app, name](TiXmlElement& root) { clearAppendIn(root, id, app, name); }, nullptr);
}

// Removes every record with the id, whatever its channel or status. Unlike removeFinalRecords,
// this removes non-final records too and deletes no files.
void RecordIndexManager::queueRemoveRecord(const std::string& id) {
    queueWork(
        "removing the record " + id, true,
        [id](TiXmlElement& root) {
            // Collected first and removed afterwards, so the walk never visits an element already
            // removed.
            std::vector<TiXmlElement*> removed;
            forEachRecordElement(root, [&](TiXmlElement& record) {
                if (attribute(record, "id") == id) removed.push_back(&record);
                return true;
            });
            for (TiXmlElement* record : removed) root.RemoveChild(record);
        },
        nullptr);
}

// The channel's ticks and stop flag are forgotten whether or not the edit was saved.
bool RecordIndexManager::stopRecords(const std::string& id, const std::string& app, const std::string& name) {
    const bool saved = editIndex(stoppingStep(app, name), [&](TiXmlElement& root) { stopRecordIn(root, id, app, name); });
    forgetChannel(app + "/" + name);
    return saved;
}

// The channel is forgotten at once, before the queued edit has run.
void RecordIndexManager::queueStopRecords(const std::string& id, const std::string& app, const std::string& name) {
    queueMarkStopped(id, app, name);
    forgetChannel(app + "/" + name);
}

void RecordIndexManager::queueMarkStopped(const std::string& id, const std::string& app, const std::string& name) {
    queueWork(stoppingStep(app, name), true,
              [id, app, name](TiXmlElement& root) { stopRecordIn(root, id, app, name); }, nullptr);
}

// Keys are "app/name", as built by the stop calls.
void RecordIndexManager::forgetChannel(const std::string& key) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    recordStartTicks_.erase(key);
    stopTicks_.erase(key);
    recordStopped_.erase(key);
}

// Every record with the id, whatever its channel.
void RecordIndexManager::finishRecord(const std::string& app, const std::string& name, const std::string& id,
                                      bool timeShift, const std::string& endDate) {
    // Thumbnails are asked for only for kFinished records, never for time-shift records.
    std::vector<std::string> thumbnailFiles;
    const RecordIndexStatus status = timeShift ? RecordIndexStatus::kTimeShiftFinished : RecordIndexStatus::kFinished;
    const std::string step = "finishing the record of " + app + "/" + name + " (" + id + ")";
    const bool saved = editIndex(step, [&](TiXmlElement& root) {
        // An empty id changes nothing, though the edit still runs.
        if (id.empty()) return;
        forEachRecordElement(root, [&](TiXmlElement& record) {
            if (attribute(record, "id") != id) return true;
            // Logged only when the status actually changes.
            if (!hasStatus(record, status)) logDebug("set status %d id %s", static_cast<int>(status), id.c_str());
            setStatus(record, status, endDate);
            if (status == RecordIndexStatus::kFinished) thumbnailFiles.push_back(fileOf(record));
            // Returning true keeps walking, so every record with the id is finished.
            return true;
        });
    });
    if (saved) {
        logDebug("save %s successfully", indexPath_.c_str());
    } else {
        logError("save %s error", indexPath_.c_str());
    }
    // Sent once the lock is free: the transfer program may take its time to answer, and the recording
    // manager must not wait for it.
    for (const std::string& file : thumbnailFiles) sendThumbnailRequest(file);
}

void RecordIndexManager::markRecordsRemoved(const std::string& app, const std::string& name,
                                            const std::string& pathPart) {
    queueWork("marking the record of " + pathPart + " removed", true,
              [app, name, pathPart](TiXmlElement& root) { markRemovedIn(root, app, name, pathPart); }, nullptr);
}

void RecordIndexManager::recoverRecords(const std::string& app, const std::string& name, bool timeShift) {
    std::vector<UnfinishedRecord> unfinished;
    const bool openCounts = openRecordsCount(app, name);
    readIndex(readingStep(app, name), [&](TiXmlElement& root) { unfinished = unfinishedIn(root, app, name, openCounts); });
    finaliseUnfinished(app, name, timeShift, unfinished);
}

void RecordIndexManager::finaliseUnfinished(const std::string& app, const std::string& name, bool timeShift,
                                            const std::vector<UnfinishedRecord>& unfinished) {
    // Read once, so one pointer serves the whole loop.
    RecordFinaliser* finaliser = finaliser_;
    for (const UnfinishedRecord& record : unfinished) {
        const bool flv = endsWithIgnoringCase(record.path, ".flv");
        const bool mp4 = endsWithIgnoringCase(record.path, ".mp4");
        // Only .flv and .mp4 recordings are finalised; other records stay unfinished.
        if (!flv && !mp4) continue;
        if (finaliser == nullptr) {
            logWarn("record index: nothing finalises %s yet", record.path.c_str());
            continue;
        }
        // A false result means a recorder still owns the file.
        if (finaliser->finalise(record.id, app, name, record.path, timeShift, mp4, record.createDate)) {
            // Its recorder says when it is finished.
            logInfo("record index: the unfinished recording of %s/%s is being finished: %s", app.c_str(),
                    name.c_str(), record.path.c_str());
        } else {
            logInfo("record index: %s of %s/%s is being recorded or finished: it is left to its recorder",
                    record.path.c_str(), app.c_str(), name.c_str());
        }
    }
}

void RecordIndexManager::recoverAllRecords() {
    // A channel's playback flag selects time-shift finishing.
    for (const LiveInfo& channel : getLiveInfos()) recoverRecords(channel.appname, channel.livename, channel.playback);
}

// Every record is listed, with status and append given as their raw attribute text.
std::string RecordIndexManager::listRecordsJson() {
    Json::Value list;
    readIndex("listing the records", [&](TiXmlElement& root) {
        forEachRecordElement(root, [&](TiXmlElement& record) {
            Json::Value item;
            item["id"] = attribute(record, "id");
            item["appName"] = attribute(record, "appname");
            item["liveName"] = attribute(record, "livename");
            item["status"] = attribute(record, "status");
            item["append"] = attribute(record, "append");
            item["fileName"] = fileOf(record);
            item["createDate"] = attribute(record, "createDate");
            list.append(item);
            return true;
        });
    });
    return toJsonText(list);
}

bool RecordIndexManager::deleteRecords(const std::vector<std::string>& ids) {
    // Only final records among the ids are removed; ids that are unknown or not final are silently
    // kept. The result is false only when the edit was not saved.
    return removeFinalRecords([&](const TiXmlElement& record) {
        return std::find(ids.begin(), ids.end(), attribute(record, "id")) != ids.end();
    });
}

bool RecordIndexManager::removeFinalRecords(const std::function<bool(const TiXmlElement& record)>& chosen) {
    std::vector<std::string> files;
    // Matches are collected, then removed, as in queueRemoveRecord.
    const bool saved = editIndex("removing final records", [&](TiXmlElement& root) {
        std::vector<TiXmlElement*> removed;
        forEachRecordElement(root, [&](TiXmlElement& record) {
            if (isDeletable(record) && chosen(record)) removed.push_back(&record);
            return true;
        });
        for (TiXmlElement* record : removed) {
            files.push_back(fileOf(*record));
            root.RemoveChild(record);
        }
    });
    // Not saved: the records stay listed, so none of their files are deleted.
    if (!saved) return false;
    // Only once no record lists them, and with the lock released. Only the recordings: their side files stay.
    std::vector<FileAnswer> deletions;
    for (const std::string& file : files) {
        // A record without a path has no file to delete.
        if (!file.empty()) {
            deletions.push_back(askItsDisk(file, [hook = settings_.beforeFileCall](const std::string& path) {
                return deleteFile(hook, path);
            }));
        }
    }
    // One deadline serves all the deletions, so the whole wait is at most fileAnswerMs rather than
    // that much per file. Deletions still pending go on on their disks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.fileAnswerMs);
    const auto unanswered = std::count_if(deletions.begin(), deletions.end(),
                                          [&](const FileAnswer& deletion) { return !answeredBy(deletion, deadline); });
    if (unanswered > 0) {
        logWarn("record index: %lld files of removed records are not deleted yet: their disks have not answered "
                "within %lld ms, and the deletions wait for them",
                static_cast<long long>(unanswered), static_cast<long long>(settings_.fileAnswerMs));
    }
    return true;
}

// unansweredLooks_ persists between passes. Its only shown caller is purgeOnce, which holds
// purgePassMutex_.
std::set<std::string> RecordIndexManager::filesFoundGone(std::set<std::string> files) {
    const auto now = std::chrono::steady_clock::now();
    // A file whose look has not answered yet is not asked again: the looks would pile up in its disk's line.
    for (auto look = unansweredLooks_.begin(); look != unansweredLooks_.end();) {
        // A look answered since the last pass is dropped, and its file is asked again below; its
        // old answer is not used.
        if (answeredBy(look->second, now)) {
            look = unansweredLooks_.erase(look);
        } else {
            // A file whose look is still pending leaves this pass.
            files.erase(look->first);
            ++look;
        }
    }
    std::map<std::string, FileAnswer> looks;
    for (const std::string& file : files) {
        looks.emplace(file, askItsDisk(file, [hook = settings_.beforeFileCall](const std::string& path) {
                          return fileIsThere(hook, path);
                      }));
    }
    const auto deadline = now + std::chrono::milliseconds(settings_.fileAnswerMs);
    std::set<std::string> gone;
    for (const auto& [file, look] : looks) {
        // A late look is kept for later passes, and its file counts as neither gone nor there.
        if (!answeredBy(look, deadline)) {
            unansweredLooks_.emplace(file, look);
        } else if (!look.get()) {
            gone.insert(file);
        }
    }
    if (!unansweredLooks_.empty()) {
        logWarn("record index: the purge leaves the records of %zu files to a later pass: their disks have not "
                "answered within %lld ms (%s, ...)",
                unansweredLooks_.size(), static_cast<long long>(settings_.fileAnswerMs),
                unansweredLooks_.begin()->first.c_str());
    }
    return gone;
}

void RecordIndexManager::purgeOnce() {
    // One pass at a time, whether run by the thread or called directly.
    const std::lock_guard<std::mutex> pass(purgePassMutex_);
    struct Record {
        std::string id;
        std::string file;
        bool operator<(const Record& other) const { return std::tie(id, file) < std::tie(other.id, other.file); }
    };
    std::vector<Record> candidates;
    const int keepDays = settings_.keepDays;
    // For example, keepDays 7 gives 604800 seconds, so a record created eight days ago is a
    // candidate and one created six days ago stays.
    const int64_t now = platform::wallNowMs() / 1000;
    readIndex("the purge's look at the records", [&](TiXmlElement& root) {
        forEachRecordElement(root, [&](TiXmlElement& record) {
            if (!isDeletable(record)) return true;
            if (keepDays > 0) {
                // Age in real time; a date that does not parse cannot be aged and stays.
                const int64_t created = parseLocalDate(attribute(record, "createDate"));
                if (created < 0 || now - created < int64_t(keepDays) * 86400) return true;
            }
            candidates.push_back({attribute(record, "id"), fileOf(record)});
            return true;
        });
    });
    // Thousands of files on a slow disk may take long to look at: never while the index is held.
    if (keepDays <= 0) {
        std::set<std::string> files;
        for (const Record& record : candidates) files.insert(record.file);
        const std::set<std::string> gone = filesFoundGone(std::move(files));
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                        [&](const Record& record) { return gone.count(record.file) == 0; }),
                         candidates.end());
    }
    // Nothing to remove: no edit is made.
    if (candidates.empty()) return;
    // Each (id, path) pair is matched again inside the edit, where removeFinalRecords also
    // rechecks isDeletable, so a record changed since the read is not removed by mistake.
    const std::set<Record> expired(candidates.begin(), candidates.end());
    (void)removeFinalRecords([&](const TiXmlElement& record) {
        return expired.count({attribute(record, "id"), fileOf(record)}) != 0;
    });
}

void RecordIndexManager::purgeThread() {
    // The first pass runs at once. The mutex is released during a pass so that the destructor can
    // set stopping_, and the wait then ends early on stop.
    std::unique_lock<std::mutex> lock(purgeMutex_);
    while (!stopping_) {
        lock.unlock();
        try {
            purgeOnce();
        } catch (const std::exception& error) {
            logWarn("record index: purge failed: %s", error.what());
        }
        lock.lock();
        purgeWake_.wait_for(lock, std::chrono::milliseconds(settings_.purgePeriodMs), [this] { return stopping_; });
    }
}

void RecordIndexManager::sendThumbnailRequest(const std::string& filePath) {
    // For example, "/rec/x.mp4" with an item of width 320, height 180 and outFile "jpg" gives
    // "/rec/x_320x180_.jpg".
    const size_t dot = filePath.rfind('.');
    const std::string base = dot == std::string::npos ? filePath : filePath.substr(0, dot);
    // Works on a copy, so the configured templates are never changed.
    Json::Value items = settings_.thumbnails;
    // Templates that are not an array are sent unchanged.
    if (items.isArray()) {
        for (Json::Value& item : items) {
            const std::string type = item.get("outFile", "").asString();
            const int width = item.get("width", 0).asInt();
            const int height = item.get("height", 0).asInt();
            // snprintf truncates names longer than 4095 characters.
            char outFile[4096];
            std::snprintf(outFile, sizeof(outFile), "%s_%dx%d_.%s", base.c_str(), width, height, type.c_str());
            item["outFile"] = outFile;
            item["url"] = filePath;
        }
    }
    Json::Value request;
    request["items"] = items;
    RegisterInfo engine;
    // The transfer program is found through the registry by its protocol; without a registry, no
    // request is sent.
    if (settings_.registry == nullptr ||
        !settings_.registry->findByProtocol(TransferEngineRequests::kProtocol, engine)) {
        // Recordings that the start-up recovery finishes get here before the watchdog has started the
        // transfer program; without thumbnails configured nothing is lost then.
        if (items.isArray() && !items.empty()) {
            logWarn("no transfer program (zelkrelay) is registered: no thumbnails are made of %s", filePath.c_str());
        } else {
            logDebug("no transfer program (zelkrelay) is registered: the thumbnail request of %s (no thumbnails "
                     "configured) is not sent",
                     filePath.c_str());
        }
        return;
    }
    // At every finished recording: the request itself is what matters, not the look-up.
    logDebug("find a TransferEngine, ip:%s, port:%d", engine.ip.c_str(), engine.commandPort);
    // The request carries one item per template, each naming its source file and its thumbnail
    // path.
    SendCommandClient(engine.ip.c_str(), engine.commandPort).send("ThumbImg", toJsonText(request).c_str());
}

// A get before any set returns 0 for ticks and false for the stop flag; forgetChannel makes the
// getters answer that way again.
void RecordIndexManager::setRecordStartTick(const std::string& key, uint64_t tick) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    recordStartTicks_[key] = tick;
}

void RecordIndexManager::setStopTick(const std::string& key, uint64_t tick) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    stopTicks_[key] = tick;
}

void RecordIndexManager::setRecordStopped(const std::string& key, bool stopped) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    recordStopped_[key] = stopped;
}

uint64_t RecordIndexManager::getRecordStartTick(const std::string& key) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    auto found = recordStartTicks_.find(key);
    return found == recordStartTicks_.end() ? 0 : found->second;
}

uint64_t RecordIndexManager::getStopTick(const std::string& key) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    auto found = stopTicks_.find(key);
    return found == stopTicks_.end() ? 0 : found->second;
}

bool RecordIndexManager::isRecordStopped(const std::string& key) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    auto found = recordStopped_.find(key);
    return found != recordStopped_.end() && found->second;
}
