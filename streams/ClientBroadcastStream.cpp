#include "streams/ClientBroadcastStream.h"

#include "common/Log.h"
#include "common/MediaFrameRecord.h"
#include "common/RecordingHoldBudget.h"
#include "common/ServerUtil.h"
#include "files/FlvFormat.h"
#include "media/AACAudio.h"
#include "media/AvcNalUnits.h"
#include "media/CodecFactories.h"
#include "media/IAudioStreamCodec.h"
#include "media/IConsumer.h"
#include "media/IVideoStreamCodec.h"
#include "media/MediaMessages.h"
#include "media/RTMPMessage.h"
#include "media/Status.h"
#include "media/StatusMessage.h"
#include "media/StreamCodecInfo.h"
#include "netlib/IoBuffer.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "platform/Clock.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/ConsumerSubscriptions.h"
#include "streams/FrameQueue.h"
#include "streams/IPushEngine.h"
#include "streams/IRtmpConnection.h"
#include "streams/ITsEngine.h"
#include "streams/MessageOutput.h"
#include "streams/StreamServices.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace {

IoBuffer* payloadOf(BaseMessage* message) { return static_cast<PayloadMessage*>(message)->getData(); }

// A picture whose decoding time was moved `movedMs` forward keeps its presentation time: a copy (the
// producer's payload may be shared) whose composition offset is that much shorter, never below 0; null
// when there is nothing to change (not an AVC picture, or no offset).
std::unique_ptr<PayloadMessage> presentationKept(BaseMessage& message, int32_t movedMs) {
    if (message.kind() != MessageKind::kVideo) return nullptr;
    const IoBuffer* payload = payloadOf(&message);
    const uint8_t* body = payload->array();
    const auto size = static_cast<size_t>(payload->limit());
    if (size < 2 || (body[0] & 0x0F) != FlvFormat::kAvcCodecId || body[1] != FlvFormat::kAvcNalUnits) return nullptr;
    const int32_t offset = avcCompositionTime(body, size);
    if (offset <= 0) return nullptr;
    auto kept = std::make_unique<VideoMessage>(body, static_cast<int>(size));
    storeAvcCompositionTime(kept->getData()->array(), std::max(0, offset - movedMs));
    kept->setTimestamp(message.getTimestamp());
    return kept;
}

// Players and the other consumers that go where the stream's players go (not push engines or recorders).
bool followsPlayers(ConsumerKind kind) { return kind != ConsumerKind::kPushEngine && kind != ConsumerKind::kRecorder; }

// Stops a push engine that the stream lets go and hands it to deferred deletion, which frees it long
// after its work has ended.
void letGoOfPushEngine(IConsumer* engine) {
    static_cast<IPushEngine*>(engine)->stop();
    LazyDeleteObjectManager::getInstance()->add(engine);
}

}  // namespace

ClientBroadcastStream::ClientBroadcastStream() = default;

ClientBroadcastStream::~ClientBroadcastStream() {
    logDebug("Delete ClientBroadcastStream %d", logIdentity(this));
    ClientBroadcastStream::close();
    cancelTasks();  // a step that closed its own stream had not ended when close returned
    // A stream deleted right after its close (tests) lets what close handed on finish first.
    m_holds.waitUntilReleased();
    {
        std::lock_guard<std::recursive_mutex> book(ConsumerSubscriptions::mutex());
        ConsumerSubscriptions::forgetStream(this);
    }

    logDebug("Exit Delete ClientBroadcastStream %d", logIdentity(this));
}

bool ClientBroadcastStream::subscribe(IConsumer* consumer, const std::function<void()>& beforeFirst) {
    if (consumer == nullptr) return false;
    // close() marks the stream ended before it takes this mutex to hand its players on: under it a
    // consumer is either listed before (and handed on by close) or refused.
    std::lock_guard<std::recursive_mutex> book(ConsumerSubscriptions::mutex());
    if (m_ended) return false;
    ClientBroadcastStream* previous = ConsumerSubscriptions::streamOf(consumer);
    if (previous != nullptr && previous != this) previous->unlistConsumer(consumer);
    if (beforeFirst) beforeFirst();
    listConsumer(consumer);
    ConsumerSubscriptions::record(consumer, this);
    return true;
}

