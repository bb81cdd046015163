/*
 * Keeps the process-wide list of published broadcast streams and a book of the file recorders that
 * write their recordings. Streams are held in shared_ptrs whose deleter passes a stream to
 * deferred deletion only after closeAndRelease has closed it and set its released flag, so a
 * caller of holdStream can keep using a stream that was removed meanwhile. Recorders enter the
 * book through AddRecordInfo or addRecordInfoIfFree and leave it through DelRecordInfo, which
 * queues them for the record thread to stop, delete and then start any recorder that was waiting
 * for the same file. The constructor starts three loops: bit rates, recorder closing, and a pass
 * that runs due finishes and deletes queued playback files through the disk-writer pool. The
 * destructor stops these loops before it deletes the recorders the book still holds.
 */
#include "streams/ClientBroadcastStreamManager.h"

#include "common/BlockingJobPool.h"
#include "common/DiskWriterPool.h"
#include "common/Log.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "platform/Clock.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/IFileConsumer.h"
#include "streams/IRtmpConnection.h"
#include "streams/StreamServices.h"
#include "common/StartThread.h"
#include "common/ThreadName.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <unistd.h>

namespace {

// Exact match on the class name string; delRecordInfoLocked uses it to pair duplicate MP4
// recorders.
bool isMp4Recorder(const IFileConsumer* recorder) { return std::strcmp(recorder->getClassName(), "MP4FileConsumer") == 0; }

void logRecorder(const char* what, const IFileConsumer* recorder) {
    logDebug("%s %s %s %s %s", what, recorder->appName.c_str(), recorder->streamName.c_str(), recorder->filePath.c_str(),
             recorder->recordIdNow().c_str());
}

}  // namespace

// Built on the first call (static initialisation is thread-safe) and reached only through a
// pointer, so its destructor does not run at program exit and its threads are not joined then.
ClientBroadcastStreamManager& ClientBroadcastStreamManager::getInstance() {
    static ClientBroadcastStreamManager* instance =
        new ClientBroadcastStreamManager(Periods(), LazyDeleteObjectManager::getInstance());
    return *instance;
}

// The threads start here and read m_periods and this object from their first pass, so every
// instance runs its three loops until it is destroyed.
ClientBroadcastStreamManager::ClientBroadcastStreamManager(const Periods& periods, LazyDeleteObjectManager* lazyDelete)
    : m_periods(periods), m_lazyDelete(lazyDelete) {
    startThread(m_bitRateThread, "CalculateBitThread", [this] { calculateBitThread(); });
    startThread(m_recordThread, "AsyncRecordThread", [this] { asyncRecordThread(); });
    startThread(m_deleteFileThread, "DeleteFileThread", [this] { deleteFileThread(); });
}

// Order matters: the closing thread is joined first, then the loops are stopped and joined, and
// only then are recorders deleted, so no thread can still touch a recorder while it is freed.
ClientBroadcastStreamManager::~ClientBroadcastStreamManager() {
    // A stop's closing of the streams that outlived its deadline uses the list.
    m_closingThread.join();
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        // Set under m_stopMutex so that a loop checking its wait predicate cannot miss the wake
        // that follows.
        m_stopping = true;
    }
    m_stopWake.notify_all();
    m_recorderWake.notify_all();
    // A thread that was never started is not joinable and is skipped.
    for (std::thread* thread : {&m_bitRateThread, &m_recordThread, &m_deleteFileThread}) {
        if (thread->joinable()) thread->join();
    }
    std::unique_lock<std::mutex> lock(m_recordMutex);
    // A freed recorder's start in progress uses it and this book.
    m_recordersDeleted.wait(lock, [this] { return m_startingRecorders.empty(); });
    // Those still waiting write what they queued as they are deleted.
    for (const WaitingRecorder& waiting : m_waitingRecorders) waiting.recorder->releaseWrites();
    m_waitingRecorders.clear();
    // Erased from the active list first, so that the loop below does not delete a recorder that is
    // both active and closing a second time.
    for (auto& entry : m_closingRecorders) {
        m_activeRecorders.erase(std::remove(m_activeRecorders.begin(), m_activeRecorders.end(), entry.first),
                                m_activeRecorders.end());
        delete entry.first;
    }
    for (IFileConsumer* recorder : m_activeRecorders) delete recorder;
}

// Returns true after a full period with no stop, and false as soon as the destructor sets
// m_stopping, even partway through the wait.
bool ClientBroadcastStreamManager::waitUnlessStopping(int milliseconds) {
    std::unique_lock<std::mutex> lock(m_stopMutex);
    m_stopWake.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_stopping; });
    return !m_stopping;
}

