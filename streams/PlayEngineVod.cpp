// The VOD path of the play engine: a file read through a MessageInput and sent at playback speed by
// steps of the shared pacing pool that run on the disk threads, with pause, resume and seek.
#include "streams/PlayEngine.h"

#include "common/ClosedOnDisk.h"
#include "common/Log.h"
#include "common/ServerUtil.h"
#include "media/MediaMessages.h"
#include "media/PlayItem.h"
#include "media/RTMPMessage.h"
#include "media/Stream.h"
#include "netlib/IoBuffer.h"
#include "netlib/NioSocketAcceptor.h"
#include "platform/Clock.h"
#include "streams/FrameQueue.h"
#include "streams/IPlayConnection.h"
#include "streams/MessageInput.h"
#include "streams/PlayServices.h"

#include <exception>
#include <memory>
#include <vector>

namespace {

// A message is released once its media time is at most this far ahead of the time since pacing began
// (the pacing anchor already holds the first 1000 ms).
constexpr int64_t kLeadMs = 1000;
// A sender that has to wait runs again this much later than the next message needs, so that one step
// sends half a second of media instead of one message: the client's lead then stays between 1.5 and
// 2 seconds, and a player costs two steps a second rather than one per frame. Each step costs a hand-off
// to a disk thread and a wake-up of the player's loop, which were most of a player's cost at four steps.
constexpr int64_t kWakeUpBatchMs = 500;

// At most this many messages stand before a file's first coded frame (metadata, configurations).
constexpr size_t kMaxHeadMessages = 8;

// A message that a player needs before it can decode what follows: metadata, the AVC sequence header,
// the AAC configuration.
bool isHeadMessage(RTMPMessage& envelope) {
    BaseMessage* body = envelope.getBody();
    if (body == nullptr) return false;
    if (body->kind() == MessageKind::kNotify) return true;
    const bool video = body->kind() == MessageKind::kVideo;
    if (!video && body->kind() != MessageKind::kAudio) return false;
    const IoBuffer* payload = static_cast<PayloadMessage&>(*body).getData();
    return payload != nullptr &&
           QueuedFrame::isConfiguration(video, payload->array(), static_cast<size_t>(payload->limit()));
}

VideoMessage* videoOf(RTMPMessage& envelope) {
    BaseMessage* body = envelope.getBody();
    if (body == nullptr || body->kind() != MessageKind::kVideo) return nullptr;
    return static_cast<VideoMessage*>(body);
}

}  // namespace

std::shared_ptr<PlayEngine::VodRead> PlayEngine::newFileRead(const PlayItem& item,
                                                              std::shared_ptr<ClientFiles> client) {
    auto read = std::make_unique<VodRead>();
    read->item = item;
    read->item.client = std::move(client);
    read->sources = playServices().vodSources;
    // Its reader is made, and its file opened, by its first read on the disk.
    return closedOnDisk(item.path, std::move(read), +[](const VodRead& opened) { return opened.reader != nullptr; });
}

bool PlayEngine::playVod(const std::string& app, PlayItem* item) {
    m_userId = m_connection->getClientId();
    PlayVodApplication application;
    IPlayVodApplications* applications = playServices().vodApplications;
    if (applications == nullptr || !applications->findApplication(app, &application)) return false;
    m_live = false;
    m_playName = item->name;
    std::shared_ptr<VodRead> read = newFileRead(*item, clientFiles());
    {
        std::lock_guard<std::mutex> control(m_senderControlMutex);
        m_vodRead = std::move(read);
    }
    m_vodStartMs = item->start > 0 ? item->start : 0;
    if (application.enableAdv) return startAdvert(app, item->name, false);
    startVod();
    logDebug("Exit PlayEngine.Play");
    return true;
}

void PlayEngine::startVod() {
    m_firstTimestamp = -1;
    m_paceTimestamp = -1;
    m_paceTick = -1;
    m_waitForKeyFrame = m_vodStartMs > 0;
    announcePlay(m_playName);
    SenderJob job;
    job.dropHeld = true;
    job.newReader = true;
    if (m_vodStartMs > 0) {
        job.seekTo = m_vodStartMs;
        job.withHead = true;
    }
    startSender(job);
}

int64_t PlayEngine::getSendDelay(const BaseMessage& message) const {
    if (m_paceTimestamp < 0) return 0;
    const int64_t elapsed = platform::nowMs() - m_paceTick;
    const int64_t ahead = static_cast<int64_t>(message.getTimestamp()) - m_paceTimestamp;
    return elapsed + kLeadMs < ahead ? ahead - elapsed - kLeadMs : 0;
}

