// The start of a broadcast stream, its periodic tasks (engine pass, recording monitor, delay-buffer
// writer and sender) and the recording decisions they take. The steps that touch files run on the disk
// threads (see streamTaskPool).
#include "streams/ClientBroadcastStream.h"

#include "common/DiskWriterPool.h"
#include "common/Log.h"
#include "common/PathJoin.h"
#include "common/ServerUtil.h"
#include "media/CodecFactories.h"
#include "media/IConsumer.h"
#include "media/MediaMessages.h"
#include "media/RTMPMessage.h"
#include "media/StreamCodecInfo.h"
#include "netlib/IoBuffer.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "platform/Clock.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/ConnectionConsumer.h"
#include "streams/ConsumerSubscriptions.h"
#include "streams/DelayBufferFile.h"
#include "streams/IFileConsumer.h"
#include "streams/IPushEngine.h"
#include "streams/IRtmpConnection.h"
#include "streams/MessageOutput.h"
#include "streams/StreamServices.h"
#include "streams/StreamTaskPool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

namespace {

// A buffer file's write that takes longer than this has met a disk that does not keep up.
constexpr int64_t kSlowBufferWriteMs = 1000;
// A recorder whose file has not opened within this has met a disk that does not answer (the disk
// threads count a job as held after as long).
constexpr int64_t kRecorderDiskWaitMs = 2000;

// The part of a record's file path after its last '/' and before its first '.'.
std::string baseNameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.substr(0, name.find('.'));
}

}  // namespace

bool ClientBroadcastStream::start() {
    // Handed to the disk threads by the recording monitor's first pass (a time-shift channel has none and
    // records through its time-shift files): the decision reads the record index and may open files,
    // which happens on the disk threads, never on the publisher's network thread.
    m_recordingDecisionPending = !m_playback;
    m_decisionHanded = false;
    // A channel recorded at publish keeps what it is sent from here until its recording begins, which
    // waits for the record index and for its folder's disk threads; the recording is named and dated
    // by now, its first frame. Its decision takes its turn after the channel's earlier publications'.
    const StreamServices& services = streamServices();
    if (m_recordingDecisionPending && m_recordType == 2 && services.recording != nullptr) {
        m_holdWaitsFor = kItsDisk;  // the decision is a call of the channel's folder
        m_holdWaitSaid = kNothing;
        m_holdTickMs = platform::nowMs();
        m_holdWallMs = platform::wallNowMs();
        RecordingTurns::TurnRef turn = services.recordingTurns ? services.recordingTurns->take(getKey()) : nullptr;
        {
            std::lock_guard<std::mutex> lock(m_turnMutex);
            m_recordingTurn.swap(turn);
        }
        m_fanOut.holdForRecording(IFileConsumer::kMaxQueuedBytes, platform::realMonotonicMs(), m_app + "/" + m_name,
                                  m_sourceAddress);
    }
    if (!startEngine(m_withConnection)) {
        endHoldAndTurn();
        return false;
    }
    // Before the hand-over takes the subscription record's mutex: a player that joins the always-on
    // stream in place of this one after that is refused there and comes here (subscribeInPlaceOf).
    m_tookOverAlwaysOn = true;
    if (IAlwaysOnRegistry* registry = streamServices().alwaysOn) {
        if (IAlwaysOnStream* alwaysOn = registry->find(m_app, m_name)) alwaysOn->handOverConsumers(this);
    }
    return true;
}

bool ClientBroadcastStream::startEngine(bool withConnection) {
    if (!m_closed) return true;  // already running: one set of tasks per stream
    cancelTasks();          // the tasks of an earlier run that closed itself
    // And what its close handed on (the recording's stop, its files), which uses what this run sets up.
    m_holds.waitUntilReleased();
    {
        std::lock_guard<std::mutex> lock(m_tasksMutex);
        m_tasks.clear();
        m_recordingTask = nullptr;
    }
    const RtmpConnectionRef connection = publisherConnection();
    if (!m_publisherOutput && withConnection && connection) {
        int data = 0, video = 0, audio = 0;
        if (connection->getOutputChannelIds(getStreamId(), &data, &video, &audio)) {
            m_publisherOutput.reset(new MessageOutput(new ConnectionConsumer(connection.get(), video, audio, data)));
        }
    }
    if (!openForMedia()) return false;
    PacedTaskPool& pool = streamTaskPool();
    if (!m_playback) {
        addRecordingTask(
            pool.scheduleOnDisk(diskFolder(), [this, hold = m_holds.token()] { return recordingMonitorStep(); }, 0,
                                [this] { return recordingMonitorOffDisk(); }));
    }
    std::lock_guard<std::mutex> lock(m_tasksMutex);
    m_tasks.push_back(pool.schedule([this, hold = m_holds.token()] { return engineStep(); }, m_timings.engineFirstPassMs));
    if (m_delaySeconds >= 1) startDelayTasksLocked();
    return true;
}

void ClientBroadcastStream::addRecordingTask(PacedTaskPool::TaskRef task) {
    std::lock_guard<std::mutex> lock(m_tasksMutex);
    m_tasks.push_back(task);
    m_recordingTask = std::move(task);
}