bool ClientBroadcastStream::subscribeInPlaceOf(const ClientBroadcastStream& live, IConsumer* consumer,
                                               const std::function<void()>& beforeFirst) {
    // start() marks `live` before it takes this mutex to move this stream's players over.
    std::lock_guard<std::recursive_mutex> book(ConsumerSubscriptions::mutex());
    if (live.m_tookOverAlwaysOn) return false;
    return subscribe(consumer, beforeFirst);
}

bool ClientBroadcastStream::subscribeRecorder(IConsumer* recorder) {
    std::optional<StreamFanOut::HoldHandedOver> handed;
    {
        std::lock_guard<std::recursive_mutex> book(ConsumerSubscriptions::mutex());
        handed = m_fanOut.joinFromHold(recorder, m_liveId);
        if (handed) ConsumerSubscriptions::record(recorder, this);
    }
    if (!handed) return subscribe(recorder);
    const RecordingHold::Dropped& dropped = handed->dropped;
    if (dropped.messages > 0) {
        // Dropped for its own bound, for that of all recordings, or for both.
        const std::string allRecordings =
            dropped.forBudget == 0 ? std::string()
                                   : ", and what all recordings hold in memory for their disks to " +
                                         std::to_string(RecordingHoldBudget::shared().limit() >> 20) + " MB (" +
                                         RecordingHoldBudget::kSetting + ")";
        logWarn("recording of %s: %.1f s of what was published before its recording began (%lld messages, %lld "
                "bytes) are dropped: it waited %.1f s, and what is held for it is bounded to %lld bytes%s",
                m_key.c_str(), static_cast<double>(dropped.mediaMs) / 1000, static_cast<long long>(dropped.messages),
                static_cast<long long>(dropped.bytes),
                static_cast<double>(platform::realMonotonicMs() - handed->sinceMs) / 1000,
                static_cast<long long>(handed->maxBytes), allRecordings.c_str());
    }
    return true;
}

void ClientBroadcastStream::listConsumer(IConsumer* consumer) {
    m_fanOut.join(consumer, m_liveId);
    logDebug("subscribe consumer %s %d", consumer->getClassName(), static_cast<int>(m_fanOut.countWithoutPushEngines()));
}

void ClientBroadcastStream::unsubscribe(IConsumer* consumer) {
    if (consumer == nullptr) return;
    {
        std::lock_guard<std::recursive_mutex> book(ConsumerSubscriptions::mutex());
        unlistConsumer(consumer);
        if (ConsumerSubscriptions::streamOf(consumer) == this) ConsumerSubscriptions::forget(consumer);
    }
    consumerLeft();
}

void ClientBroadcastStream::leaveAnyStream(IConsumer* consumer) {
    if (consumer == nullptr) return;
    ClientBroadcastStream* left = nullptr;
    // Taken while the record still names the stream, which is before its deletion can begin (close takes
    // the players off, a recorder's stop holds the stream): deferred deletion keeps it until consumerLeft
    // has run.
    std::shared_ptr<void> hold;
    {
        std::lock_guard<std::recursive_mutex> book(ConsumerSubscriptions::mutex());
        left = ConsumerSubscriptions::streamOf(consumer);
        if (left != nullptr) {
            left->unlistConsumer(consumer);
            hold = left->m_holds.token();
        }
        ConsumerSubscriptions::forget(consumer);
    }
    if (left != nullptr) left->consumerLeft();
}

bool ClientBroadcastStream::unlistConsumer(IConsumer* consumer) {
    const bool listed = m_fanOut.leave(consumer);
    logDebug("unsubscribe consumer %s %d", consumer->getClassName(), static_cast<int>(m_fanOut.countWithoutPushEngines()));
    return listed;
}

void ClientBroadcastStream::removePlayConsumers() {
    std::lock_guard<std::recursive_mutex> book(ConsumerSubscriptions::mutex());
    for (IConsumer* consumer : m_fanOut.takeOff(followsPlayers)) ConsumerSubscriptions::forget(consumer);
}

size_t ClientBroadcastStream::consumerCount() { return m_fanOut.countWithoutPushEngines(); }

void ClientBroadcastStream::playerStopsWaiting() {
    m_waitingPlayers.fetch_sub(1);
    consumerLeft();
}