bool PlayEngine::isSending() {
    std::lock_guard<std::mutex> lock(m_senderMutex);
    return m_senderAlive;
}

void PlayEngine::startSender(SenderJob job) {
    std::lock_guard<std::mutex> control(m_senderControlMutex);
    if (m_closed || (!m_vodRead && !job.timeShift)) return;
    logDebug("Enter PlayEngine.StartPullAndPushThread");
    // The run before, ended by itself (at the end of its file) or not, never sends again; a read of it that
    // still waits in its disk's line is withdrawn from there, so that a stream keeps one such read.
    PacedTaskPool::shared().stop(m_senderTask);
    uint64_t run = 0;
    {
        std::lock_guard<std::mutex> lock(m_senderMutex);
        run = ++m_senderRuns;
        m_senderRun = run;
        m_senderAlive = true;
    }
    // The file the steps open, read and seek, which names them on the disk threads.
    std::string file;
    PacedTaskPool::Step step;
    PacedTaskPool::GiveUp giveUp;
    if (job.timeShift) {
        file = timeShiftFile();
        step = timeShiftReader(run, job, file);
        giveUp.firstStep = "a time-shift play's first read, which opens the hour's file and finds its key frame";
    } else {
        // A file is paced on the shared pool, its steps on the disk threads: a step reads and queues what
        // has become due and asks to run again when the next message will be.
        file = m_vodRead->item.path;
        auto first = std::make_shared<bool>(true);
        step = [this, hold = Hold(*this), run, job, read = m_vodRead, first, name = m_playName]() -> int64_t {
            const bool starting = *first;
            *first = false;
            try {
                return vodStep(run, *read, job, starting);
            } catch (const std::exception& error) {
                logWarn("PullAndPush of %s: %s", name.c_str(), error.what());
            }
            return endSenderStep(run);
        };
        // The first read opens the file, which is where a disk that stops answering holds a play: an MP4 file
        // without its frame index (an FLV file without its key-frame index) has it built and written then.
        giveUp.firstStep = ServerUtil::endsWithIgnoringCase(file, ".mp4")
                               ? "a play's first read, which builds the file's frame index when it has none"
                               : "a play's first read, which builds the file's key-frame index when it has none";
    }
    // A player of a file whose disk does not answer is told so rather than left waiting for it.
    giveUp.gaveUp = [this, hold = Hold(*this), run, name = m_playName] { vodGivenUp(run, name); };
    // A play runs on its own: nothing of the run before reads its reader, and a read of another file that
    // its disk holds must not hold it up. A seek or a resume goes on with the reader of the run before, whose
    // step may still be reading: it runs after that run, and one that waits for that step longer than the
    // give-up time is given up (gaveUp) as its own step would be.
    const PacedTaskPool::TaskRef after = job.newReader ? nullptr : m_senderTask;
    m_senderTask = PacedTaskPool::shared().scheduleAfterOnDisk(after, file, std::move(step), 0, std::move(giveUp));
    logDebug("Exit PlayEngine.StartPullAndPushThread");
}

void PlayEngine::stopSender() {
    std::lock_guard<std::mutex> control(m_senderControlMutex);
    {
        std::lock_guard<std::mutex> lock(m_senderMutex);
        if (m_senderRun == 0) return;
        logDebug("Enter PlayEngine.StopPullAndPushThread");
        // Waits only for a message being sent: nothing of the file goes out after this.
        m_senderRun = 0;
        m_senderAlive = false;
    }
    // Does not wait for a step in progress (a slow read): it finds its run stopped and drops what it read.
    PacedTaskPool::shared().stop(m_senderTask);
    logDebug("Exit PlayEngine.StopPullAndPushThread");
}

