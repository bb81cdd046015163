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
#include "netlib/EventLoops.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "platform/Clock.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/ConnectionConsumer.h"
#include "streams/IPlayConnection.h"
#include "streams/IRtmpConnection.h"
#include "streams/JoinLookingAgain.h"
#include "streams/MessageInput.h"
#include "streams/MessageOutput.h"
#include "streams/PlayServices.h"
#include "streams/PresetBroadcastStream.h"
#include "streams/PullFailureNotices.h"
#include "streams/PulledChannelFailures.h"
#include "streams/StreamServices.h"
#include "streams/TimeShiftFiles.h"

#include <exception>

namespace {

constexpr int kLiveAttempts = 3;
constexpr int64_t kHourMs = 3600000;
constexpr int64_t kTouchPeriodMs = 60000;

bool isVideo(const BaseMessage* message) { return message->kind() == MessageKind::kVideo; }

}  // namespace

std::atomic<int> PlayEngine::s_liveEngines{0};

PlayEngine::PlayEngine(Stream& stream, IPlayConnection* connection) : m_stream(stream), m_connection(connection) {
    ++s_liveEngines;
    logDebug("PlayEngine is %x and Stream is %x", logIdentity(this), logIdentity(&stream));
}

namespace {

IRtmpConnection* rtmpOf(IPlayConnection* connection) {
    return connection != nullptr ? connection->getRtmpConnection() : nullptr;
}

}  // namespace

PlayEngine::Hold::Hold(PlayEngine& engine) : m_engine(engine), m_connection(rtmpOf(engine.m_connection)) {
    m_engine.m_holders.retain();
}

// A copy holds what the original holds, without asking the connection again from whatever thread copies.
PlayEngine::Hold::Hold(const Hold& other) : m_engine(other.m_engine), m_connection(other.m_connection) {
    m_engine.m_holders.retain();
}

// The engine goes before the hold's connection reference: the connection outlives it.
PlayEngine::Hold::~Hold() {
    if (m_engine.m_holders.release()) delete &m_engine;
}

// Closed by its holder before the last one let go: nothing of it runs any more.
PlayEngine::~PlayEngine() { --s_liveEngines; }

PlayEngineHolder::~PlayEngineHolder() {
    m_engine->Close();
    if (m_engine->m_holders.ownerLetsGo()) delete m_engine;
}

void PlayEngine::start() {
    if (m_output || m_connection == nullptr) return;
    IRtmpConnection* rtmp = m_connection->getRtmpConnection();
    if (rtmp == nullptr) return;
    int data = 0, video = 0, audio = 0;
    if (!rtmp->getOutputChannelIds(m_stream.getStreamId(), &data, &video, &audio)) return;
    m_output.reset(new MessageOutput(new ConnectionConsumer(rtmp, video, audio, data)));
}

PlayStart PlayEngine::Play(PlayAnswer later) {
    logDebug("Enter PlayEngine.Play");
    PlayItem* item = m_stream.getPlayItem();
    if (item == nullptr || m_connection == nullptr || m_closed) return PlayStart::kRefused;
    ++m_plays;
    // A play on an engine that already plays (a player switching channels or files) leaves the stream
    // it was on first, and an advert, a wait for another stream and the sending of a file end.
    stopAdvert();
    stopWait();
    stopSender();
    leaveStream();
    m_paused = false;
    m_timelineOffset = 0;
    m_hourWrap = 0;
    const std::string app = m_connection->getAppName();
    const std::string name = item->name;
    m_liveStartMs = item->start;
    if (item->type == PlayItem::kVodFile) return playVod(app, item) ? PlayStart::kPlayed : PlayStart::kRefused;
    m_live = true;
    m_frameDropper.resetToState(3);
    m_userId = m_connection->getClientId();
    if (playServices().folderType) {
        bool played = playFolderStream(app, name);
        logDebug("Exit PlayEngine.Play");
        return played ? PlayStart::kPlayed : PlayStart::kRefused;
    }
    IPlayChannels* channels = playServices().channels;
    PlayChannel channel;
    if (channels == nullptr || !channels->findChannel(app, name, &channel)) return PlayStart::kRefused;
    PlayStart start = PlayStart::kRefused;
    if (channel.enableAdv) {
        m_playName = name;
        start = startAdvert(app, name, true) ? PlayStart::kPlayed : PlayStart::kRefused;
    } else {
        start = playLive(app, name, 0, std::move(later));
    }
    logDebug("Exit PlayEngine.Play");
    return start;
}