size_t ClientBroadcastStream::gopCacheSize() { return m_fanOut.cacheSize(); }

size_t ClientBroadcastStream::delayQueueSize() {
    std::lock_guard<std::mutex> lock(m_delayMutex);
    return m_delayQueue.size();
}

int64_t ClientBroadcastStream::gopCacheBytes() { return m_fanOut.cacheBytes(); }

NotifyMessage* ClientBroadcastStream::copyMetaData() {
    std::lock_guard<std::mutex> lock(m_gopMutex);
    return m_metaData ? m_metaData->duplicate() : nullptr;
}

ClientBroadcastStream::CodecHeaders ClientBroadcastStream::codecHeaders(bool withKeyFrame) {
    CodecHeaders headers;
    StreamCodecInfo* codecs = m_codecInfo.get();
    if (codecs == nullptr) return headers;
    if (IVideoStreamCodec* video = codecs->getVideoCodec()) {
        std::unique_ptr<IoBuffer> configuration(video->getDecoderConfiguration());
        if (configuration) headers.videoConfiguration.reset(new VideoMessage(configuration.get()));
        std::unique_ptr<IoBuffer> keyFrame(withKeyFrame ? video->getKeyframe() : nullptr);
        if (keyFrame) headers.keyFrame.reset(new VideoMessage(keyFrame.get()));
    }
    if (IAudioStreamCodec* audio = codecs->getAudioCodec()) {
        std::unique_ptr<IoBuffer> configuration(audio->getDecoderConfiguration());
        if (configuration) headers.audioConfiguration.reset(new AudioMessage(configuration.get()));
    }
    return headers;
}

void ClientBroadcastStream::restartTimeline() {
    m_fanOut.clearCache();
    m_haveInputTimestamp = false;
}

void ClientBroadcastStream::pushMessage(BaseMessage* message) {
    if (message == nullptr) return;
    if (m_closed) {
        if (RtmpConnectionRef connection = takePublisherConnection()) {
            connection->close();
            logDebug("broadCast stream is closed, exit");
        }
        return;
    }

    // Timestamps never go back; compared by difference so that the 32-bit wrap after weeks of streaming
    // is a step forward, not a freeze at the highest value.
    int32_t t = message->getTimestamp();
    if (!m_haveInputTimestamp) {
        m_lastInputTimestamp = t;
        m_haveInputTimestamp = true;
    }
    int32_t movedMs = 0;
    if (ServerUtil::diffTimestamps(t, m_lastInputTimestamp) < 0) {
        movedMs = ServerUtil::diffTimestamps(m_lastInputTimestamp, t);
        t = m_lastInputTimestamp;
        message->setTimestamp(t);
    }
    m_lastInputTimestamp = t;
    // Mended here, before anything shares the message: from now on the stream goes on with the picture
    // that keeps its presentation time.
    std::unique_ptr<PayloadMessage> kept = movedMs > 0 ? presentationKept(*message, movedMs) : nullptr;
    if (kept) message = kept.get();

    deliverToOutputs(message, t);

    if (!m_codecInfo) return;
    // The recording monitor hands the last tick to the record index once a pass, not every message.
    if (m_recordStatus == RecordStatus::kRecording) noteRecordedAt(static_cast<uint64_t>(platform::nowMs()));

    bool audio = message->kind() == MessageKind::kAudio;
    bool video = message->kind() == MessageKind::kVideo;
    if (audio || video) {
        IoBuffer* payload = payloadOf(message);
        if (audio) m_codecInfo->setHasAudio(true);
        if (payload == nullptr || payload->remaining() <= 0) return;
        if (!m_audioSeen && !m_videoSeen) m_firstMediaTimestamp = t;
        if (audio) {
            captureAudio(message);
        } else {
            captureVideo(message);
        }
        m_lastTimestamp = t;
        m_hasData = true;
        if (m_delaySeconds >= 1) {
            queueForDelay(message, t);
            return;
        }
        bool keyFrame = video && (payload->peek(0) >> 4) == 1;
        // The stream's own message over the payload it was given, at the stream's time: the one message
        // that the cache keeps and every consumer gets, its bytes never copied.
        PayloadMessage* own = sharingPayloadOf(*static_cast<PayloadMessage*>(message));
        own->setTimestamp(t);
        deliverLive(own, m_keepsJoinState, keyFrame);
        return;
    }

    if (message->kind() == MessageKind::kNotify) {
        NotifyMessage* notify = static_cast<NotifyMessage*>(message);
        {
            std::lock_guard<std::mutex> lock(m_gopMutex);
            if (!m_metaData) m_metaData.reset(notify->duplicate());
        }
        m_lastTimestamp = t;
        m_hasData = true;
        if (m_delaySeconds >= 1) return;  // data messages take no part in delayed live
        NotifyMessage* copy = notify->duplicate();
        copy->setTimestamp(t);
        deliverLive(copy, false, false);
        return;
    }

    logDebug("stream %s/%s passes over a published message of type %d: a stream carries audio, video and data",
             m_app.c_str(), m_name.c_str(), message->getDataType());
    m_lastTimestamp = -1;
    m_hasData = true;
}

