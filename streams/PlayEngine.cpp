#include "streams/PlayEngine.h"

#include "common/Log.h"
#include "media/ControlMessages.h"
#include "media/IAudioStreamCodec.h"
#include "media/IVideoStreamCodec.h"
#include "media/MediaMessages.h"
#include "media/PlayItem.h"
#include "media/RTMPMessage.h"
#include "media/Status.h"
#include "media/StatusMessage.h"
#include "media/Stream.h"
#include "media/StreamCodecInfo.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "platform/Clock.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/ConnectionConsumer.h"
#include "streams/IPlayConnection.h"
#include "streams/IRtmpConnection.h"
#include "streams/MessageInput.h"
#include "streams/MessageOutput.h"
#include "streams/PlayServices.h"
#include "streams/StreamCreationGate.h"

#include <cstring>
#include <exception>

namespace {

constexpr int kLiveAttempts = 3;
constexpr int64_t kHourMs = 3600000;
constexpr int64_t kTouchPeriodMs = 60000;

bool isVideo(const BaseMessage* message) { return std::strcmp(message->getClassName(), "VideoMessage") == 0; }

// Milliseconds from the start of the current clock hour (local time).
int64_t positionInHour() {
    std::tm now = platform::localNow();
    return static_cast<int64_t>(now.tm_min) * 60000 + static_cast<int64_t>(now.tm_sec) * 1000;
}

int identity(const void* object) { return static_cast<int>(reinterpret_cast<uintptr_t>(object)); }

}  // namespace

PlayEngine::PlayEngine(Stream& stream, IPlayConnection* connection) : m_stream(stream), m_connection(connection) {
    logDebug("PlayEngine is %x and Stream is %x", identity(this), identity(&stream));
}

PlayEngine::~PlayEngine() { Close(); }

PlayEngineHolder::~PlayEngineHolder() {
    m_engine->Close();
    LazyDeleteObjectManager::getInstance()->add(m_engine);
}

void PlayEngine::start() {
    if (m_output || m_connection == nullptr) return;
    IRtmpConnection* rtmp = m_connection->getRtmpConnection();
    if (rtmp == nullptr) return;
    int data = 0, video = 0, audio = 0;
    if (!rtmp->getOutputChannelIds(m_stream.getStreamId(), &data, &video, &audio)) return;
    m_output.reset(new MessageOutput(new ConnectionConsumer(rtmp, video, audio, data)));
}

bool PlayEngine::Play() {
    logDebug("Enter PlayEngine.Play");
    PlayItem* item = m_stream.getPlayItem();
    if (item == nullptr || m_connection == nullptr || m_closed) return false;
    // A play on an engine that already plays (a player switching channels or files) leaves the stream
    // it was on first, and a wait for another stream and the sending of a file end.
    stopSender();
    stopWaitThread();
    leaveStream();
    m_paused = false;
    const std::string app = m_connection->getAppName();
    const std::string name = item->name;
    if (item->type == PlayItem::kVodFile) return playVod(app, item);
    m_live = true;
    m_frameDropper.resetToState(3);
    m_userId = m_connection->getClientId();
    bool played = playServices().folderType ? playFolderStream(app, name) : playLive(app, name);
    logDebug("Exit PlayEngine.Play");
    return played;
}

bool PlayEngine::playFolderStream(const std::string& app, const std::string& name) {
    ClientBroadcastStream* stream = playRegistry().findStream(app, name);
    if (stream == nullptr) {
        logError("can't find the boadcast stream:%s %s", app.c_str(), name.c_str());
        return false;
    }
    joinStream(stream, name);
    return true;
}

bool PlayEngine::playLive(const std::string& app, const std::string& name) {
    IPlayChannels* channels = playServices().channels;
    PlayChannel channel;
    if (channels == nullptr || !channels->findChannel(app, name, &channel)) return false;
    for (int attempt = 0; attempt < kLiveAttempts; ++attempt) {
        ClientBroadcastStream* stream = playRegistry().findStream(app, name);
        if (stream != nullptr && (stream->m_liveProperty == 1 || stream->m_liveProperty == 2)) {
            sendStreamNotFound(name);
            logError("the live is not allowed to be played");
            return false;
        }
        if (stream != nullptr && !stream->hasData()) {
            logDebug("Start WaitPullStream Thread");
            startWaitThread(app, name);
            return true;
        }
        if (stream != nullptr) {
            joinStream(stream, name);
            return true;
        }
        if (!channels->findChannel(app, name, &channel)) {
            sendStreamNotFound(name);
            logError("can't find the boadcast stream:%s %s", app.c_str(), name.c_str());
            return false;
        }
        if (!createOnDemand(app, name, channel)) {
            sendStreamNotFound(name);
            logError("the live still has no publish data");
            return false;
        }
    }
    return false;
}