bool ClientBroadcastStream::openForMedia() {
    std::lock_guard<std::mutex> opening(m_openMutex);
    if (m_startRefused) return false;
    m_key = m_app + "/" + m_name;
    // The codec objects exist before the stream opens, so that a producer never sees an open stream
    // without them.
    m_videoCodecFactory.reset(new VideoCodecFactory());
    m_videoCodecPending = true;
    m_codecInfo.reset(new StreamCodecInfo());
    m_audioCodecFactory.reset(new AudioCodecFactory());
    m_audioCodecPending = true;
    m_closeEndsRecording = false;
    m_ended = false;
    m_closedTick = 0;
    m_closed = false;
    return true;
}

void ClientBroadcastStream::startDelayTasks() {
    cancelTasks();  // of an earlier run (a file-fed stream that starts again)
    m_holds.waitUntilReleased();  // and the removal of its files, which its close handed on
    std::lock_guard<std::mutex> lock(m_tasksMutex);
    m_tasks.clear();
    startDelayTasksLocked();
}

void ClientBroadcastStream::startDelayTasksLocked() {
    finishBufferFile();  // of an earlier run, whose sender is cancelled by now
    m_replay = Replay();
    m_delayFiles = std::make_unique<DiskWriterPool::Writer>(
        DiskWriterPool::shared(), DiskWriterPool::Files::kDelayBuffer, bufferFolder(), std::numeric_limits<int64_t>::max());
    PacedTaskPool& pool = streamTaskPool();
    m_spillTask = pool.schedule([this, hold = m_holds.token()] { return spillStep(); }, m_timings.delayPollMs);
    m_replayTask = pool.scheduleOnDisk(bufferFolder(), [this, hold = m_holds.token()] { return replayStep(); },
                                       m_timings.delayPollMs);
    m_tasks.push_back(m_spillTask);
    m_tasks.push_back(m_replayTask);
}

void ClientBroadcastStream::cancelTasks() {
    // The tasks stay listed: a step that closed its own stream is still running when close returns,
    // and the destructor's cancel waits for it.
    std::vector<PacedTaskPool::TaskRef> tasks;
    {
        std::lock_guard<std::mutex> lock(m_tasksMutex);
        tasks = m_tasks;
    }
    for (const PacedTaskPool::TaskRef& task : tasks) streamTaskPool().cancel(task);
}

void ClientBroadcastStream::stopTasks() {
    std::vector<PacedTaskPool::TaskRef> tasks;
    {
        std::lock_guard<std::mutex> lock(m_tasksMutex);
        tasks = m_tasks;
    }
    for (const PacedTaskPool::TaskRef& task : tasks) streamTaskPool().stop(task);
}

void ClientBroadcastStream::stopRecordingOnClose() {
    IRecordingControl* recording = streamServices().recording;
    if (recording == nullptr) return;
    // The stop edits the record index and lets go of the recorder's file, and the closer may be an event
    // loop: it runs on the disk threads, after the step in progress of the task that starts recordings
    // (the recording monitor or a variant's), which may be waiting for the record index or the disk and
    // starts no recording on a stream that has ended. Also when the recording mutex is free: a recording
    // that is starting, or started by the administrator, is stopped all the same.
    const bool closing = !m_closeEndsRecording;
    // The channel's next publication decides once this stop is made (its turn lasts as long as the step).
    const RecordingTurns::TurnRef turn = turnForStop();
    std::lock_guard<std::mutex> lock(m_tasksMutex);
    (void)streamTaskPool().scheduleAfterOnDisk(m_recordingTask, diskFolder(),
                                               [this, recording, closing, turn, hold = m_holds.token()] {
                                                   decideHeldRecordingOnClose();
                                                   recording->stopRecording(*this, closing, false);
                                                   return int64_t{-1};
                                               });
}

RecordingTurns::TurnRef ClientBroadcastStream::decisionTurn() {
    std::lock_guard<std::mutex> lock(m_turnMutex);
    return m_recordingTurn;
}

RecordingTurns::TurnRef ClientBroadcastStream::turnForStop() {
    RecordingTurns* turns = streamServices().recordingTurns;
    std::lock_guard<std::mutex> lock(m_turnMutex);
    if (m_recordingTurn || turns == nullptr || m_recordType != 2) return m_recordingTurn;
    return turns->take(getKey());
}

void ClientBroadcastStream::endHoldAndTurn() {
    m_fanOut.endHold();
    RecordingTurns::TurnRef turn;  // let go of after the lock: the next turn may come on this thread
    std::lock_guard<std::mutex> lock(m_turnMutex);
    turn.swap(m_recordingTurn);
}

void ClientBroadcastStream::decideHeldRecordingOnClose() {
    // The start's decision was never taken (its call waited for the folder's disk threads until the
    // publication ended, or the monitor never handed it on): what the stream held for its recording is
    // recorded all the same, by that decision, which stops the recording once it has begun on the closed
    // stream.
    if (!m_recordingDecisionPending.exchange(false)) return;
    std::lock_guard<std::recursive_mutex> owner(m_recordingMutex);
    if (holdsForRecording() && (m_audioSeen || m_videoSeen) && checkDataFolder()) {
        decideRecordingOnStart();
    } else {
        endHoldAndTurn();
    }
}