void ClientBroadcastStream::deliverToOutputs(BaseMessage* message, int timestamp) {
    std::lock_guard<std::mutex> lock(m_outputMutex);
    if (m_outputs.empty()) return;
    IVideoStreamCodec* videoCodec = m_codecInfo ? m_codecInfo->getVideoCodec() : nullptr;
    IAudioStreamCodec* audioCodec = m_codecInfo ? m_codecInfo->getAudioCodec() : nullptr;
    for (ClientBroadcastStream* output : m_outputs) {
        if (output->isClosed()) continue;
        if (output->wantsVideoConfiguration() && videoCodec != nullptr) {
            std::unique_ptr<IoBuffer> configuration(videoCodec->getDecoderConfiguration());
            if (configuration) {
                logDebug("send the video conf");
                VideoMessage header(configuration.get());
                header.setTimestamp(timestamp);
                output->pushMessage(&header);
                std::unique_ptr<IoBuffer> keyframe(videoCodec->getKeyframe());
                if (keyframe) {
                    VideoMessage key(keyframe.get());
                    key.setTimestamp(timestamp);
                    output->pushMessage(&key);
                }
            }
        }
        if (output->wantsAudioConfiguration() && audioCodec != nullptr) {
            std::unique_ptr<IoBuffer> configuration(audioCodec->getDecoderConfiguration());
            if (configuration) {
                logDebug("send the audio conf");
                AudioMessage header(configuration.get());
                header.setTimestamp(timestamp);
                output->pushMessage(&header);
            }
        }
        output->pushMessage(message);
    }
}

bool ClientBroadcastStream::knowsItsTracks() const {
    if (!hasData() || (!m_audioSeen && !m_videoSeen) || awaitsParameterSets()) return false;
    return (m_audioSeen && m_videoSeen) ||
           ServerUtil::diffTimestamps(m_lastTimestamp, m_firstMediaTimestamp) >= kOneTrackSettleMs;
}

void ClientBroadcastStream::captureAudio(BaseMessage* message) {
    // Read only: the payload may be shared already (an always-on stream sends the same one again and
    // again, a play list passes on its live source's) and is read meanwhile on other threads.
    const IoBuffer* payload = payloadOf(message);
    m_audioSeen = true;
    int soundFormat = payload->peek(0) >> 4;
    if (soundFormat == FlvFormat::kAacSoundFormat) {
        m_audioPayloadType = kAudioPayloadAac;
    } else if (soundFormat == FlvFormat::kMp3SoundFormat) {
        m_audioPayloadType = kAudioPayloadMp3;
    } else if (soundFormat == FlvFormat::kPcmuSoundFormat) {
        m_audioPayloadType = kAudioPayloadPcmu;
    }
    m_currentBits += 8 * static_cast<int64_t>(payload->limit());

    IAudioStreamCodec* codec = nullptr;
    if (m_audioCodecFactory && m_audioCodecPending) {
        codec = m_audioCodecFactory->getAudioCodec(payload);
        m_codecInfo->setAudioCodec(codec);
        m_audioCodecPending = false;
    } else {
        codec = m_codecInfo->getAudioCodec();
    }
    if (codec == nullptr) return;
    codec->addData(payload);
    // Only an AAC sequence header can change the configuration, so only then is it read back (and not
    // copied for every audio frame).
    bool sequenceHeader =
        soundFormat == FlvFormat::kAacSoundFormat && payload->remaining() >= 2 && payload->peek(1) == 0;
    if (!sequenceHeader) return;
    std::unique_ptr<IoBuffer> configuration(codec->getDecoderConfiguration());
    if (configuration && configuration->limit() >= 4) {
        const uint8_t* bytes = configuration->array();
        m_aacSampleIndex = ((bytes[2] & 7) << 1) | (bytes[3] >> 7);
        m_aacChannels = (bytes[3] >> 3) & 15;
    }
}