bool PlayEngine::createOnDemand(const std::string& app, const std::string& name, const PlayChannel& channel) {
    const std::string key = app + "/" + name;
    ClientBroadcastStreamManager& registry = playRegistry();
    StreamCreationGate& gate = StreamCreationGate::getInstance();
    if (!gate.begin(key, [&] { return registry.findStream(app, name) != nullptr; })) {
        return true;  // another player made it meanwhile; the next attempt finds it
    }
    ClientBroadcastStream* created = nullptr;
    try {
        IOnDemandStreams* onDemand = playServices().onDemand;
        if (onDemand != nullptr) created = onDemand->create(app, name, channel);
    } catch (const std::exception& error) {
        logWarn("PlayEngine: creating %s failed: %s", key.c_str(), error.what());
    }
    gate.finish(key);
    return created != nullptr;
}

void PlayEngine::joinStream(ClientBroadcastStream* stream, const std::string& name) {
    m_playName = name;
    announcePlay(name);
    sendStreamHeaders(stream);
    subscribeTo(stream);
}

void PlayEngine::subscribeTo(ClientBroadcastStream* stream) {
    std::lock_guard<std::mutex> lock(m_subscriptionMutex);
    if (m_closed) return;
    stream->subscribe(this);
}

void PlayEngine::leaveStream() { ClientBroadcastStream::leaveAnyStream(this); }

void PlayEngine::sendStreamHeaders(ClientBroadcastStream* stream) {
    m_firstTimestamp = -1;
    {
        std::lock_guard<std::mutex> lock(m_playedMutex);
        m_playedKey = stream->getKey();
    }
    const int timestamp = static_cast<int>(m_timelineOffset);
    auto sendHeader = [&](BaseMessage* body) {
        body->setTimestamp(timestamp);
        RTMPMessage envelope;
        envelope.setBody(body);
        pushToOutput(&envelope);
    };
    if (NotifyMessage* metaData = stream->copyMetaData()) {
        logDebug("send the meta data");
        sendHeader(metaData);
    }
    StreamCodecInfo* codecs = stream->m_codecInfo.get();
    if (codecs == nullptr) return;
    if (IVideoStreamCodec* video = codecs->getVideoCodec()) {
        std::unique_ptr<IoBuffer> configuration(video->getDecoderConfiguration());
        if (configuration) {
            logDebug("send the decode configuration data ");
            sendHeader(new VideoMessage(configuration.get()));
        }
    }
    if (IAudioStreamCodec* audio = codecs->getAudioCodec()) {
        std::unique_ptr<IoBuffer> configuration(audio->getDecoderConfiguration());
        if (configuration) {
            logDebug("send audio decoder configuration");
            sendHeader(new AudioMessage(configuration.get()));
        }
    }
}

void PlayEngine::pushMessage(RTMPMessage* message, int liveId) {
    if (message == nullptr || m_closed) return;
    IConsumer::pushMessage(message, liveId);
    IoSession* session = m_connection ? m_connection->getSession() : nullptr;
    const uint64_t lag = session ? session->getSendLagMs() : 0;
    if (lag > kMaxSendLagMs) m_skippingVideo = true;
    touchUser();
    BaseMessage* body = message->getBody();
    if (body == nullptr) return;
    if (isVideo(body)) {
        if (m_skippingVideo && lag <= kMaxSendLagMs && static_cast<VideoMessage*>(body)->getFrameType() == 1) {
            m_skippingVideo = false;
            logInfo("Will not ignore videos ");
        }
        if (m_skippingVideo) {
            logInfo("ignoring videos ...");
            return;
        }
        // A player starts, and starts again after a seek, at a key frame.
        if (!m_frameDropper.canSendPacket(message, 0)) return;
    }
    sendMessage(message);
}