void ClientBroadcastStream::removeDelayFilesOnClose() {
    if (m_delayFiles) m_delayFiles->close();  // a spill step still in progress writes its file itself
    {
        std::lock_guard<std::mutex> lock(m_delayMutex);
        m_delayQueue.clear();
    }
    // After the last spill step, whose batch is handed to the disk writer before the files go, and the
    // sender's last step, which reads one; then on the disk writers, after the buffer file still being
    // written. A stream that never had a delay writes no buffer file: only what an earlier run with a
    // delay may have left is removed, in the disk step itself, so that no writer of a delay's buffer
    // files (named in the stop's lines) is made for it, and its step is known by the stream's own folder,
    // where it looks: a buffer folder is named only for a stream that has one.
    std::lock_guard<std::mutex> lock(m_tasksMutex);
    const bool delayed = m_delayFiles != nullptr;
    (void)streamTaskPool().scheduleAfter(m_spillTask, [this, replay = m_replayTask, delayed, hold = m_holds.token()] {
        (void)streamTaskPool().scheduleAfterOnDisk(replay, delayed ? bufferFolder() : diskFolder(), [this, delayed, hold] {
            if (!delayed) {
                removeBufferFiles();
                return int64_t{-1};
            }
            DiskWriterPool::Writer files(DiskWriterPool::shared(), DiskWriterPool::Files::kDelayBuffer,
                                         bufferFolder(), 0);
            if (!files.submit([this, hold] { removeBufferFiles(); })) removeBufferFiles();
            return int64_t{-1};
        });
        return int64_t{-1};
    });
}

void ClientBroadcastStream::removeBufferFiles() {
    finishBufferFile();
    {
        std::lock_guard<std::mutex> lock(m_delayMutex);
        if (m_spillFile.file != nullptr) {
            fclose(m_spillFile.file);
            std::remove(m_spillFile.path.c_str());
        }
        m_spillFile = SpillFile();
    }
    {
        std::lock_guard<std::mutex> lock(m_bufferFileMutex);
        for (const std::string& path : m_bufferFiles) std::remove(path.c_str());
        m_bufferFiles.clear();
    }
    clearBufferFiles();
}

void ClientBroadcastStream::setDataFolder(const std::string& root, const std::string& name) {
    m_dataRoot = root;
    m_dataName = name;
    m_dataFolder = joinPath(root, name);
}

bool ClientBroadcastStream::prepareDataFolder() { return checkOrPrepareDataFolder(true); }

bool ClientBroadcastStream::checkDataFolder() { return checkOrPrepareDataFolder(false); }

void ClientBroadcastStream::makeDataFolderAside() {
    // The channel's folder is there for whoever looks, recording or not; its own call, so that neither
    // this step nor the recording's start waits for a disk that does not answer (the recorders make their
    // folders themselves).
    if (m_dataFolder.empty()) return;
    if (!DiskWriterPool::calls().runCall(m_dataFolder, [this, hold = m_holds.token()] { (void)prepareDataFolder(); })) {
        logWarn("%s: its data folder %s is not made: the disk threads do not run", m_key.c_str(), m_dataFolder.c_str());
    }
}

bool ClientBroadcastStream::checkOrPrepareDataFolder(bool make) {
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(m_dataFolderMutex);
        if (m_dataFolderState < 0) return false;
        if (m_dataFolderState == 1 || (m_dataFolderState == 2 && !make)) return true;
        if (m_dataFolderState == 0) {
            // The root exists before the name is checked against it: a missing root is no root to stay
            // inside.
            if (!m_dataRoot.empty()) ServerUtil::createDirectories(m_dataRoot);
            refused = !m_dataRoot.empty() && !joinOutsideName(m_dataRoot, m_dataName);
            m_dataFolderState = refused ? -1 : 2;
        }
    }
    if (refused) {
        logError("%s/%s: its data folder %s leads out of %s through a symbolic link: nothing of the channel is "
                 "written there, and its publication ends",
                 m_app.c_str(), m_name.c_str(), m_dataFolder.c_str(), m_dataRoot.c_str());
        closePublisherConnection();
        return false;
    }
    if (!make) return true;
    // Made outside the lock: a folder whose disk does not answer holds this call only, not the checks of
    // the stream's other steps. Making it twice is harmless.
    if (!m_dataFolder.empty()) ServerUtil::createDirectories(m_dataFolder);
    std::lock_guard<std::mutex> lock(m_dataFolderMutex);
    if (m_dataFolderState == 2) m_dataFolderState = 1;
    return true;
}

bool ClientBroadcastStream::sleepUnlessClosed(int milliseconds) {
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    m_closeWake.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_closed.load(); });
    return !m_closed;
}

void ClientBroadcastStream::decideRecordingOnStart() { decideOnChannelRecords(&ClientBroadcastStream::decideRecording); }

void ClientBroadcastStream::checkRecordAppend() { decideOnChannelRecords(&ClientBroadcastStream::appendOrStartAnew); }