bool PlayEngine::playFolderStream(const std::string& app, const std::string& name) {
    const bool joined = joinLookingAgain([&] { return playRegistry().holdStream(app, name); },
                                         [&](const std::shared_ptr<ClientBroadcastStream>& stream) {
                                             return joinStream(*stream, PlayedFrom::kRegistry, name, nullptr);
                                         });
    if (!joined) logInfo("no live stream %s/%s", app.c_str(), name.c_str());
    return joined;
}

std::shared_ptr<ClientBroadcastStream> PlayEngine::alwaysOnStream(const std::string& app, const std::string& name) {
    IAlwaysOnRegistry* registry = streamServices().alwaysOn;
    IAlwaysOnStream* alwaysOn = registry ? registry->find(app, name) : nullptr;
    return lastingStream(alwaysOn ? alwaysOn->broadcastStream() : nullptr);
}

PlayEngine::LiveChoice PlayEngine::chooseLiveStream(const std::string& app, const std::string& name,
                                                    const PlayChannel& channel) {
    LiveChoice choice;
    std::shared_ptr<ClientBroadcastStream> published = playRegistry().holdStream(app, name);
    if (published != nullptr && published->hasEnded()) published = nullptr;  // closing: about to be unlisted
    if (published != nullptr && (published->liveProperty() == 1 || published->liveProperty() == 2)) {
        choice.mayNotPlay = true;
        choice.stream = std::move(published);
        return choice;
    }
    if (published != nullptr && !published->hasData()) {
        if (!channel.alwaysOnFile) {
            choice.waitFor = std::move(published);
            return choice;
        }
        // A publisher that has sent nothing yet: the always-on files play meanwhile, unless its start
        // has taken the always-on stream's players over already; then this player waits for its media
        // with them.
        if (!published->tookOverAlwaysOnPlayers()) {
            choice.standsInFor = std::move(published);
            choice.stream = alwaysOnStream(app, name);
            choice.from = PlayedFrom::kAlwaysOn;
            return choice;
        }
    }
    if (published != nullptr) {
        choice.stream = std::move(published);
        choice.from = PlayedFrom::kRegistry;
    } else if (channel.alwaysOnFile && (choice.stream = alwaysOnStream(app, name)) != nullptr) {
        choice.from = PlayedFrom::kAlwaysOn;
    } else if ((choice.stream = lastingStream(PresetBroadcastStream::current())) != nullptr) {
        choice.from = PlayedFrom::kPreset;
    }
    return choice;
}

PlayStart PlayEngine::playLive(const std::string& app, const std::string& name, int attempt, PlayAnswer later) {
    IPlayChannels* channels = playServices().channels;
    PlayChannel channel;
    if (channels == nullptr || !channels->findChannel(app, name, &channel)) return PlayStart::kRefused;
    for (; attempt < kLiveAttempts; ++attempt) {
        LiveChoice choice;
        const bool joined = joinLookingAgain(
            [&]() -> std::shared_ptr<ClientBroadcastStream> {
                choice = chooseLiveStream(app, name, channel);
                return choice.mayNotPlay ? nullptr : choice.stream;
            },
            [&](const std::shared_ptr<ClientBroadcastStream>& stream) {
                return joinStream(*stream, choice.from, name, choice.standsInFor.get());
            });
        if (joined) return PlayStart::kPlayed;
        if (choice.mayNotPlay) {
            sendStreamNotFound(name);
            logInfo("play of %s/%s refused: the channel's liveProperty %d does not allow playing (conf/liveinfo.xml)",
                    app.c_str(), name.c_str(), choice.stream->liveProperty());
            return PlayStart::kRefused;
        }
        if (choice.waitFor != nullptr) {
            logDebug("Start WaitPullStream Thread");
            startWait(app, name, std::move(choice.waitFor));
            return PlayStart::kPlayed;
        }
        // Only streams that closed as the engine joined them were found: as if none were published.
        if (choice.stream != nullptr) return refuseUnpublished(app, name);
        if (!channels->findChannel(app, name, &channel)) {
            sendStreamNotFound(name);
            logInfo("no live stream %s/%s", app.c_str(), name.c_str());
            return PlayStart::kRefused;
        }
        if (!askStreamOnDemand(app, name, attempt, std::move(later))) return refuseUnpublished(app, name);
        return PlayStart::kLater;
    }
    return PlayStart::kRefused;
}