void PlayEngine::sendMessage(RTMPMessage* envelope) {
    BaseMessage* body = envelope->getBody();
    if (body == nullptr) return;
    int32_t t = body->getTimestamp();
    if (!m_live) {
        // A file keeps its own times; they also anchor its pacing.
        if (m_paceTimestamp < 0) {
            m_paceTick = platform::nowMs();
            m_paceTimestamp = static_cast<int64_t>(t) + 1000;
        }
    } else if (m_firstTimestamp >= 0) {
        t = static_cast<int32_t>(static_cast<uint32_t>(t) - static_cast<uint32_t>(m_firstTimestamp) +
                                 static_cast<uint32_t>(m_timelineOffset));
    } else {
        m_firstTimestamp = t;
        t = static_cast<int32_t>(m_timelineOffset);
    }
    if (m_timelineOffset != 0) {
        int64_t inHour = static_cast<int64_t>(static_cast<uint32_t>(t)) - m_hourWrap;
        if (inHour > kHourMs) {
            sendStreamBegin();
            sendPlayReset(m_playName);
            sendPlayStart(m_playName);
            inHour -= kHourMs;
            m_hourWrap += kHourMs;
        }
        t = static_cast<int32_t>(inHour);
    }
    // The stream shares the message among its consumers: the payload position and the time are put
    // back once this client's copy has been queued.
    const int original = body->getTimestamp();
    IoBuffer* payload = nullptr;
    if (auto* data = dynamic_cast<IStreamData*>(body)) payload = data->getData();
    const int position = payload ? payload->position() : 0;
    body->setTimestamp(t);
    pushToOutput(envelope);
    if (payload) payload->setPosition(position);
    body->setTimestamp(original);
}

void PlayEngine::pushToOutput(BaseMessage* message) {
    if (m_output) m_output->pushMessage(message);
}

void PlayEngine::sendStatus(Status* status) {
    StatusMessage message(status);
    pushToOutput(&message);
}

void PlayEngine::sendControl(int eventType) {
    PingMessage* ping = new PingMessage();
    ping->setEventType(static_cast<uint16_t>(eventType));
    ping->setValue1(m_stream.getStreamId());
    RTMPMessage envelope;
    envelope.setBody(ping);
    pushToOutput(&envelope);
}

void PlayEngine::sendStreamBegin() {
    sendControl(4);  // StreamIsRecorded
    sendControl(0);  // StreamBegin
}

void PlayEngine::sendStreamEOF() { sendControl(1); }

namespace {

Status* newStatus(const char* code, const char* level, const std::string& description, int streamId,
                  const std::string& name) {
    Status* status = new Status(code);
    status->setLevel(level);
    if (!description.empty()) status->setDescription(description);
    status->setClientid(streamId);
    status->setDetails(name);
    return status;
}

}  // namespace

void PlayEngine::sendPlayReset(const std::string& name) {
    sendStatus(newStatus("NetStream.Play.Reset", "status", "Playing and resetting " + name + ".",
                         m_stream.getStreamId(), name));
}

void PlayEngine::sendPlayStart(const std::string& name) {
    sendStatus(newStatus("NetStream.Play.Start", "status", "Started playing " + name + ".", m_stream.getStreamId(),
                         name));
}

void PlayEngine::sendSeekNotify(const std::string& name) {
    sendStatus(newStatus("NetStream.Seek.Notify", "status", "Seeking " + name + ".", m_stream.getStreamId(), name));
}

void PlayEngine::sendPauseNotify(const std::string& name) {
    sendStatus(newStatus("NetStream.Pause.Notify", "status", "", m_stream.getStreamId(), name));
}

void PlayEngine::sendUnpauseNotify(const std::string& name) {
    sendStatus(newStatus("NetStream.Unpause.Notify", "status", "", m_stream.getStreamId(), name));
}

void PlayEngine::sendPlayStop(const std::string& name) {
    sendStatus(newStatus("NetStream.Play.Stop", "status", "Stopped playing " + name + ".", m_stream.getStreamId(),
                         name));
}

void PlayEngine::sendStreamNotFound(const std::string& name) {
    sendStatus(newStatus("NetStream.Play.StreamNotFound", "error", "", m_stream.getStreamId(), name));
}

void PlayEngine::announcePlay(const std::string& name) {
    sendStreamBegin();
    sendPlayReset(name);
    sendPlayStart(name);
}