void ClientBroadcastStream::decideOnChannelRecords(Decide decide) {
    const StreamServices& services = streamServices();
    if (services.recordIndex == nullptr || services.recording == nullptr) {
        endHoldAndTurn();
        return;
    }
    // The channel's earlier publications decide first: one waiting for its turn holds no thread, and
    // goes on as a call of the channel's folder once the turn before it has ended.
    RecordingTurns::TurnRef turn = decisionTurn();
    if (turn && !services.recordingTurns->hasCome(turn)) {
        // Said before the wait begins: the turn may come on another thread at once.
        m_holdWaitsFor = kEarlierPublication;
        auto whenCome = [this, decide, turn, hold = m_holds.token()] {
            auto go = [this, decide, turn, hold] {
                std::lock_guard<std::recursive_mutex> owner(m_recordingMutex);
                readRecordsAndDecide(decide, turn);
            };
            if (!DiskWriterPool::calls().runCall(diskFolder(), go)) go();
        };
        if (!services.recordingTurns->waitForTurn(turn, whenCome)) return;
    }
    readRecordsAndDecide(decide, std::move(turn));
}

void ClientBroadcastStream::readRecordsAndDecide(Decide decide, RecordingTurns::TurnRef turn) {
    IRecordingControl* recording = streamServices().recording;
    m_holdWaitsFor = kRecordIndex;
    // The record index may wait for its lock file (the recording manager holds it): the decision goes on
    // once the channel's records are read, as a call of the channel's own folder, and no disk thread waits
    // meanwhile. A stream that closes before then starts no recording, unless it held its messages for
    // the recording: what it published is then recorded, and the recording stopped as its close does.
    streamServices().recordIndex->readChannelRecords(
        m_app, m_name, diskFolder(),
        [this, decide, recording, turn, hold = m_holds.token()](const ChannelRecords& records) mutable {
            {
                std::lock_guard<std::recursive_mutex> owner(m_recordingMutex);
                // Held: the stream kept media for its recording (one that sent none has nothing to record).
                const bool held = holdsForRecording() && (m_audioSeen || m_videoSeen);
                if (!m_closed || held) (this->*decide)(records);
                endHoldAndTurn();
                if (m_closed && held) recording->stopRecording(*this, !m_closeEndsRecording, false);
            }
            // Its start has taken its file, and a closed stream's stop is made: the next decision may go on.
            turn = nullptr;
        },
        [this, hold = m_holds.token()] { m_holdWaitsFor = kItsDisk; });
}

void ClientBroadcastStream::decideRecording(const ChannelRecords& records) {
    const StreamServices& services = streamServices();
    IRecordIndex* index = services.recordIndex;
    IRecordingControl* recording = services.recording;
    if (m_recordType == 2) {
        appendOrStartAnew(records);
        return;
    }
    if (!records.stoppedFile.empty()) index->finaliseUnfinished(m_app, m_name, m_playback, records.unfinished);
    if (m_recordType == 1) {
        if (!records.openFile.empty()) recording->startRecording(*this, baseNameOf(records.openFile));
        return;
    }
    const std::string key = m_app + "/" + m_name;
    bool stopped = index->isRecordStopped(key);
    uint64_t startTick = index->getRecordStartTick(key);
    uint64_t stopTick = index->getStopTick(key);
    if (records.openFile.empty()) {
        index->takeAppendFile(m_app, m_name, diskFolder(),
                              [this, stopped, recording, hold = m_holds.token()](const std::string& appendFile) {
                                  std::lock_guard<std::recursive_mutex> owner(m_recordingMutex);
                                  if (m_closed || (appendFile.empty() && !stopped)) return;
                                  recording->startRecording(*this, ServerUtil::timestampedName(m_app, m_name));
                              });
        return;
    }
    if (platform::nowMs() - static_cast<int64_t>(stopTick) >= int64_t(m_timeToApend) * 1000) {
        index->finaliseUnfinished(m_app, m_name, m_playback, records.unfinished);
        recording->startRecording(*this, ServerUtil::timestampedName(m_app, m_name));
    } else {
        m_recordAppend = true;
        m_recordStartTick = startTick;
        recording->startRecording(*this, records.openFile);
    }
}

void ClientBroadcastStream::appendOrStartAnew(const ChannelRecords& records) {
    const StreamServices& services = streamServices();
    IRecordIndex* index = services.recordIndex;
    IRecordingControl* recording = services.recording;
    const std::string key = m_app + "/" + m_name;
    uint64_t startTick = index->getRecordStartTick(key);
    uint64_t stopTick = index->getStopTick(key);
    if (!records.stoppedFile.empty()) index->finaliseUnfinished(m_app, m_name, m_playback, records.unfinished);
    const std::string& open = records.openFile;
    // Measured from the publish, however late the held decision comes: the publication before it ended
    // at its stop tick (RecordingControl notes a held one's end so).
    const int64_t now = recordingBegin().tickMs;
    if (!open.empty() && now - static_cast<int64_t>(stopTick) < int64_t(m_timeToApend) * 1000) {
        m_recordAppend = true;
        m_recordStartTick = startTick;
        recording->startRecording(*this, open);
        return;
    }
    if (!open.empty()) index->finaliseUnfinished(m_app, m_name, m_playback, records.unfinished);
    recording->startRecording(*this, newRecordingName());
}

std::string ClientBroadcastStream::newRecordingName() {
    const int64_t wallMs = recordingBegin().wallMs;
    RecordingTurns* turns = streamServices().recordingTurns;
    if (turns == nullptr) return ServerUtil::timestampedNameAt(m_app, m_name, wallMs);
    return ServerUtil::timestampedNameAt(m_app, m_name, turns->nameSecond(getKey(), wallMs / 1000) * 1000);
}