// The result has no control block, so no deleter ever runs and the caller must keep the stream
// alive for as long as the pointer is used.
std::shared_ptr<ClientBroadcastStream> lastingStream(ClientBroadcastStream* stream) {
    // The aliasing constructor: the pointer without an owner.
    return std::shared_ptr<ClientBroadcastStream>(std::shared_ptr<void>(), stream);
}

// The caller must hold m_streamListMutex. This is a linear scan in which the first key match wins;
// callers pass "app/name", and nullptr means not listed.
std::shared_ptr<ClientBroadcastStream> ClientBroadcastStreamManager::findLocked(const std::string& key) {
    for (const std::shared_ptr<ClientBroadcastStream>& stream : m_streams) {
        if (stream->getKey() == key) return stream;
    }
    return nullptr;
}

std::shared_ptr<ClientBroadcastStream> ClientBroadcastStreamManager::AddClientBroadcastStream(
    ClientBroadcastStream* stream) {
    // A null stream is never listed, so the hook is not run for it.
    if (stream == nullptr) return nullptr;
    // Handed to deferred deletion when the last holder lets go after its removal; a stream still listed
    // when a registry of a test ends stays its test's.
    auto released = std::make_shared<std::atomic<bool>>(false);
    LazyDeleteObjectManager* lazyDelete = m_lazyDelete;
    // The deleter runs when the last holder lets go, which may happen on any thread; if the flag
    // is still false, the stream is not deleted here.
    std::shared_ptr<ClientBroadcastStream> held(stream, [lazyDelete, released](ClientBroadcastStream* gone) {
        if (*released) lazyDelete->add(gone);
    });
    std::function<void(ClientBroadcastStream&)> listedHook;
    {
        std::lock_guard<std::mutex> lock(m_streamListMutex);
        m_streams.push_back(held);
        m_released.emplace(stream, std::move(released));
        // Copied under the lock and called after it is released, so the hook may call back into
        // this manager without deadlocking on the list mutex.
        listedHook = m_listedHook;
    }
    if (listedHook) listedHook(*stream);
    return held;
}

void ClientBroadcastStreamManager::setListedHook(std::function<void(ClientBroadcastStream&)> hook) {
    std::lock_guard<std::mutex> lock(m_streamListMutex);
    m_listedHook = std::move(hook);
}

// A stream that is not listed is neither closed nor released; only the count is logged.
void ClientBroadcastStreamManager::DelClientBroadcastStream(ClientBroadcastStream* stream, bool stopRecording) {
    if (stream == nullptr) return;
    std::shared_ptr<ClientBroadcastStream> listed;
    {
        std::lock_guard<std::mutex> lock(m_streamListMutex);
        auto found = std::find_if(m_streams.begin(), m_streams.end(),
                                  [stream](const std::shared_ptr<ClientBroadcastStream>& s) { return s.get() == stream; });
        if (found != m_streams.end()) {
            listed = std::move(*found);
            m_streams.erase(found);
        }
        logDebug("DelClientBroadcastStream, the size of all broadcast streams is %d", static_cast<int>(m_streams.size()));
    }
    // Closing runs outside the list mutex, so look-ups from other threads do not wait for the
    // connection and stream to close.
    if (listed) closeAndRelease(std::move(listed), stopRecording);
}

// The first stream with this live id is removed; an unknown id changes nothing.
void ClientBroadcastStreamManager::delStreamByLiveId(int liveId, bool stopRecording) {
    std::shared_ptr<ClientBroadcastStream> stream;
    {
        std::lock_guard<std::mutex> lock(m_streamListMutex);
        auto found = std::find_if(m_streams.begin(), m_streams.end(),
                                  [liveId](const std::shared_ptr<ClientBroadcastStream>& s) { return s->liveId() == liveId; });
        if (found == m_streams.end()) return;
        stream = std::move(*found);
        m_streams.erase(found);
    }
    closeAndRelease(std::move(stream), stopRecording);
}

// Steps run in order: connection cleanup, end of recording, connection close, stream close, and
// only then the released flag. The flag is set last so the deleter cannot hand the stream to
// deferred deletion while it is still being closed.
void ClientBroadcastStreamManager::closeAndRelease(std::shared_ptr<ClientBroadcastStream> stream, bool stopRecording) {
    const RtmpConnectionRef connection = stream->publisherConnection();
    if (connection) connection->cleanup();
    // The stop that close hands to the disk threads then ends the recording as StopRecord does; this
    // thread neither edits the record index nor waits for a recording step that holds the disk.
    if (stopRecording) stream->endRecordingOnClose();
    if (connection) connection->close();
    stream->close();
    // Deferred deletion once the last holder (this one, or a caller of holdStream still changing it)
    // lets go.
    std::shared_ptr<std::atomic<bool>> released;
    {
        std::lock_guard<std::mutex> lock(m_streamListMutex);
        auto found = m_released.find(stream.get());
        if (found != m_released.end()) {
            released = std::move(found->second);
            m_released.erase(found);
        }
    }
    // From here on, the last shared_ptr to go (at the latest this function's `stream` on return)
    // passes the stream to deferred deletion.
    if (released) *released = true;
}