void ClientBroadcastStream::captureVideo(BaseMessage* message) {
    const IoBuffer* payload = payloadOf(message);
    m_currentBits += 8 * static_cast<int64_t>(payload->limit());
    m_videoSeen = true;
    IVideoStreamCodec* codec = nullptr;
    if (m_videoCodecFactory && m_videoCodecPending) {
        codec = m_videoCodecFactory->getVideoCodec(payload);
        m_codecInfo->setVideoCodec(codec);
        m_videoCodecPending = false;
    } else {
        codec = m_codecInfo->getVideoCodec();
    }
    const uint8_t* body = payload->array() + payload->position();
    const size_t length = static_cast<size_t>(payload->remaining());
    // The codec keeps the decoder configuration and a copy of each key frame it is shown.
    if (codec != nullptr && (m_keepsJoinState || QueuedFrame::isConfiguration(true, body, length))) {
        codec->addData(payload);
    }
    noteParameterSets(body, length);
    m_codecInfo->setHasVideo(true);
    // The last key frame that is a picture, for an always-on stream to show while the publisher is
    // away: AVC sequence headers and end-of-sequence tags are flagged as key frames too, and ffmpeg ends
    // every stream with the latter.
    if (m_keepsJoinState && FlvFormat::startsWithKeyFrame(body, length)) {
        std::lock_guard<std::mutex> lock(m_gopMutex);
        m_lastPictureKeyFrame.assign(body, body + length);
    }
}

void ClientBroadcastStream::noteParameterSets(const uint8_t* body, size_t length) {
    // As a session description finds them (RtpMediaSetup): in a sequence header, which the codec keeps
    // once it has them, or else in the last key frame, which an encoder that sends them in band repeats
    // in each.
    const ParameterSets known = m_parameterSets;
    if (known == ParameterSets::kInHeader || length < 2 || (body[0] & 0x0F) != FlvFormat::kAvcCodecId) return;
    if (body[1] == 0) {
        m_parameterSets = avc::sequenceHeaderHasParameterSets(body, length) ? ParameterSets::kInHeader
                                                                            : ParameterSets::kAwaited;
        return;
    }
    if (known == ParameterSets::kNotAnnounced || (body[0] >> 4) != 1) return;
    avc::ParameterSets sets;
    m_parameterSets =
        avc::inBandParameterSets(body, length, sets) ? ParameterSets::kInKeyFrame : ParameterSets::kAwaited;
}

void ClientBroadcastStream::deliverLive(BaseMessage* body, bool cacheable, bool keyFrame) {
    auto envelope = std::make_shared<RTMPMessage>();
    envelope->setBody(body);
    StreamFanOut::Caching caching;
    caching.keep = cacheable;
    // Also what a recording's hold counts (StreamFanOut::holdForRecording): data messages too.
    const IoBuffer* payload = payloadOf(body);
    caching.video = body->kind() == MessageKind::kVideo;
    caching.keyFrame = keyFrame;
    caching.payloadBytes = payload != nullptr ? payload->limit() : 0;
    dropFailedConsumers(m_fanOut.deliver(envelope, m_liveId, caching));
}

void ClientBroadcastStream::dropFailedConsumers(const std::vector<IConsumer*>& failed) {
    for (IConsumer* consumer : failed) {
        bool tookOff = false;
        {
            std::lock_guard<std::recursive_mutex> book(ConsumerSubscriptions::mutex());
            tookOff = unlistConsumer(consumer);
            if (tookOff && ConsumerSubscriptions::streamOf(consumer) == this) ConsumerSubscriptions::forget(consumer);
        }
        // One that another thread took off meanwhile (the stream's close, a forward removed) is that
        // thread's to let go of: a push engine is handed to deferred deletion once only.
        if (!tookOff) continue;
        consumerLeft();
        if (consumer->consumerKind() == ConsumerKind::kPushEngine) letGoOfPushEngine(consumer);
    }
}