ClientBroadcastStream::RecordingBegin ClientBroadcastStream::recordingBegin() const {
    const int64_t now = platform::nowMs();
    if (!holdsForRecording()) return {now, platform::wallNowMs(), 0};
    return {m_holdTickMs, m_holdWallMs, now - m_holdTickMs};
}

int64_t ClientBroadcastStream::engineStep() {
    if (m_closed) return -1;
    std::vector<ClientBroadcastStream*> removed;
    std::vector<std::string> removedForwardUrls;
    {
        // Close waits for this: it finds every output it takes either registered or not started.
        std::lock_guard<std::mutex> starting(m_outputStartMutex);
        std::vector<ClientBroadcastStream*> started;
        {
            // Started under the output lock, so that no message reaches an output halfway through its
            // start; registered after it, since the registry's lock comes before it.
            std::lock_guard<std::mutex> lock(m_outputMutex);
            for (ClientBroadcastStream* output : m_outputs) {
                if (!output->isClosed()) continue;
                if (output->start()) started.push_back(output);
            }
            for (const std::string& profile : m_removedOutputs) {
                const std::string name = m_name + "/" + profile;
                auto found = std::find_if(m_outputs.begin(), m_outputs.end(),
                                          [&name](ClientBroadcastStream* output) { return output->m_name == name; });
                if (found == m_outputs.end()) continue;
                removed.push_back(*found);
                m_outputs.erase(found);
            }
            m_removedOutputs.clear();
            removedForwardUrls.swap(m_removedForwardUrls);
        }
        for (ClientBroadcastStream* output : started) {
            ClientBroadcastStreamManager::getInstance().AddClientBroadcastStream(output);
        }
    }
    // No lock of this stream is held while a removed output closes (it takes its own and the registry's).
    for (ClientBroadcastStream* output : removed) {
        ClientBroadcastStreamManager::getInstance().DelClientBroadcastStream(output, false);
    }
    for (const std::string& url : removedForwardUrls) dropPushEngine(url);
    return m_timings.enginePauseMs;
}

void ClientBroadcastStream::dropPushEngine(const std::string& url) {
    std::lock_guard<std::recursive_mutex> book(ConsumerSubscriptions::mutex());
    const std::vector<IConsumer*> engines = m_fanOut.listed(ConsumerKind::kPushEngine);
    for (size_t i = engines.size(); i-- > 0;) {
        if (static_cast<IPushEngine*>(engines[i])->getUrl() != url) continue;
        m_fanOut.leave(engines[i]);
        ConsumerSubscriptions::forget(engines[i]);
        static_cast<IPushEngine*>(engines[i])->stop();
        LazyDeleteObjectManager::getInstance()->add(engines[i]);
        return;
    }
}

int64_t ClientBroadcastStream::recordingMonitorStep() {
    if (m_closed) return -1;
    bool silent = false;
    {
        std::lock_guard<std::recursive_mutex> owner(m_recordingMutex);
        if (m_closed) return -1;  // close has stopped the recording meanwhile
        sayRecordingHoldWait();
        sayRecorderDiskWait();
        silent = recordingMonitorPass();
    }
    // With the recording lock released: closing the connection may close this stream.
    if (silent) closePublisherConnection();
    return m_timings.monitorPauseMs;
}

std::optional<int64_t> ClientBroadcastStream::recordingMonitorOffDisk() {
    // Called while the step's task holds the stream. A recording that begins just after this look is the
    // next pass's, as it would be had the step run a moment earlier.
    if (m_closed) return int64_t{-1};
    if (m_recordingDecisionPending.load() && !m_decisionHanded.exchange(true)) handDecisionToDisk();
    if (m_recordStatus.load() == RecordStatus::kRecording) return std::nullopt;
    // Also while the decision waits for the disk: a publication held for its recording says so within the
    // time a disk is taken as held, not once the disk answers.
    sayRecordingHoldWait();
    return int64_t{m_timings.monitorPauseMs};
}

void ClientBroadcastStream::handDecisionToDisk() {
    auto decide = [this, hold = m_holds.token()] { decidePendingRecording(); };
    if (!DiskWriterPool::calls().runCall(diskFolder(), decide)) decide();
}

void ClientBroadcastStream::decidePendingRecording() {
    std::lock_guard<std::recursive_mutex> owner(m_recordingMutex);
    // Taken already by the recording's stop at close, which decides in its place.
    if (!m_recordingDecisionPending.exchange(false)) return;
    // The publish makes no folder: the channel's own is checked here, before anything goes into it, and
    // made by the recorder's writer, so that a disk that does not answer holds up nothing of the start
    // (the recorder queues what the stream sends meanwhile).
    if (checkDataFolder()) {
        decideRecordingOnStart();
        makeDataFolderAside();
    } else {
        endHoldAndTurn();
    }
}