// For example, app "live" and name "cam1" give the path "live/cam1".
std::shared_ptr<ClientBroadcastStream> ClientBroadcastStreamManager::holdStream(const std::string& app,
                                                                                const std::string& name) {
    return holdStreamByPath(app + "/" + name);
}

// The returned holder keeps the stream alive after a later removal, until the caller drops it.
std::shared_ptr<ClientBroadcastStream> ClientBroadcastStreamManager::holdStreamByPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_streamListMutex);
    return findLocked(path);
}

bool ClientBroadcastStreamManager::exists(const std::string& app, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_streamListMutex);
    return findLocked(app + "/" + name) != nullptr;
}

// Returns 0 both for a stream that is not listed and for one whose live id is 0.
int ClientBroadcastStreamManager::getLiveId(const std::string& app, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_streamListMutex);
    const std::shared_ptr<ClientBroadcastStream> stream = findLocked(app + "/" + name);
    return stream ? stream->liveId() : 0;
}

int ClientBroadcastStreamManager::getStreamType(const std::string& app, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_streamListMutex);
    const std::shared_ptr<ClientBroadcastStream> stream = findLocked(app + "/" + name);
    return stream ? stream->streamType() : 0;
}

// An empty string means the stream is not listed.
std::string ClientBroadcastStreamManager::getPublisherIp(const std::string& app, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_streamListMutex);
    const std::shared_ptr<ClientBroadcastStream> stream = findLocked(app + "/" + name);
    return stream ? stream->publisherIp() : "";
}

size_t ClientBroadcastStreamManager::streamCount() {
    std::lock_guard<std::mutex> lock(m_streamListMutex);
    return m_streams.size();
}

int ClientBroadcastStreamManager::runningRecorders() {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    return static_cast<int>(m_activeRecorders.size());
}

// Streams are taken from the back one at a time with stopRecording true. m_closingNow names the
// stream being closed and m_closedCount counts closed streams, so that closeAllStreamsBy can
// report progress from another thread.
ClientBroadcastStreamManager::ClosedStreams ClientBroadcastStreamManager::closeAllStreams() {
    ClosedStreams closed;
    // Counted before any stream closes, so this includes recordings that the closing then ends.
    closed.recordings = runningRecorders();
    // One at a time, so that a stream closing its output streams finds them listed as usual.
    for (;;) {
        std::shared_ptr<ClientBroadcastStream> stream;
        {
            std::lock_guard<std::mutex> lock(m_streamListMutex);
            if (m_streams.empty()) {
                m_closingNow.clear();
                break;
            }
            stream = std::move(m_streams.back());
            m_streams.pop_back();
            m_closingNow = stream->getApp() + "/" + stream->getName();
        }
        closeAndRelease(std::move(stream), true);
        ++closed.streams;
        ++m_closedCount;
    }
    return closed;
}

// Runs closeAllStreams on m_closingThread and waits no later than the deadline. If that thread
// cannot be created, it closes everything on this thread regardless of the deadline. When the
// deadline passes first, `left` lists the stream being closed and then the streams not yet taken.
ClientBroadcastStreamManager::ClosedStreams ClientBroadcastStreamManager::closeAllStreamsBy(
    std::chrono::steady_clock::time_point deadline) {
    ClosedStreams closed;
    closed.recordings = runningRecorders();
    // False while the closing of an earlier call that outlived its deadline still runs: this one then
    // waits for that one.
    if (m_closingThread.joinBy(deadline)) {
        // Reset before the new thread starts, since that thread increments it for each stream it
        // closes.
        m_closedCount = 0;
        try {
            m_closingThread.start([this] { (void)closeAllStreams(); });
            nameThread(m_closingThread.thread(), "stop-streams");
        } catch (const std::system_error&) {
            closed.streams = closeAllStreams().streams;
            return closed;
        }
    }
    // True only when the closing thread has finished before the deadline.
    const bool ended = m_closingThread.joinBy(deadline);
    closed.streams = m_closedCount.load();
    if (ended) return closed;
    std::lock_guard<std::mutex> lock(m_streamListMutex);
    // For example, with the list [a, b, c], c already closed, b in progress and a still listed,
    // `left` is [b, a].
    if (!m_closingNow.empty()) closed.left.push_back(m_closingNow);
    // Taken from the back, as the thread takes them.
    for (auto it = m_streams.rbegin(); it != m_streams.rend(); ++it) {
        closed.left.push_back((*it)->getApp() + "/" + (*it)->getName());
    }
    return closed;
}