void PlayEngine::Pause() {
    logDebug("Enter PlayEngine.Pause");
    // Of live streams only a time-shift channel can be paused; its reader comes with the time-shift
    // files. A plain live stream goes on.
    if (!m_live) pauseVod();
    logDebug("Exit PlayEngine.Pause");
}

void PlayEngine::Resume(int milliseconds) {
    logDebug("Enter PlayEngine.Resume %d", milliseconds);
    if (!m_paused) return;
    if (!m_live) {
        resumeVod();
    } else {
        Seek(milliseconds);
        m_paused = false;
    }
    logDebug("Exit PlayEngine.Resume");
}

void PlayEngine::Seek(int milliseconds) {
    if (!m_live) {
        seekVod(milliseconds);
        return;
    }
    logDebug("Enter PlayEngine.Seek %d, %x", milliseconds, identity(this));
    stopWaitThread();
    std::string key;
    {
        std::lock_guard<std::mutex> lock(m_playedMutex);
        key = m_playedKey;
    }
    // The engine leaves before its timeline changes; it returns to the channel's live stream of now,
    // which is another object when the channel was published again meanwhile.
    leaveStream();
    ClientBroadcastStream* stream = key.empty() ? nullptr : playRegistry().findStreamByPath(key);
    if (stream == nullptr) {
        logDebug("broadStream is 0");
        return;
    }
    logDebug("app %s live %s", stream->getApp().c_str(), stream->getName().c_str());
    // A seek back needs the channel's time-shift files; without them every seek returns to the live edge.
    logDebug("seek time is after the current time, so be live");
    returnToLive(stream, positionInHour());
    logDebug("Exit PlayEngine.Seek 1");
}

void PlayEngine::returnToLive(ClientBroadcastStream* stream, int64_t position) {
    m_firstTimestamp = -1;
    m_timelineOffset = position;
    m_hourWrap = 0;
    m_frameDropper.resetToState(3);
    sendStreamEOF();
    sendStreamBegin();
    sendSeekNotify(m_playName);
    sendPlayStart(m_playName);
    subscribeTo(stream);
}

void PlayEngine::Close() {
    {
        std::lock_guard<std::mutex> lock(m_subscriptionMutex);
        if (m_closed.exchange(true)) return;
    }
    logDebug("Enter PlayEngine.Close %x", identity(this));
    Stop();
    logDebug("Exit PlayEngine.Close");
}

void PlayEngine::Stop() {
    stopSender();
    stopWaitThread();
    leaveStream();
    m_heldMessage.reset();
    m_input.reset();
}

void PlayEngine::touchUser() {
    IUserActivity* activity = playServices().activity;
    if (activity == nullptr || m_userId.empty()) return;
    const int64_t now = platform::nowMs();
    if (m_lastTouch >= 0 && now - m_lastTouch < kTouchPeriodMs) return;
    m_lastTouch = now;
    activity->touch(m_userId);
}

void PlayEngine::startWaitThread(const std::string& app, const std::string& name) {
    stopWaitThread();
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_waitRunning = true;
    }
    m_waitThread = std::thread([this, app, name] {
        try {
            waitPullStreamThread(app, name);
        } catch (...) {
            logWarn("unknow exception in WaitPullStreamThread");
        }
    });
}

void PlayEngine::stopWaitThread() {
    if (!m_waitThread.joinable()) return;
    logDebug("Enter PlayEngine.StopWaitThread");
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_waitRunning = false;
    }
    m_waitWake.notify_all();
    m_waitThread.join();
    logDebug("Exit PlayEngine.StopWaitThread");
}

void PlayEngine::waitPullStreamThread(std::string app, std::string name) {
    const int64_t start = platform::nowMs();
    std::unique_lock<std::mutex> lock(m_waitMutex);
    while (m_waitRunning) {
        // Looked up on every pass: the stream may be replaced or removed while the client waits.
        ClientBroadcastStream* stream = playRegistry().findStream(app, name);
        if (stream == nullptr) return;
        if (platform::nowMs() - start > m_timings.waitLimitMs) {
            lock.unlock();
            sendStreamNotFound(name);
            logDebug("The wait time exceed 10 seconds");
            return;
        }
        if (stream->hasData()) {
            lock.unlock();
            joinStream(stream, name);
            return;
        }
        logDebug("Pull stream has no still data, and continue wait");
        m_waitWake.wait_for(lock, std::chrono::milliseconds(m_timings.waitPollMs), [this] { return !m_waitRunning; });
    }
}