bool PlayEngine::askStreamOnDemand(const std::string& app, const std::string& name, int attempt, PlayAnswer later) {
    const uint64_t play = m_plays.load();
    IPlayConnection::Poster post = m_connection->poster();
    // The creation's end may come from any thread: the play goes on among the connection's own
    // callbacks. The hold keeps the engine for it.
    return startStreamOnDemand(app, name, [this, hold = Hold(*this), post, play, app, name, attempt, later](bool created) {
        post([this, hold, play, app, name, attempt, later, created] {
            // A play stopped, replaced or closed meanwhile is not resumed, but it is still answered: its
            // connection holds what its client sent after it until then.
            if (m_closed || m_plays.load() != play) {
                if (later) later(PlayOutcome::kWithdrawn);
                return;
            }
            const PlayStart start = created ? playLive(app, name, attempt + 1, later) : refuseUnpublished(app, name);
            if (start != PlayStart::kLater && later) later(outcomeOf(start));
        });
    });
}

PlayStart PlayEngine::refuseUnpublished(const std::string& app, const std::string& name) {
    sendStreamNotFound(name);
    logInfo("play of %s/%s refused: the channel is not published", app.c_str(), name.c_str());
    return PlayStart::kRefused;
}

bool PlayEngine::joinStream(ClientBroadcastStream& stream, PlayedFrom from, const std::string& name,
                            const ClientBroadcastStream* standsInFor) {
    const bool timeShift = stream.playback();
    auto start = [&] {
        m_playName = name;
        announcePlay(name);
        if (timeShift) sendTimeShiftMetaData();
        sendStreamHeaders(stream, from, timeShift);
    };
    if (timeShift && startsInTimeShift(m_liveStartMs)) {
        start();
        startTimeShiftAt(m_liveStartMs);
        return true;
    }
    return subscribeTo(stream, start, standsInFor);
}

bool PlayEngine::subscribeTo(ClientBroadcastStream& stream, const std::function<void()>& beforeFirst,
                             const ClientBroadcastStream* standsInFor) {
    std::lock_guard<std::mutex> lock(m_subscriptionMutex);
    if (m_closed) return true;
    return standsInFor != nullptr ? stream.subscribeInPlaceOf(*standsInFor, this, beforeFirst)
                                  : stream.subscribe(this, beforeFirst);
}

void PlayEngine::leaveStream() { ClientBroadcastStream::leaveAnyStream(this); }

std::shared_ptr<ClientBroadcastStream> PlayEngine::playedStream() {
    PlayedFrom from = PlayedFrom::kNone;
    std::string key;
    {
        // Copied out: the look-ups take the registries' locks, which come before the engine's.
        std::lock_guard<std::mutex> lock(m_playedMutex);
        from = m_playedFrom;
        key = m_playedKey;
    }
    switch (from) {
    case PlayedFrom::kRegistry:
        return playRegistry().holdStreamByPath(key);
    case PlayedFrom::kAlwaysOn: {
        const size_t slash = key.find('/');
        return alwaysOnStream(key.substr(0, slash), key.substr(slash + 1));
    }
    case PlayedFrom::kPreset:
        return lastingStream(PresetBroadcastStream::current());
    default:
        return nullptr;
    }
}