// Wakes on every m_recordersDeleted notification and returns once both lists are empty or the
// limit passes. It then returns the file paths still held, listing a recorder that is both active
// and closing only once.
std::vector<std::string> ClientBroadcastStreamManager::waitForRecorders(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_recordMutex);
    m_recordersDeleted.wait_for(lock, limit, [this] { return m_activeRecorders.empty() && m_closingRecorders.empty(); });
    std::vector<std::string> running;
    for (const IFileConsumer* recorder : m_activeRecorders) running.push_back(recorder->filePath);
    for (const auto& entry : m_closingRecorders) {
        if (std::find(m_activeRecorders.begin(), m_activeRecorders.end(), entry.first) == m_activeRecorders.end()) {
            running.push_back(entry.first->filePath);
        }
    }
    return running;
}

// Returns false for a stream that is not listed and for any kind other than 0, 1, 3, 4 and 5;
// kinds 0, 1 and 4 are passed on to the stream together with `extra`.
bool ClientBroadcastStreamManager::getStreamStatus(int kind, const std::string& app, const std::string& name,
                                                   const std::string& extra) {
    std::lock_guard<std::mutex> lock(m_streamListMutex);
    const std::shared_ptr<ClientBroadcastStream> stream = findLocked(app + "/" + name);
    if (stream == nullptr) return false;
    switch (kind) {
    case 0:
    case 1:
    case 4:
        return stream->getOutputStatus(kind, extra);
    case 3:
        return stream->isPlaying();
    case 5:
        return stream->recordStatus() == RecordStatus::kRecording;
    default:
        return false;
    }
}

// Integer division by 3072, so 307200 bits give 100. With no stream, or one that was handed over,
// the always-on registry is asked by app and name, and the result is 0 when it has no such stream.
int ClientBroadcastStreamManager::bitRateOf(ClientBroadcastStream* stream, const std::string& app,
                                            const std::string& name) {
    if (stream != nullptr && !stream->handedOver()) return static_cast<int>(stream->lastThreeSecondsBits() / 3072);
    IAlwaysOnRegistry* alwaysOn = streamServices().alwaysOn;
    IAlwaysOnStream* standIn = alwaysOn ? alwaysOn->find(app, name) : nullptr;
    return standIn ? static_cast<int>(standIn->lastThreeSecondsBits() / 3072) : 0;
}

// A listed stream that was not handed over answers directly under the list mutex. A handed-over or
// unknown id is resolved to names through the live channels and then goes to the always-on
// registry, which gives 0 when either lookup fails.
int ClientBroadcastStreamManager::getBitRate(int liveId) {
    {
        std::lock_guard<std::mutex> lock(m_streamListMutex);
        for (const std::shared_ptr<ClientBroadcastStream>& stream : m_streams) {
            if (stream->liveId() != liveId) continue;
            if (!stream->handedOver()) return bitRateOf(stream.get(), "", "");
            // Only the first stream with this id is considered.
            break;
        }
    }
    std::string app, name;
    ILiveChannels* channels = streamServices().liveChannels;
    if (channels == nullptr || !channels->findNamesById(liveId, &app, &name)) return 0;
    return bitRateOf(nullptr, app, name);
}

// Same fallback as getBitRate, but by name, so no live-channel lookup is needed.
int ClientBroadcastStreamManager::getBitRateByName(const std::string& app, const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(m_streamListMutex);
        const std::shared_ptr<ClientBroadcastStream> stream = findLocked(app + "/" + name);
        if (stream != nullptr && !stream->handedOver()) return bitRateOf(stream.get(), app, name);
    }
    return bitRateOf(nullptr, app, name);
}

// Not owned; unsubscribe uses it only when no listed stream matches.
void ClientBroadcastStreamManager::setPresetStream(ClientBroadcastStream* preset) {
    std::lock_guard<std::mutex> lock(m_streamListMutex);
    m_presetStream = preset;
}

// The stream's unsubscribe runs while the list mutex is held.
void ClientBroadcastStreamManager::unsubscribe(const std::string& app, const std::string& name, IConsumer* consumer) {
    std::lock_guard<std::mutex> lock(m_streamListMutex);
    const std::shared_ptr<ClientBroadcastStream> listed = findLocked(app + "/" + name);
    ClientBroadcastStream* stream = listed ? listed.get() : m_presetStream;
    if (stream != nullptr) stream->unsubscribe(consumer);
}

// Returns "" when the stream is not listed or there is no recording control; otherwise it returns
// what the control returns.
std::string ClientBroadcastStreamManager::startRecord(const std::string& app, const std::string& name,
                                                      const std::string& fileName,
                                                      const std::map<std::string, std::string>& extraAttributes) {
    IRecordingControl* recording = streamServices().recording;
    // Held, not looked up under the list mutex: the recording control makes folders, opens files and
    // edits the record index, and every look-up of the event loops needs that mutex. A stream removed
    // meanwhile stays alive through this reference, and its close and this start keep apart on the
    // stream's recording mutex.
    const std::shared_ptr<ClientBroadcastStream> stream = holdStream(app, name);
    if (stream == nullptr || recording == nullptr) return "";
    // These two checks only log; the start still goes ahead below.
    if (stream->recordType() == 2) logDebug("it is automatically recorded, can't be manually started");
    if (stream->playback()) logDebug("it is playback, can't be manually started");
    stream->setRecordParams(extraAttributes);
    return recording->startRecording(*stream, fileName);
}