void ClientBroadcastStream::queueForDelay(BaseMessage* message, int timestamp) {
    IoBuffer* payload = payloadOf(message);
    const uint8_t* bytes = payload->array() + payload->position();
    BaseMessage* copy = message->kind() == MessageKind::kVideo
                            ? static_cast<BaseMessage*>(new VideoMessage(bytes, payload->remaining()))
                            : static_cast<BaseMessage*>(new AudioMessage(bytes, payload->remaining()));
    copy->setTimestamp(timestamp);
    std::lock_guard<std::mutex> lock(m_delayMutex);
    m_delayQueue.emplace_back(copy);
}

int ClientBroadcastStream::getAudioSampleRate() const {
    switch (m_aacSampleIndex.load()) {
    case 1: return 88200;
    case 2: return 64000;
    case 3: return 48000;
    case 5: return 32000;
    case 6: return 24000;
    case 7: return 22050;
    case 8: return 16000;
    case 9: return 12000;
    default: return 44100;
    }
}

void ClientBroadcastStream::updateBitRate() {
    int64_t bits = m_currentBits.exchange(0);
    m_totalBits += bits;
    m_seconds += 1;
    m_lastBits[0] = m_lastBits[1].load();
    m_lastBits[1] = m_lastBits[2].load();
    m_lastBits[2] = bits;
    m_averageRate = static_cast<int32_t>(m_totalBits / (m_seconds * 1024));
}

int64_t ClientBroadcastStream::lastThreeSecondsBits() const {
    return m_lastBits[0] + m_lastBits[1] + m_lastBits[2];
}

void ClientBroadcastStream::sendPublishStart() {
    if (!m_publisherOutput) return;
    Status* status = new Status("NetStream.Publish.Start");
    status->setLevel("status");
    status->setClientid(getStreamId());
    status->setDetails(m_name);
    StatusMessage message(status);
    m_publisherOutput->pushMessage(&message);
}

void ClientBroadcastStream::closePublisherConnection() {
    if (RtmpConnectionRef connection = publisherConnection()) connection->close();
}

std::string ClientBroadcastStream::recordFile() const {
    std::lock_guard<std::mutex> lock(m_recordTextMutex);
    return m_recordFile;
}

void ClientBroadcastStream::setRecordFile(const std::string& file) {
    std::lock_guard<std::mutex> lock(m_recordTextMutex);
    m_recordFile = file;
}

void ClientBroadcastStream::deferStop(DeferredStop stop) {
    // A close's stop after a manual one: the close's counts, and a stopped mark asked by either stays.
    if (m_deferredStop) {
        stop.closing = stop.closing || m_deferredStop->closing;
        stop.markStopped = stop.markStopped || m_deferredStop->markStopped;
    }
    m_deferredStop = stop;
}

std::map<std::string, std::string> ClientBroadcastStream::recordParams() const {
    std::lock_guard<std::mutex> lock(m_recordTextMutex);
    return m_recordParams;
}

void ClientBroadcastStream::setRecordParams(const std::map<std::string, std::string>& params) {
    std::lock_guard<std::mutex> lock(m_recordTextMutex);
    m_recordParams = params;
}

void ClientBroadcastStream::setPublisherConnection(IRtmpConnection* connection) {
    RtmpConnectionRef held(connection);
    std::lock_guard<std::mutex> lock(m_publisherMutex);
    std::swap(m_publisherConnection, held);  // the one held before is let go of after the lock
}

RtmpConnectionRef ClientBroadcastStream::publisherConnection() const {
    std::lock_guard<std::mutex> lock(m_publisherMutex);
    return m_publisherConnection;
}

RtmpConnectionRef ClientBroadcastStream::takePublisherConnection() {
    std::lock_guard<std::mutex> lock(m_publisherMutex);
    return std::move(m_publisherConnection);
}