void PlayEngine::sendStreamHeaders(ClientBroadcastStream& stream, PlayedFrom from, bool timeShift) {
    m_firstTimestamp = -1;
    m_live = true;
    m_describedSession = nullptr;  // the name may have changed: the first delivery says it again
    {
        std::lock_guard<std::mutex> lock(m_playedMutex);
        // An always-on stream has no names of its own: it is found again by the channel's.
        m_playedKey = from == PlayedFrom::kAlwaysOn ? m_connection->getAppName() + "/" + m_playName : stream.getKey();
        m_playedFrom = from;
        m_playedTimeShift = stream.playback();
        m_playedFolder = stream.getDataFolder();
    }
    const int timestamp = timeShift ? static_cast<int>(m_timelineOffset) : 0;
    auto sendHeader = [&](BaseMessage* body) {
        body->setTimestamp(timestamp);
        RTMPMessage envelope;
        envelope.setBody(body);
        pushToOutput(&envelope);
    };
    if (NotifyMessage* metaData = stream.copyMetaData()) {
        logDebug("send the meta data");
        sendHeader(metaData);
    }
    ClientBroadcastStream::CodecHeaders headers = stream.codecHeaders(false);
    if (headers.videoConfiguration) {
        logDebug("send the decode configuration data ");
        sendHeader(headers.videoConfiguration.release());
    }
    if (headers.audioConfiguration) {
        logDebug("send audio decoder configuration");
        sendHeader(headers.audioConfiguration.release());
    }
}

void PlayEngine::pushMessage(RTMPMessage* message, int liveId) {
    if (message == nullptr || m_closed) return;
    IConsumer::pushMessage(message, liveId);
    touchUser();
    BaseMessage* body = message->getBody();
    if (body == nullptr) return;
    IoSession* session = m_connection ? m_connection->getSession() : nullptr;
    if (session != nullptr && session != m_describedSession) describePlayer(*session);
    if (isVideo(body)) {
        if (session != nullptr &&
            !m_shedding.passes(*static_cast<VideoMessage*>(body), LiveVideoShedding::queueOf(*session))) {
            return;
        }
        // A player starts, and starts again after a seek, at a key frame.
        if (!m_frameDropper.canSendPacket(message, 0)) return;
    }
    sendMessage(message, timelineTimestamp());
}

std::shared_ptr<ClientFiles> PlayEngine::clientFiles() const {
    IoSession* session = m_connection ? m_connection->getSession() : nullptr;
    return session ? session->clientFiles() : nullptr;
}

void PlayEngine::describePlayer(IoSession& session) {
    m_describedSession = &session;
    const std::string player =
        "RTMP player " + session.getRemoteIpForLog() + " of " + m_connection->getAppName() + "/" + m_playName;
    m_shedding.setPlayer(player);
    session.setReaderForLog(player);
}

void PlayEngine::sendMessage(RTMPMessage* envelope) {
    if (BaseMessage* body = envelope->getBody()) sendMessage(envelope, body->getTimestamp());
}

void PlayEngine::sendMessage(RTMPMessage* envelope, int32_t sourceTime) {
    if (envelope->getBody() == nullptr) return;
    int32_t t = sourceTime;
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
    // The message may be the stream's, shared with its other consumers: it goes out at this client's
    // time without being changed.
    if (m_output) m_output->pushMessage(envelope, t);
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
    if (advertActive()) return;
    if (m_live) {
        pauseLive();
    } else {
        pauseVod();
    }
    logDebug("Exit PlayEngine.Pause");
}

void PlayEngine::Resume(int milliseconds) {
    logDebug("Enter PlayEngine.Resume %d", milliseconds);
    if (!m_paused || advertActive()) return;
    if (!m_live) {
        resumeVod();
    } else {
        Seek(milliseconds);
        m_paused = false;
    }
    logDebug("Exit PlayEngine.Resume");
}

void PlayEngine::Seek(int milliseconds) {
    if (advertActive()) {
        logDebug("PlayEngine.Seek %d ignored: the advert plays", milliseconds);
        return;
    }
    if (!m_live) {
        seekVod(milliseconds);
        return;
    }
    logDebug("Enter PlayEngine.Seek %d, %x", milliseconds, logIdentity(this));
    stopWait();
    // A seek returns to the channel's stream of now, which is another object when the channel was
    // published again meanwhile.
    const std::shared_ptr<ClientBroadcastStream> stream = playedStream();
    if (stream != nullptr) logDebug("app %s live %s", stream->getApp().c_str(), stream->getName().c_str());
    stopSender();
    if (stream == nullptr) {
        logDebug("broadStream is 0");
        return;
    }
    // The engine leaves before its timeline changes.
    leaveStream();
    const int64_t now = timeshift::positionInLocalHour();
    bool timeShift = false;
    {
        std::lock_guard<std::mutex> lock(m_playedMutex);
        timeShift = m_playedTimeShift;
    }
    // Without time-shift files there is nothing to seek back into: every seek returns to the live edge.
    if (timeShift && milliseconds < now - liveEdgeMs()) {
        logDebug("seek time is before the current time, so be VOD");
        sendStreamEOF();
        sendStreamBegin();
        sendSeekNotify(m_playName);
        sendPlayStart(m_playName);
        SenderJob job;
        job.timeShift = true;
        job.timeShiftSecond = milliseconds / 1000;
        startSender(job);
        logDebug("Exit PlayEngine.Seek 2");
        return;
    }
    logDebug("seek time is after the current time, so be live");
    if (!returnToLive(now)) {
        sendStreamNotFound(m_playName);
        logInfo("seek of %s refused: the channel's stream has closed and none has taken its place", m_playName.c_str());
    }
    logDebug("Exit PlayEngine.Seek 1");
}