// Returns false only for a stream that is not listed; with recordType 2 or no recording control,
// it returns true without stopping anything.
bool ClientBroadcastStreamManager::stopRecord(const std::string& app, const std::string& name) {
    IRecordingControl* recording = streamServices().recording;
    const std::shared_ptr<ClientBroadcastStream> stream = holdStream(app, name);  // as in startRecord
    if (stream == nullptr) return false;
    if (stream->recordType() == 2) {
        // Still answered as done: the recording manager sends StopRecord again until it is.
        logInfo("StopRecord for %s/%s: the channel records by itself while it is published (recordType 2); its "
                "recording goes on",
                app.c_str(), name.c_str());
    } else if (recording != nullptr) {
        recording->stopRecording(*stream, false, false);
    }
    return true;
}

// Three outcomes for a file keyed by app, stream and path. If no one holds it, the recorder is
// taken. If any holder still records (active and not handed in), it is refused. If every holder is
// already closing, the recorder waits: it is listed as active and queued, and whenFree runs once
// the file is freed.
ClientBroadcastStreamManager::FileTaking ClientBroadcastStreamManager::AddRecordInfo(IFileConsumer* recorder,
                                                                                    WhenFree whenFree) {
    if (recorder == nullptr) return FileTaking::kRefused;
    std::lock_guard<std::mutex> lock(m_recordMutex);
    const std::vector<IFileConsumer*> holders =
        holdersLocked(recorder->appName, recorder->streamName, recorder->filePath);
    if (holders.empty()) {
        takeFreeFileLocked(recorder);
        return FileTaking::kTaken;
    }
    // Two recordings of one file never write side by side.
    for (IFileConsumer* holder : holders) {
        if (recordsLocked(holder)) return FileTaking::kRefused;
    }
    // Writes are held until letGoOn, or the destructor, releases them.
    recorder->holdWrites();  // before anyone can let them go
    logRecorder("AddRecordInfo, waiting for the file", recorder);
    // Listed as active so that it holds the file: a later recorder of the same file sees it as
    // recording and is refused, unless this one is handed in first.
    m_activeRecorders.push_back(recorder);
    m_waitingRecorders.push_back({recorder, std::move(whenFree), false});
    return FileTaking::kWaits;
}

// Never waits; any holder, including one that is still closing, makes it return false without
// taking the recorder.
bool ClientBroadcastStreamManager::addRecordInfoIfFree(IFileConsumer* recorder) {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    if (!recordFileFreeLocked(recorder->appName, recorder->streamName, recorder->filePath)) return false;
    takeFreeFileLocked(recorder);
    return true;
}

void ClientBroadcastStreamManager::takeFreeFileLocked(IFileConsumer* recorder) {
    logRecorder("AddRecordInfo", recorder);
    m_activeRecorders.push_back(recorder);
}

// Only removes the recorder from the active list; it is not closed or deleted, and the caller
// keeps it.
void ClientBroadcastStreamManager::withdrawRecordInfo(IFileConsumer* recorder) {
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        logRecorder("withdrawn, never recorded", recorder);
        m_activeRecorders.erase(std::remove(m_activeRecorders.begin(), m_activeRecorders.end(), recorder),
                                m_activeRecorders.end());
    }
    m_recordersDeleted.notify_all();  // a stop that waits for the book's recorders
}

// Hands the recorder over to the book; the record thread stops it and deletes it once it has
// finished.
void ClientBroadcastStreamManager::DelRecordInfo(IFileConsumer* recorder) {
    if (recorder == nullptr) return;
    std::lock_guard<std::mutex> lock(m_recordMutex);
    delRecordInfoLocked(recorder);
}

// If the finisher is itself listed, it counts as a holder of its own file, so the call returns
// false.
bool ClientBroadcastStreamManager::finishUnlessRecorded(IFileConsumer* finisher) {
    if (finisher == nullptr) return false;
    std::lock_guard<std::mutex> lock(m_recordMutex);
    if (!recordFileFreeLocked(finisher->appName, finisher->streamName, finisher->filePath)) return false;
    delRecordInfoLocked(finisher);
    return true;
}