void ClientBroadcastStream::forgetPublisherConnection(IRtmpConnection* connection) {
    RtmpConnectionRef held;
    std::lock_guard<std::mutex> lock(m_publisherMutex);
    if (m_publisherConnection.get() == connection) std::swap(m_publisherConnection, held);
}

void ClientBroadcastStream::close() {
    {
        std::lock_guard<std::mutex> opening(m_openMutex);
        m_ended = true;  // also a stream that never started: it takes no outputs from now on
        if (m_closed.exchange(true)) {
            m_startRefused = true;
            return;
        }
        m_closedTick = static_cast<uint64_t>(platform::nowMs());
    }
    {
        std::lock_guard<std::mutex> wakeLock(m_wakeMutex);
    }
    m_closeWake.notify_all();
    logDebug("Close ClientBroadcastStream: %s:%s %d", m_app.c_str(), m_name.c_str(), logIdentity(this));
    try {
        std::vector<ClientBroadcastStream*> outputs;
        {
            // After an engine step that is starting outputs: each one taken here is registered (and
            // closed below through the registry) or was never started.
            std::lock_guard<std::mutex> starting(m_outputStartMutex);
            std::lock_guard<std::mutex> lock(m_outputMutex);
            outputs.assign(m_outputs.rbegin(), m_outputs.rend());
            m_outputs.clear();
        }
        // Closed outside m_outputMutex: an output's close takes its own locks and the registry's.
        for (ClientBroadcastStream* output : outputs) {
            ClientBroadcastStreamManager::getInstance().DelClientBroadcastStream(output, false);
        }
        {
            std::lock_guard<std::mutex> lock(m_tsMutex);
            dropTsEngineLocked(true);  // its HLS files are written after it
        }
        stopTasks();
        stopRecordingOnClose();
        removeDelayFilesOnClose();
        {
            std::lock_guard<std::recursive_mutex> book(ConsumerSubscriptions::mutex());
            for (IConsumer* engine : m_fanOut.takeOff([](ConsumerKind kind) { return kind == ConsumerKind::kPushEngine; })) {
                ConsumerSubscriptions::forget(engine);
                letGoOfPushEngine(engine);
            }
        }
        // Before the cache goes: a still-frame always-on stream takes its first key frame.
        handOverToAlwaysOn();
        // The players no always-on stream took leave with the stream's end: a player that leaves later
        // finds no stream in the record, so nothing reaches this one through the record once it has gone
        // to deferred deletion.
        removePlayConsumers();
        m_fanOut.clearCache();
        Stream::close();
    } catch (const std::exception&) {
        logWarn("Exception in ClientBroadcastStream::Close()");
    }
    m_hasData = false;
    logDebug("Exist Close ClientBroadcastStream: %s:%s %d", m_app.c_str(), m_name.c_str(), logIdentity(this));
}

void ClientBroadcastStream::handOverToAlwaysOn() {
    m_handedOver = true;
    IAlwaysOnRegistry* registry = streamServices().alwaysOn;
    IAlwaysOnStream* alwaysOn = registry ? registry->find(m_app, m_name) : nullptr;
    if (alwaysOn == nullptr) return;
    // The record's mutex is held across the move, so that a player that closes meanwhile is either
    // still here (and leaves from here) or already there (and leaves from there). The players are
    // subscribed there with this stream's lock released: the two streams' locks are never nested.
    std::lock_guard<std::recursive_mutex> book(ConsumerSubscriptions::mutex());
    if (alwaysOn->isStillFrameMode()) {
        std::vector<uint8_t> picture;
        {
            std::lock_guard<std::mutex> lock(m_gopMutex);
            picture = m_lastPictureKeyFrame;
        }
        if (picture.empty()) picture = m_fanOut.firstCachedPayload();
        if (!picture.empty()) {
            IoBuffer frame;
            frame.putBytes(picture.data(), static_cast<int>(picture.size()));
            alwaysOn->setStillFrame(&frame);
        }
        alwaysOn->startKeepAlive();
    }
    std::vector<IConsumer*> players = m_fanOut.takeOff(followsPlayers);
    for (IConsumer* consumer : players) ConsumerSubscriptions::forget(consumer);
    for (IConsumer* consumer : players) {
        consumer->resetTimeline();
        alwaysOn->subscribe(consumer);
    }
}