void ClientBroadcastStream::sayRecorderDiskWait() {
    IFileConsumer* recorder = m_recorder;
    const int64_t since = recorder != nullptr ? recorder->openingWaitsSinceMs() : 0;
    if (since == 0) {
        if (!m_diskWaitSaid.empty() && recorder != nullptr) {
            logInfo("recording of %s: its disk answers, %s is open and what was queued is written", m_key.c_str(),
                    recorder->filePath.c_str());
        }
        m_diskWaitSaid.clear();
        return;
    }
    if (platform::realMonotonicMs() - since < kRecorderDiskWaitMs) return;
    // Once for each thing it waits for: the record index, then the threads or its disk.
    const std::string waitsFor = recorderWaitsFor(*recorder);
    if (waitsFor == m_diskWaitSaid) return;
    m_diskWaitSaid = waitsFor;
    logWarn("recording of %s waits for %s: %s cannot be opened yet in %s; its frames are queued up to %lld bytes, "
            "and written once it answers",
            m_key.c_str(), waitsFor.c_str(), recorder->filePath.c_str(), diskFolder().c_str(),
            static_cast<long long>(recorder->maxQueuedBytes));
}

void ClientBroadcastStream::sayRecordingHoldWait() const {
    const int64_t since = m_fanOut.holdingSinceMs();
    if (since == 0 || platform::realMonotonicMs() - since < kRecorderDiskWaitMs) return;
    const int waitsFor = m_holdWaitsFor;
    if (waitsFor == kNothing || m_holdWaitSaid.exchange(waitsFor) == waitsFor) return;
    const char* what = "the record index (the channel's records are not read yet)";
    if (waitsFor == kItsDisk) what = "its disk";
    if (waitsFor == kEarlierPublication) what = "the channel's earlier publication (its recording begins first)";
    logWarn("recording of %s waits for %s: its recording cannot begin yet in %s; what is published is held up to "
            "%lld bytes, and recorded once it answers",
            m_key.c_str(), what, diskFolder().c_str(), static_cast<long long>(IFileConsumer::kMaxQueuedBytes));
}

std::string ClientBroadcastStream::recorderWaitsFor(const IFileConsumer& recorder) {
    // The file is opened once its record is: an index whose lock file is held elsewhere, or whose own
    // disk does not answer, holds the file back on a healthy disk.
    if (recorder.recordAwaited()) return "the record index (its record is not open yet)";
    const std::vector<std::string> holders = recorder.threadsHeldElsewhere();
    if (holders.empty()) return "its disk";
    std::string named;
    for (const std::string& holder : holders) named += (named.empty() ? "" : ", ") + holder;
    return "disk threads that other file systems hold (" + named + ")";
}

bool ClientBroadcastStream::recordingMonitorPass() {
    // A split under way (its next record being opened) is not asked again, nor is a stop.
    if (m_recordStatus != RecordStatus::kRecording || m_recordOpening) return false;
    const StreamServices& services = streamServices();
    if (services.recordIndex != nullptr) {
        if (const uint64_t recorded = lastRecordedTick()) services.recordIndex->setStopTick(m_key, recorded);
    }
    if (m_recordType == 1) return false;
    IRecordingControl* recording = services.recording;
    if (recording == nullptr) return false;
    const bool markStopped = m_recordType == 0;
    const int64_t now = platform::nowMs();
    const uint64_t startTick = m_recordStartTick;

    const bool intervalArrives =
        m_intervalTime > 0 && startTick != 0 && now - static_cast<int64_t>(startTick) >= int64_t(m_intervalTime) * 60000;
    IFileConsumer* recorder = m_recorder;
    // In 64 bits: 2048 MB and more overflow a 32-bit product.
    const bool sizeArrives = !intervalArrives && m_splitFileSize > 0 && recorder != nullptr &&
                             ServerUtil::getFileSize(recorder->getFileName()) > int64_t(m_splitFileSize) * 1048576;
    if (intervalArrives || sizeArrives) {
        splitRecording(*recording, intervalArrives ? "interval time" : "split file size", markStopped);
    }
    if (m_timeToApend > 0 && services.recordIndex != nullptr) {
        uint64_t stopTick = services.recordIndex->getStopTick(m_key);
        if (stopTick != 0 && now - static_cast<int64_t>(stopTick) > int64_t(m_timeToApend) * 1000) {
            logInfo("stop recording because there is no publish data for time append time");
            recording->stopRecording(*this, false, markStopped);
            return true;
        }
    }
    return false;
}

void ClientBroadcastStream::splitRecording(IRecordingControl& recording, const char* limit, bool markStopped) {
    const std::string current = recordFile();
    recording.splitRecording(*this, ServerUtil::timestampedName(m_app, m_name), markStopped,
                             [this, current, limit](const std::string& refusal) {
                                 if (!refusal.empty()) {
                                     // Said once for each file whose split waits; the next pass tries again.
                                     if (m_splitWaitsFor != current) {
                                         logWarn("recording of %s/%s goes on in %s past its %s: %s; the split is "
                                                 "tried again every second",
                                                 m_app.c_str(), m_name.c_str(), current.c_str(), limit,
                                                 refusal.c_str());
                                         m_splitWaitsFor = current;
                                     }
                                     return;
                                 }
                                 m_splitWaitsFor.clear();
                                 // A stop that overtook the split said so itself.
                                 if (recordFile().empty() || recordFile() == current) return;
                                 logInfo("stop recording because %s arrives, %s/%s", limit, m_app.c_str(),
                                         m_name.c_str());
                                 logInfo("start recording because %s arrives, %s/%s", limit, m_app.c_str(),
                                         m_name.c_str());
                             });
}

std::string ClientBroadcastStream::diskFolder() const { return diskStepName(m_dataFolder); }