// The caller holds m_recordMutex. A recorder already closing is ignored. An MP4 recorder that
// matches a closing MP4 recorder by app, stream and current record id, and is not active, is
// deleted right here instead of being queued.
void ClientBroadcastStreamManager::delRecordInfoLocked(IFileConsumer* recorder) {
    logRecorder("DelRecordInfo", recorder);
    if (m_closingRecorders.count(recorder)) return;  // handed in twice
    if (isMp4Recorder(recorder)) {
        for (auto& entry : m_closingRecorders) {
            const IFileConsumer* closing = entry.first;
            if (!isMp4Recorder(closing) || closing->appName != recorder->appName ||
                closing->streamName != recorder->streamName || closing->recordIdNow() != recorder->recordIdNow()) {
                continue;
            }
            logDebug("====%s %s %s %s is same", recorder->appName.c_str(), recorder->streamName.c_str(),
                     recorder->recordIdNow().c_str(), recorder->filePath.c_str());
            // A recorder of the start-up recovery was never started and is dropped; a started one still
            // writes and is stopped like any other below.
            bool started = std::find(m_activeRecorders.begin(), m_activeRecorders.end(), recorder) != m_activeRecorders.end();
            if (!started) {
                delete recorder;
                return;
            }
            break;
        }
    }
    // False means its stop has not been issued yet; the record thread sets it to true when it
    // calls stop.
    m_closingRecorders[recorder] = false;
    wakeRecorderCloser();
}

// The flag lives under m_stopMutex, so a wake that arrives while the thread is busy with a pass is
// kept and starts another pass.
void ClientBroadcastStreamManager::wakeRecorderCloser() {
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_recorderWork = true;
    }
    m_recorderWake.notify_one();
}

// Stopping wins over pending work; closings still queued then are left for the destructor to
// delete.
bool ClientBroadcastStreamManager::waitForRecorderWork() {
    std::unique_lock<std::mutex> lock(m_stopMutex);
    m_recorderWake.wait(lock, [this] { return m_stopping || m_recorderWork; });
    m_recorderWork = false;
    return !m_stopping;
}

bool ClientBroadcastStreamManager::isRecordFileFree(const std::string& app, const std::string& name,
                                                    const std::string& filePath) {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    return recordFileFreeLocked(app, name, filePath);
}

// All three strings must match exactly. Active recorders come first, and a recorder that is both
// active and closing appears only once.
std::vector<IFileConsumer*> ClientBroadcastStreamManager::holdersLocked(const std::string& app, const std::string& name,
                                                                         const std::string& filePath) const {
    std::vector<IFileConsumer*> holders;
    auto add = [&](IFileConsumer* recorder) {
        if (recorder->appName != app || recorder->streamName != name || recorder->filePath != filePath) return;
        if (std::find(holders.begin(), holders.end(), recorder) == holders.end()) holders.push_back(recorder);
    };
    for (IFileConsumer* recorder : m_activeRecorders) add(recorder);
    for (const auto& entry : m_closingRecorders) add(entry.first);
    return holders;
}

bool ClientBroadcastStreamManager::recordFileFreeLocked(const std::string& app, const std::string& name,
                                                        const std::string& filePath) const {
    return holdersLocked(app, name, filePath).empty();
}

// Recording means active and not yet handed in for closing.
bool ClientBroadcastStreamManager::recordsLocked(IFileConsumer* recorder) const {
    return m_closingRecorders.count(recorder) == 0 &&
           std::find(m_activeRecorders.begin(), m_activeRecorders.end(), recorder) != m_activeRecorders.end();
}

// A waiting recorder is freed when no other holder of its file blocks it; only waiting recorders
// queued after it do not block. For example, with waiting A then B on one file: A is freed because
// B is later, but B stays held by A, which is still active until it closes.
std::vector<ClientBroadcastStreamManager::WaitingRecorder> ClientBroadcastStreamManager::takeFreedLocked() {
    std::vector<WaitingRecorder> freed;
    for (size_t i = 0; i < m_waitingRecorders.size();) {
        const IFileConsumer* waiting = m_waitingRecorders[i].recorder;
        // Held by anyone listed before it: a closing or finishing recorder, or an earlier waiting one.
        bool held = false;
        for (const IFileConsumer* holder : holdersLocked(waiting->appName, waiting->streamName, waiting->filePath)) {
            if (holder == waiting) continue;
            auto later = std::find_if(m_waitingRecorders.begin() + static_cast<long>(i) + 1, m_waitingRecorders.end(),
                                      [holder](const WaitingRecorder& other) { return other.recorder == holder; });
            if (later == m_waitingRecorders.end()) held = true;
        }
        if (held) {
            ++i;
            continue;
        }
        // Listed as starting so that neither the record pass nor the destructor deletes it while
        // whenFree runs.
        m_startingRecorders.push_back(m_waitingRecorders[i].recorder);
        // Tells whenFree whether the recorder was already handed in for closing while it waited.
        m_waitingRecorders[i].handedIn = m_closingRecorders.count(m_waitingRecorders[i].recorder) != 0;
        freed.push_back(std::move(m_waitingRecorders[i]));
        m_waitingRecorders.erase(m_waitingRecorders.begin() + static_cast<long>(i));
    }
    return freed;
}