bool PlayEngine::returnToLive(int64_t position) {
    m_firstTimestamp = -1;
    m_paceTimestamp = -1;
    m_paceTick = -1;
    m_timelineOffset = position;
    m_hourWrap = 0;
    m_frameDropper.resetToState(3);
    return joinLookingAgain([this] { return playedStream(); },
                            [this](const std::shared_ptr<ClientBroadcastStream>& stream) {
                                return subscribeTo(*stream,
                                                   [this] {
                                                       sendStreamEOF();
                                                       sendStreamBegin();
                                                       sendSeekNotify(m_playName);
                                                       sendPlayStart(m_playName);
                                                   },
                                                   nullptr);
                            });
}

void PlayEngine::Close() {
    {
        std::lock_guard<std::mutex> lock(m_subscriptionMutex);
        if (m_closed.exchange(true)) return;
    }
    logDebug("Enter PlayEngine.Close %x", logIdentity(this));
    Stop();
    logDebug("Exit PlayEngine.Close");
}

void PlayEngine::Stop() {
    ++m_plays;     // a stream still being made for the play is not joined
    stopAdvert();  // first: it may start the others
    stopWait();    // then the wait, which may start the sender
    stopSender();
    leaveStream();
    std::lock_guard<std::mutex> control(m_senderControlMutex);
    m_vodRead.reset();  // closed on the disk threads, once a step still reading has let go of it
}

void PlayEngine::touchUser() {
    IUserActivity* activity = playServices().activity;
    if (activity == nullptr || m_userId.empty()) return;
    // Touched at each message sent: the round's tick on a loop, not a read of the clock each time.
    const int64_t now = EventLoops::tickOfRound();
    if (m_lastTouch >= 0 && now - m_lastTouch < kTouchPeriodMs) return;
    m_lastTouch = now;
    activity->touch(m_userId);
}

// A wait for a pulled stream: when it began, and the stream the player is counted on meanwhile.
struct PlayEngine::StreamWait {
    // Until the wait ends: a failed attempt of the channel's pull ends it at once.
    std::unique_ptr<PullFailureNotices::Listening> pullFailure;
    std::string app;
    std::string name;
    int64_t start = 0;
    // Held, so that it is still there when the wait ends, whichever way and however late.
    std::shared_ptr<ClientBroadcastStream> waitedOn;
};

void PlayEngine::startWait(const std::string& app, const std::string& name, std::shared_ptr<ClientBroadcastStream> stream) {
    stopWait();
    auto wait = std::make_shared<StreamWait>();
    wait->app = app;
    wait->name = name;
    // The failure comes on the pull's thread: the wait ends among the connection's own callbacks, the
    // hold keeping the engine for them.
    std::weak_ptr<StreamWait> waiting = wait;
    wait->pullFailure = PullFailureNotices::getInstance().listen(
        app + "/" + name, "RTMP", [this, hold = Hold(*this), post = m_connection->poster(), waiting] {
            post([this, hold, waiting] {
                if (std::shared_ptr<StreamWait> failed = waiting.lock()) endWaitAtPullFailure(failed);
            });
        });
    wait->start = platform::nowMs();
    // Counted at once, not at the wait's first step: a player that leaves before that step (a busy
    // pool) must still be seen leaving, or a lazy pull started for it would never close.
    wait->waitedOn = std::move(stream);
    wait->waitedOn->playerWaits();
    std::lock_guard<std::mutex> lock(m_waitMutex);
    m_wait = wait;
    m_waitTask = PacedTaskPool::shared().schedule([this, hold = Hold(*this), wait]() -> int64_t {
        try {
            return waitStep(*wait);
        } catch (const std::exception& error) {
            logWarn("WaitPullStream of %s: %s", wait->name.c_str(), error.what());
        }
        return finishWait(*wait);
    });
}