std::string ClientBroadcastStream::bufferFolder() const {
    // A stream without a data folder keeps its buffer under the working folder, never at the root.
    return diskFolder() + "/_buff";
}

void ClientBroadcastStream::clearBufferFiles() {
    // Without a data folder the stream owns no buffer folder to clean: the working folder's "_buff" may
    // hold anyone's files (its own buffer files, listed, are removed one by one on close).
    if (m_dataFolder.empty()) return;
    const std::filesystem::path folder = bufferFolder();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".dat") std::filesystem::remove(entry.path(), error);
    }
    std::filesystem::remove(folder, error);
}

int64_t ClientBroadcastStream::spillStep() {
    if (m_closed) return -1;
    const int64_t delayMs = int64_t(m_delaySeconds) * 1000;
    auto batch = std::make_shared<std::deque<std::unique_ptr<BaseMessage>>>();
    FILE* file = nullptr;
    std::string path;
    int64_t bytes = 0;
    {
        std::lock_guard<std::mutex> lock(m_delayMutex);
        if (m_spillFile.error != 0) {
            // The next pass asks again; meanwhile the queue holds what a working spill would.
            spillFailed("cannot create a buffer file in " + bufferFolder(), std::strerror(m_spillFile.error),
                        trimDelayQueue(true));
            m_spillFile.error = 0;
        }
        // The queue's own span, not the stream's last timestamp: that one is set before its message is
        // queued, and a spill between the two would leave the message behind.
        const int64_t span = m_delayQueue.empty() ? 0
                                                  : ServerUtil::diffTimestamps(m_delayQueue.back()->getTimestamp(),
                                                                               m_delayQueue.front()->getTimestamp());
        if (span <= delayMs) return m_timings.delayPollMs;
        if (m_delayFiles->queuedBytes() > 0) {
            // The next buffer file is still being made, or the last one written. The queue waits for it up
            // to twice the delay; once that has taken longer than a disk that works would, the queue keeps
            // only the newest delay, as when files cannot be written at all. The disk's time is the real
            // one, not the stream's clock.
            if (span > 2 * delayMs && platform::realMonotonicMs() - m_delayBatchQueuedMs > kSlowBufferWriteMs) {
                spillFailed("the disk does not keep up with the buffer files in " + bufferFolder(),
                            "a buffer file is still being written", trimDelayQueue(true));
            }
            return m_timings.delayPollMs;
        }
        m_delayBatchQueuedMs = platform::realMonotonicMs();
        if (m_spillFile.file != nullptr) {
            // After a failure the stretch written next starts at a key frame, as the one before the gap did.
            if (m_spillFailing) m_spillDropped += trimDelayQueue(false);
            file = std::exchange(m_spillFile.file, nullptr);
            path = std::move(m_spillFile.path);
            batch->swap(m_delayQueue);
            // Only copies of audio and video messages are queued.
            for (const std::unique_ptr<BaseMessage>& message : *batch) {
                bytes += static_cast<PayloadMessage*>(message.get())->getData()->limit();
            }
        }
    }
    // The file is made first, by the disk writer, and the queue taken only once it is there: while none can
    // be made (or the disk does not answer) the queue stays as a working spill would leave it, and this
    // step, on the stream tasks, touches no file. Refused only once close has closed the writer; a file
    // made already is then closed and removed with the others.
    if (file == nullptr) {
        (void)m_delayFiles->submit([this, hold = m_holds.token()] { makeBufferFile(); }, 1);
        return m_timings.delayPollMs;
    }
    auto write = [this, file, path, batch, hold = m_holds.token()] { writeBufferFile(file, path, *batch); };
    if (!m_delayFiles->submit(write, std::max<int64_t>(bytes, 1))) {
        std::lock_guard<std::mutex> lock(m_delayMutex);
        m_spillFile.file = file;
        m_spillFile.path = path;
    }
    return m_timings.delayPollMs;
}

void ClientBroadcastStream::makeBufferFile() {
    if (!prepareDataFolder()) {
        std::lock_guard<std::mutex> lock(m_delayMutex);
        m_spillFile.error = EACCES;
        return;
    }
    const std::string folder = bufferFolder();
    ServerUtil::createDirectories(folder);
    std::string path = folder + "/" + ServerUtil::newGuidString() + ".dat";
    FILE* file = fopen(path.c_str(), "wbe");
    const int openError = errno;
    std::lock_guard<std::mutex> lock(m_delayMutex);
    if (file == nullptr) {
        m_spillFile.error = openError != 0 ? openError : EIO;
        return;
    }
    m_spillFile.file = file;
    m_spillFile.path = std::move(path);
}