// Runs whenFree, then releases the held writes, then stops marking the recorder as starting. An
// exception from whenFree is logged, and the writes are still released.
void ClientBroadcastStreamManager::letGoOn(WaitingRecorder freed) {
    auto start = [this, freed] {
        logRecorder("Free", freed.recorder);
        try {
            if (freed.whenFree) freed.whenFree(freed.handedIn);
        } catch (const std::exception& error) {
            logWarn("the start of the recording %s failed: %s", freed.recorder->filePath.c_str(), error.what());
        }
        freed.recorder->releaseWrites();
        std::lock_guard<std::mutex> lock(m_recordMutex);
        // takeFreedLocked added this entry, so find cannot return end here.
        m_startingRecorders.erase(std::find(m_startingRecorders.begin(), m_startingRecorders.end(), freed.recorder));
        // From here it may be deleted: the recorder thread looks again, in case it has finished meanwhile.
        // Both under the lock, after which the book's destructor, which waits for this, may go on.
        wakeRecorderCloser();
        m_recordersDeleted.notify_all();
    };
    // The record index may be busy for long: not on the recorder thread, which closes everyone's recorders.
    if (!BlockingJobPool::shared().submit(start, BlockingJobPool::Kind::kOther)) start();
}

// Deleted on the next deleteFilePass. Entries are appended as given, so a repeated path is queued
// twice.
void ClientBroadcastStreamManager::queuePlaybackFile(const std::string& filePath, const std::string& recordPath,
                                                     const std::string& app, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_deleteQueueMutex);
    m_deleteQueue.push_back({filePath, recordPath, app, name});
}

// Holds the list mutex for the whole pass, so look-ups on other threads wait until every stream
// and the always-on registry are updated.
void ClientBroadcastStreamManager::calculateBitThread() {
    bool firstPass = true;
    while (waitUnlessStopping(m_periods.bitRateMs)) {
        std::lock_guard<std::mutex> lock(m_streamListMutex);
        for (const std::shared_ptr<ClientBroadcastStream>& stream : m_streams) stream->updateBitRate();
        if (IAlwaysOnRegistry* alwaysOn = streamServices().alwaysOn) alwaysOn->updateBitRates();
        // Said once, as nothing else shows that the pass has run.
        if (firstPass) logDebug("bit rates: first pass done");
        firstPass = false;
    }
}

// The `stopping` list lives on this thread across passes, so recorders stopped earlier are checked
// again on each later wake, such as the one from their finish notice.
void ClientBroadcastStreamManager::asyncRecordThread() {
    std::vector<IFileConsumer*> stopping;  // recorders whose stop was issued, not yet finished
    while (waitForRecorderWork()) asyncRecordPass(stopping);
    // Left for the destructor, which deletes what the book still holds.
}

// Three phases: issue stop to each newly closing recorder under the lock; delete those that have
// finished and are not starting; and, if any were deleted, start the waiting recorders that this
// freed.
void ClientBroadcastStreamManager::asyncRecordPass(std::vector<IFileConsumer*>& stopping) {
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        for (auto& entry : m_closingRecorders) {
            if (entry.second) continue;
            IFileConsumer* recorder = entry.first;
            auto active = std::find(m_activeRecorders.begin(), m_activeRecorders.end(), recorder);
            // From here on, only its closing entry holds the file.
            if (active != m_activeRecorders.end()) m_activeRecorders.erase(active);
            logRecorder("Close", recorder);
            entry.second = true;
            // Set before stop, so that a finish during stop still wakes the thread.
            recorder->setFinishNotice([this] { wakeRecorderCloser(); });
            recorder->stop();
            stopping.push_back(recorder);
        }
    }
    bool deleted = false;
    // Walks backwards so that erasing index i does not skip the next entry; with an empty list,
    // the loop does not run.
    for (size_t i = stopping.size(); i-- > 0;) {
        IFileConsumer* recorder = stopping[i];
        if (!recorder->isFinished()) continue;
        {
            std::lock_guard<std::mutex> lock(m_recordMutex);
            if (std::find(m_startingRecorders.begin(), m_startingRecorders.end(), recorder) !=
                m_startingRecorders.end()) {
                // It stays in `stopping`; letGoOn wakes the thread again once its start is over.
                continue;  // its start still uses it
            }
            // Removed from the book under the lock before the delete below, so no other path can
            // find it afterwards.
            m_closingRecorders.erase(recorder);
            // One that finished while it still waited (it never wrote) waits no more.
            m_waitingRecorders.erase(std::remove_if(m_waitingRecorders.begin(), m_waitingRecorders.end(),
                                                    [recorder](const WaitingRecorder& waiting) {
                                                        return waiting.recorder == recorder;
                                                    }),
                                     m_waitingRecorders.end());
        }
        stopping.erase(stopping.begin() + static_cast<long>(i));
        logRecorder("Delete", recorder);
        // Deleted outside m_recordMutex.
        delete recorder;
        deleted = true;
        // Wakes the destructor and waitForRecorders, which wait on this.
        m_recordersDeleted.notify_all();
    }
    if (!deleted) return;
    std::vector<WaitingRecorder> freed;
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        freed = takeFreedLocked();
    }
    for (WaitingRecorder& recorder : freed) letGoOn(std::move(recorder));
}

