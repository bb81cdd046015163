// The VOD path of the play engine: a file read through a MessageInput and sent at playback speed by
// steps on the shared pacing pool, with pause, resume and seek.
#include "streams/PlayEngine.h"

#include "common/Log.h"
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

#include <cstring>
#include <exception>
#include <memory>
#include <vector>

namespace {

// A message is released once its media time is at most this far ahead of the time since pacing began
// (the pacing anchor already holds the first 1000 ms).
constexpr int64_t kLeadMs = 1000;
// A sender that has to wait runs again this much later than the next message needs, so that one step
// sends a quarter of a second of media instead of one message: the client's lead then stays between
// 1.75 and 2 seconds, and a player costs four steps a second rather than one per frame.
constexpr int64_t kWakeUpBatchMs = 250;

// At most this many messages stand before a file's first coded frame (metadata, configurations).
constexpr size_t kMaxHeadMessages = 8;

// A message that a player needs before it can decode what follows: metadata, the AVC sequence header,
// the AAC configuration.
bool isHeadMessage(RTMPMessage& envelope) {
    BaseMessage* body = envelope.getBody();
    if (body == nullptr) return false;
    if (std::strcmp(body->getClassName(), "NotifyMessage") == 0) return true;
    const bool video = std::strcmp(body->getClassName(), "VideoMessage") == 0;
    if (!video && std::strcmp(body->getClassName(), "AudioMessage") != 0) return false;
    const IoBuffer* payload = static_cast<PayloadMessage&>(*body).getData();
    return payload != nullptr &&
           QueuedFrame::isConfiguration(video, payload->array(), static_cast<size_t>(payload->limit()));
}

VideoMessage* videoOf(RTMPMessage& envelope) {
    BaseMessage* body = envelope.getBody();
    if (body == nullptr || std::strcmp(body->getClassName(), "VideoMessage") != 0) return nullptr;
    return static_cast<VideoMessage*>(body);
}

}  // namespace

bool PlayEngine::playVod(const std::string& app, PlayItem* item) {
    m_userId = m_connection->getClientId();
    PlayVodApplication application;
    IPlayVodApplications* applications = playServices().vodApplications;
    if (applications == nullptr || !applications->findApplication(app, &application)) return false;
    m_live = false;
    m_playName = item->name;
    m_input = std::make_unique<MessageInput>(item, playServices().vodSources);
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
    m_heldMessage.reset();
    m_waitForKeyFrame = m_vodStartMs > 0;
    announcePlay(m_playName);
    SenderJob job;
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
    if (m_closed || (!m_input && !job.timeShift)) return;
    logDebug("Enter PlayEngine.StartPullAndPushThread");
    // A sender that ended by itself (at the end of its file): nothing waits for it.
    PacedTaskPool::shared().cancel(m_senderTask);
    m_senderTask.reset();
    {
        std::lock_guard<std::mutex> lock(m_senderMutex);
        m_senderRunning = true;
        m_senderAlive = true;
    }
    if (job.timeShift) {
        m_senderTask = scheduleTimeShiftReader();
    } else {
        // A file is paced on the shared pool: a step reads and queues what has become due and asks to
        // run again when the next message will be.
        auto first = std::make_shared<bool>(true);
        m_senderTask = PacedTaskPool::shared().schedule([this, job, first]() -> int64_t {
            const bool starting = *first;
            *first = false;
            try {
                return vodStep(job, starting);
            } catch (const std::exception& error) {
                logWarn("PullAndPush of %s: %s", m_playName.c_str(), error.what());
            }
            return endSenderStep();
        });
    }
    logDebug("Exit PlayEngine.StartPullAndPushThread");
}

void PlayEngine::stopSender() {
    std::lock_guard<std::mutex> control(m_senderControlMutex);
    if (!m_senderTask) return;
    logDebug("Enter PlayEngine.StopPullAndPushThread");
    {
        std::lock_guard<std::mutex> lock(m_senderMutex);
        m_senderRunning = false;
    }
    // Returns once a step in progress has finished: nothing of the file goes out after this.
    PacedTaskPool::shared().cancel(m_senderTask);
    m_senderTask.reset();
    {
        std::lock_guard<std::mutex> lock(m_senderMutex);
        m_senderAlive = false;
    }
    logDebug("Exit PlayEngine.StopPullAndPushThread");
}

int64_t PlayEngine::vodStep(const SenderJob& job, bool starting) {
    if (starting && job.seekTo >= 0) {
        if (job.previewOnly) {
            showKeyFrameAt(job.seekTo);
            return endSenderStep();
        }
        std::vector<std::unique_ptr<RTMPMessage>> head;
        if (job.withHead) head = readFileHead();
        const int reached = m_input->seek(job.seekTo);
        // At the time reached, which also anchors the pacing.
        for (const std::unique_ptr<RTMPMessage>& message : head) {
            message->getBody()->setTimestamp(reached);
            sendMessage(message.get());
        }
    }
    // What one step queues leaves together: the acceptor merges writes from threads other than the
    // session's own worker.
    bool endOfFile = false;
    const int64_t delay = sendDueMessages(&endOfFile);
    if (delay > 0) return delay + kWakeUpBatchMs;
    if (endOfFile) {
        sendStreamEOF();
        sendPlayStop(m_playName);
    }
    return endSenderStep();
}

int64_t PlayEngine::endSenderStep() {
    std::lock_guard<std::mutex> lock(m_senderMutex);
    m_senderAlive = false;
    return -1;
}

int64_t PlayEngine::sendDueMessages(bool* endOfFile) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_senderMutex);
            if (!m_senderRunning) return 0;
        }
        std::unique_ptr<RTMPMessage> message = std::move(m_heldMessage);
        if (!message) message.reset(m_input->pullMessage());
        if (!message) {
            *endOfFile = true;
            return 0;
        }
        const int64_t delay = getSendDelay(*message->getBody());
        if (delay > 0) {
            // Held, not read again: it goes out first once it is due (also after a pause).
            m_heldMessage = std::move(message);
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

std::vector<std::unique_ptr<RTMPMessage>> PlayEngine::readFileHead() {
    std::vector<std::unique_ptr<RTMPMessage>> head;
    while (head.size() < kMaxHeadMessages) {
        std::unique_ptr<RTMPMessage> message(m_input->pullMessage());
        if (!message || !isHeadMessage(*message)) break;
        head.push_back(std::move(message));
    }
    return head;
}

void PlayEngine::showKeyFrameAt(int milliseconds) {
    const int reached = m_input->seek(milliseconds);
    logDebug("Begin to push message");
    std::unique_ptr<RTMPMessage> message(m_input->pullMessage());
    VideoMessage* video = message ? videoOf(*message) : nullptr;
    if (video == nullptr || video->getFrameType() != 1) return;
    video->setTimestamp(reached);
    pushToOutput(message.get());
}

void PlayEngine::seekVod(int milliseconds) {
    logDebug("Enter VOD");
    stopSender();
    m_firstTimestamp = -1;
    m_heldMessage.reset();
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