int64_t PlayEngine::vodStep(uint64_t run, VodRead& read, const SenderJob& job, bool starting) {
    if (starting && job.dropHeld) read.held.reset();
    if (starting && job.seekTo >= 0) {
        if (job.previewOnly) {
            showKeyFrameAt(run, read, job.seekTo);
            return endSenderStep(run);
        }
        std::vector<std::unique_ptr<RTMPMessage>> head;
        if (job.withHead) head = readFileHead(read);
        const int reached = read.input().seek(job.seekTo);
        std::lock_guard<std::mutex> lock(m_senderMutex);
        if (m_senderRun != run) return -1;
        // At the time reached, which also anchors the pacing.
        for (const std::unique_ptr<RTMPMessage>& message : head) {
            message->getBody()->setTimestamp(reached);
            sendMessage(message.get());
        }
    }
    // What one step queues leaves together: the acceptor merges writes from threads other than the
    // session's own worker.
    const int64_t delay = sendDueMessages(run, read);
    if (delay > 0) return delay + kWakeUpBatchMs;
    return delay < 0 ? -1 : endSenderStep(run);
}

void PlayEngine::vodGivenUp(uint64_t run, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_senderMutex);
    if (m_senderRun != run) return;
    // The step that still waits for the disk finds its run ended and sends nothing when it returns; the
    // disk threads logged the give-up, once for the file system.
    m_senderRun = 0;
    m_senderAlive = false;
    sendStreamNotFound(name);
}

int64_t PlayEngine::endSenderStep(uint64_t run) {
    std::lock_guard<std::mutex> lock(m_senderMutex);
    if (m_senderRun == run) m_senderAlive = false;
    return -1;
}

int64_t PlayEngine::sendDueMessages(uint64_t run, VodRead& read) {
    for (;;) {
        std::unique_ptr<RTMPMessage> message = std::move(read.held);
        if (!message) message.reset(read.input().pullMessage());
        std::lock_guard<std::mutex> lock(m_senderMutex);
        if (m_senderRun != run) {
            // Kept for a run that resumes the file (a later one after a seek drops it).
            read.held = std::move(message);
            return -1;
        }
        if (!message) {
            sendStreamEOF();
            sendPlayStop(m_playName);
            return 0;
        }
        const int64_t delay = getSendDelay(*message->getBody());
        if (delay > 0) {
            // Held, not read again: it goes out first once it is due (also after a pause).
            read.held = std::move(message);
            return delay;
        }
        if (VideoMessage* video = videoOf(*message)) {
            if (m_waitForKeyFrame && video->getFrameType() != 1) continue;
            m_waitForKeyFrame = false;
        }
        touchUser();  // a player of a file stays active in the statistics as a live player does
        sendMessage(message.get());
    }
}

std::vector<std::unique_ptr<RTMPMessage>> PlayEngine::readFileHead(VodRead& read) {
    std::vector<std::unique_ptr<RTMPMessage>> head;
    while (head.size() < kMaxHeadMessages) {
        std::unique_ptr<RTMPMessage> message(read.input().pullMessage());
        if (!message || !isHeadMessage(*message)) break;
        head.push_back(std::move(message));
    }
    return head;
}

void PlayEngine::showKeyFrameAt(uint64_t run, VodRead& read, int milliseconds) {
    const int reached = read.input().seek(milliseconds);
    logDebug("Begin to push message");
    std::unique_ptr<RTMPMessage> message(read.input().pullMessage());
    VideoMessage* video = message ? videoOf(*message) : nullptr;
    if (video == nullptr || video->getFrameType() != 1) return;
    video->setTimestamp(reached);
    std::lock_guard<std::mutex> lock(m_senderMutex);
    if (m_senderRun == run) pushToOutput(message.get());
}

void PlayEngine::seekVod(int milliseconds) {
    logDebug("Enter VOD");
    stopSender();
    m_firstTimestamp = -1;
    logDebug("Send Rest message to client");
    sendStreamEOF();
    sendStreamBegin();
    sendSeekNotify(m_playName);
    sendPlayStart(m_playName);
    logDebug("Finish Send Rest message to client");
    m_paceTick = -1;
    m_paceTimestamp = -1;
    m_waitForKeyFrame = true;
    SenderJob job;
    job.seekTo = milliseconds < 0 ? 0 : milliseconds;
    job.previewOnly = m_paused;
    job.dropHeld = true;
    logDebug(m_paused ? "Is Paused" : "Is NOT Paused");
    startSender(job);
    logDebug("Exit PlayEngine.Seek");
}

void PlayEngine::pauseVod() {
    stopSender();
    m_paused = true;
    if (m_connection == nullptr) return;
    sendStreamEOF();
    sendPauseNotify(m_playName);
}

void PlayEngine::resumeVod() {
    sendStreamBegin();
    sendUnpauseNotify(m_playName);
    m_paceTick = -1;
    m_paceTimestamp = -1;
    m_paused = false;
    startSender(SenderJob{});
}