// One pass runs at once, then one after each deleteFilesMs wait; there is no extra pass after the
// stop.
void ClientBroadcastStreamManager::deleteFileThread() {
    do {
        deleteFilePass();
    } while (waitUnlessStopping(m_periods.deleteFilesMs));
}

// One entry per path, so a new call replaces an earlier plan; dueMs is compared with
// platform::nowMs.
void ClientBroadcastStreamManager::finishRecordLater(const std::string& filePath, int64_t dueMs,
                                                     std::function<bool()> finish) {
    std::lock_guard<std::mutex> lock(m_deleteQueueMutex);
    m_laterFinishes[filePath] = {dueMs, std::move(finish)};
}

void ClientBroadcastStreamManager::cancelFinishLater(const std::string& filePath) {
    std::lock_guard<std::mutex> lock(m_deleteQueueMutex);
    m_laterFinishes.erase(filePath);
}

// Returns a copy of the planned paths taken under the lock.
std::vector<std::string> ClientBroadcastStreamManager::filesFinishedLater() {
    std::vector<std::string> files;
    std::lock_guard<std::mutex> lock(m_deleteQueueMutex);
    for (const auto& entry : m_laterFinishes) files.push_back(entry.first);
    return files;
}

// Due entries are copied under the lock and run outside it, so a finish may call finishRecordLater
// or cancelFinishLater. A finish that returns false is retried on the next pass; one that throws
// counts as done.
void ClientBroadcastStreamManager::laterFinishPass() {
    std::map<std::string, std::pair<int64_t, std::function<bool()>>> due;
    {
        std::lock_guard<std::mutex> lock(m_deleteQueueMutex);
        const int64_t now = platform::nowMs();
        for (const auto& [path, entry] : m_laterFinishes) {
            if (entry.first <= now) due.emplace(path, entry);
        }
    }
    for (const auto& [path, entry] : due) {
        bool done = true;
        try {
            done = entry.second();
        } catch (const std::exception& error) {
            logWarn("finishing the recording %s failed: %s", path.c_str(), error.what());
        }
        if (!done) continue;
        // Unless it was planned again meanwhile.
        std::lock_guard<std::mutex> lock(m_deleteQueueMutex);
        auto found = m_laterFinishes.find(path);
        // For example, a plan due at 1000 that is replanned for 5000 while its finish runs keeps
        // the new entry.
        if (found != m_laterFinishes.end() && found->second.first == entry.first) m_laterFinishes.erase(found);
    }
}

// Due finishes run first. The queue is then swapped out, so paths queued during this pass wait for
// the next one.
void ClientBroadcastStreamManager::deleteFilePass() {
    laterFinishPass();
    std::vector<PlaybackFile> files;
    {
        std::lock_guard<std::mutex> lock(m_deleteQueueMutex);
        files.swap(m_deleteQueue);
    }
    // Each a call of the file system of its file: a disk that does not answer holds its own deletions, not
    // the others' nor the finishes of the passes to come.
    for (PlaybackFile& file : files) {
        // Copied for the warning, since `file` is moved into the call.
        const std::string path = file.filePath;
        const bool queued = DiskWriterPool::calls().runCall(path, [file = std::move(file)] {
            // If the main file is already gone, its side files are not removed and the index is
            // not marked.
            if (access(file.filePath.c_str(), F_OK) != 0) return;
            logDebug("delete playback file %s", file.filePath.c_str());
            std::remove(file.filePath.c_str());
            // The suffixes are appended directly: "a.flv" gives "a.flvc.meta", "a.flv.dec" and
            // "a.flv.adc".
            for (const char* side : {"c.meta", ".dec", ".adc"}) std::remove((file.filePath + side).c_str());
            logDebug("RemovePlaybackRecordFile %s/%s  %s", file.app.c_str(), file.name.c_str(),
                     file.recordPath.c_str());
            // The index is marked only after the files have been removed.
            if (IRecordIndex* index = streamServices().recordIndex) {
                index->markRecordsRemoved(file.app, file.name, file.recordPath);
            }
        });
        if (!queued) logWarn("the expired time-shift file %s is not deleted: no disk thread", path.c_str());
    }
}