void PlayEngine::stopWait() {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    if (!m_waitTask) return;
    logDebug("Enter PlayEngine.StopWaitThread");
    // Once the cancel returns no step runs, so the wait's state is this thread's to finish.
    PacedTaskPool::shared().cancel(m_waitTask);
    m_waitTask.reset();
    finishWait(*m_wait);
    m_wait.reset();
    logDebug("Exit PlayEngine.StopWaitThread");
}

int64_t PlayEngine::waitStep(StreamWait& wait) {
    // Looked up on every step: the stream may be replaced or removed while the client waits.
    std::shared_ptr<ClientBroadcastStream> stream = playRegistry().holdStream(wait.app, wait.name);
    if (stream == nullptr) {
        // A player that came as a failing pull's attempt ended is one of that outage's players (counted in
        // its lines), told why; the connection's line that corrects its play says it.
        const std::string why = pulledchannelfailures::refused(wait.app + "/" + wait.name, "RTMP")
                                    .value_or("the channel's stream closed before its first media");
        logDebug("play of %s/%s refused: %s", wait.app.c_str(), wait.name.c_str(), why.c_str());
        refuseWaitedPlayLater(wait, why);
        return finishWait(wait);
    }
    if (wait.waitedOn == nullptr) {
        wait.waitedOn = stream;
        wait.waitedOn->playerWaits();
    }
    if (platform::nowMs() - wait.start > m_timings.waitLimitMs) {
        logDebug("The wait time exceed 10 seconds");
        refuseWaitedPlayLater(wait, "no media came within " + std::to_string(m_timings.waitLimitMs) + " ms");
        return finishWait(wait);
    }
    if (stream->hasData()) {
        // One that closes as the engine joins it is gone from the registry at the next step.
        if (!joinStream(*stream, PlayedFrom::kRegistry, wait.name, nullptr)) return 0;
        return finishWait(wait);
    }
    logDebug("Pull stream has no still data, and continue wait");
    return m_timings.waitPollMs;
}

int64_t PlayEngine::finishWait(StreamWait& wait) {
    wait.pullFailure.reset();
    // Taken off after a join, so that the stream never sees this player gone in between.
    if (wait.waitedOn != nullptr) wait.waitedOn->playerStopsWaiting();
    wait.waitedOn.reset();
    return -1;
}

void PlayEngine::endWaitAtPullFailure(const std::shared_ptr<StreamWait>& wait) {
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        if (m_wait != wait) return;  // the play has moved on
        // Once the cancel returns no step runs, so the wait's state is this thread's.
        PacedTaskPool::shared().cancel(m_waitTask);
        m_waitTask.reset();
        m_wait.reset();
    }
    if (wait->waitedOn == nullptr) return;  // its step has ended it already (joined the stream, or not found)
    // Counted in the line of the pull's failure (one a minute while it lasts), not one for each player.
    logDebug("play of %s/%s refused: the channel's pull failed", wait->app.c_str(), wait->name.c_str());
    refuseWaitedPlay(wait->app, wait->name, "the channel's pull failed");
    finishWait(*wait);
}

void PlayEngine::refuseWaitedPlay(const std::string& app, const std::string& name, const std::string& why) {
    // The connection first: a client told StreamNotFound may hang up before anything else is done.
    m_connection->playRefusedAfterAll(app + "/" + name, why);
    sendStreamNotFound(name);
}

void PlayEngine::refuseWaitedPlayLater(const StreamWait& wait, const std::string& why) {
    // A play that has moved on by then (its Stop counts it) is not refused: it has a line and record of
    // its own.
    const uint64_t play = m_plays.load();
    m_connection->poster()([this, hold = Hold(*this), play, app = wait.app, name = wait.name, why] {
        if (m_plays.load() == play) refuseWaitedPlay(app, name, why);
    });
}