void ClientBroadcastStream::writeBufferFile(FILE* file, const std::string& path,
                                            std::deque<std::unique_ptr<BaseMessage>>& batch) {
    int64_t unwritten = 0;
    int error = 0;
    for (const std::unique_ptr<BaseMessage>& message : batch) {
        bool video = message->kind() == MessageKind::kVideo;
        if (!video && message->kind() != MessageKind::kAudio) continue;
        IoBuffer* payload = static_cast<PayloadMessage*>(message.get())->getData();
        if (unwritten > 0 || !delaybuffer::writeRecord(file, video ? delaybuffer::kVideo : delaybuffer::kAudio,
                                                       message->getTimestamp(), payload->array(), payload->limit())) {
            if (unwritten++ == 0) error = errno;
        }
    }
    if (fclose(file) != 0 && unwritten == 0) {
        error = errno;
        unwritten = 1;  // the last record, at least, did not reach the disk
    }
    {
        std::lock_guard<std::mutex> lock(m_delayMutex);
        if (unwritten > 0) {
            spillFailed("could not write all of " + path, std::strerror(error), unwritten);
        } else if (m_spillFailing) {
            logInfo("delayed live %s: buffer files are written again; %lld messages were dropped meanwhile",
                    m_key.c_str(), static_cast<long long>(m_spillDropped));
            m_spillFailing = false;
        }
    }
    std::lock_guard<std::mutex> lock(m_bufferFileMutex);
    m_bufferFiles.push_back(path);
}

void ClientBroadcastStream::spillFailed(const std::string& what, const std::string& reason, int64_t dropped) {
    if (!m_spillFailing) {
        logWarn("delayed live %s: %s (%s); until buffer files can be written, only the last %d s are kept",
                m_key.c_str(), what.c_str(), reason.c_str(), static_cast<int>(m_delaySeconds));
        m_spillFailing = true;
        m_spillDropped = 0;
    }
    m_spillDropped += dropped;
}

int64_t ClientBroadcastStream::trimDelayQueue(bool toDelay) {
    auto isVideo = [](const BaseMessage& message) { return message.kind() == MessageKind::kVideo; };
    int64_t dropped = 0;
    const int64_t delayMs = int64_t(m_delaySeconds) * 1000;
    while (toDelay && !m_delayQueue.empty() &&
           ServerUtil::diffTimestamps(m_delayQueue.back()->getTimestamp(), m_delayQueue.front()->getTimestamp()) >
               delayMs) {
        m_delayQueue.pop_front();
        ++dropped;
    }
    const bool holdsVideo = std::any_of(m_delayQueue.begin(), m_delayQueue.end(),
                                        [&](const std::unique_ptr<BaseMessage>& message) { return isVideo(*message); });
    while (holdsVideo && !m_delayQueue.empty() &&
           !(isVideo(*m_delayQueue.front()) &&
             static_cast<VideoMessage*>(m_delayQueue.front().get())->getFrameType() == 1)) {
        m_delayQueue.pop_front();
        ++dropped;
    }
    return dropped;
}

int64_t ClientBroadcastStream::replayStep() {
    Replay& replay = m_replay;
    while (!m_closed) {
        if (replay.file == nullptr && !openNextBufferFile()) return m_timings.delayPollMs;
        if (!replay.recordWaits) {
            if (!delaybuffer::readRecord(replay.file, &replay.record)) {
                finishBufferFile();
                continue;
            }
            replay.recordWaits = true;
        }
        // Messages leave at the pace of their timestamps, measured from the first record ever replayed.
        if (!replay.started) {
            replay.started = true;
            replay.wallStart = platform::nowMs();
            replay.firstTimestamp = replay.record.timestamp;
        }
        const int64_t due = ServerUtil::diffTimestamps(replay.record.timestamp, replay.firstTimestamp);
        const int64_t wait = due - (platform::nowMs() - replay.wallStart);
        // Looked at again at least every poll: the stream's clock may be one a test moves.
        if (wait > 0) return std::min<int64_t>(wait, m_timings.delayPollMs);
        replay.recordWaits = false;
        deliverDelayed(replay.record);
    }
    return -1;
}

bool ClientBroadcastStream::openNextBufferFile() {
    for (;;) {
        std::string path;
        {
            std::lock_guard<std::mutex> lock(m_bufferFileMutex);
            if (m_bufferFiles.empty()) return false;
            path = m_bufferFiles.front();
            m_bufferFiles.pop_front();
        }
        m_replay.file = fopen(path.c_str(), "rbe");
        if (m_replay.file != nullptr) {
            m_replay.path = path;
            return true;
        }
        std::remove(path.c_str());
    }
}

void ClientBroadcastStream::finishBufferFile() {
    if (m_replay.file == nullptr) return;
    fclose(m_replay.file);
    m_replay.file = nullptr;
    m_replay.recordWaits = false;
    std::remove(m_replay.path.c_str());
    m_replay.path.clear();
}

void ClientBroadcastStream::deliverDelayed(const delaybuffer::Record& record) {
    const int length = static_cast<int>(record.payload.size());
    BaseMessage* body = record.type == delaybuffer::kVideo
                            ? static_cast<BaseMessage*>(new VideoMessage(record.payload.data(), length))
                            : static_cast<BaseMessage*>(new AudioMessage(record.payload.data(), length));
    body->setTimestamp(record.timestamp);
    auto envelope = std::make_shared<RTMPMessage>();
    envelope->setBody(body);
    // Not cached, but counted by a recording's hold.
    StreamFanOut::Caching caching;
    caching.video = record.type == delaybuffer::kVideo;
    caching.keyFrame = caching.video && length > 0 && (record.payload[0] >> 4) == 1;
    caching.payloadBytes = length;
    // Delayed live goes to the players and recorders; the push engines re-publish the live input only.
    dropFailedConsumers(m_fanOut.deliver(envelope, m_liveId, caching, false));
}
