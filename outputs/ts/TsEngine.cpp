/*
 * Feeds one live stream's audio and video into its TS core. pushMessage passes every message to
 * IConsumer::pushMessage first, then keeps only audio and video. Ahead of the first of those it
 * queues the stream's decoder configurations, once. Each payload is copied, with the stream's AAC
 * layout of that moment, into an Input for the core's queue. The client calls go straight to the
 * core, and the destructor closes it. The core is held by a shared pointer, so a mux step still
 * running after the engine is deleted keeps it alive.
 */
#include "outputs/ts/TsEngine.h"

#include "common/Log.h"
#include "media/Message.h"
#include "media/MessageTypes.h"
#include "media/RTMPMessage.h"
#include "netlib/IoBuffer.h"
#include "outputs/ts/TsEngineCore.h"
#include "streams/ClientBroadcastStream.h"

TsEngine::TsEngine(ClientBroadcastStream& stream, int64_t segmentMs, TsSegmentSinkMaker makeSegmentSink)
    : m_stream(stream),
      m_name(stream.getApp() + "/" + stream.getName()),
      m_core(std::make_shared<TsEngineCore>(m_name, segmentMs, std::move(makeSegmentSink))) {
    logDebug("start TsEngine %s", m_name.c_str());
}

TsEngine::~TsEngine() {
    // Closing first means no new step starts and the clients are let go before the engine's
    // members go; the core object itself may live on in a running step.
    m_core->close();
    logDebug("stop TsEngine %s", m_name.c_str());
}

void TsEngine::pushMessage(RTMPMessage* message, int liveId) {
    IConsumer::pushMessage(message, liveId);
    if (message == nullptr) return;
    BaseMessage* body = message->getBody();
    if (body == nullptr) return;
    const int type = body->getDataType();
    if (type != MessageType::kAudio && type != MessageType::kVideo) return;
    // The flag is set by the first audio or video message, not by the constructor, so
    // configurations are read from the stream only once media flows.
    if (!m_configurationQueued) {
        // A late joiner starts from the stream's decoder configurations, sent once long before.
        m_configurationQueued = true;
        ClientBroadcastStream::CodecHeaders headers = m_stream.codecHeaders(false);
        // Both configurations go in at time 0 and ahead of the triggering frame, so the muxing has
        // them before any media of the stream.
        if (headers.videoConfiguration) queueInput(MessageType::kVideo, 0, headers.videoConfiguration.get());
        if (headers.audioConfiguration) queueInput(MessageType::kAudio, 0, headers.audioConfiguration.get());
    }
    queueInput(type, timelineTimestamp(), body);
}

void TsEngine::queueInput(int type, int64_t timestampMs, BaseMessage* body) {
    IStreamData* data = dynamic_cast<IStreamData*>(body);
    IoBuffer* payload = data != nullptr ? data->getData() : nullptr;
    // A body that is not IStreamData, or one with an empty buffer, queues nothing; this also
    // covers a configuration without data.
    if (payload == nullptr || payload->limit() <= 0) return;
    TsEngineCore::Input input;
    input.type = type;
    input.timestampMs = timestampMs;
    // Read here, while the stream surely exists: a mux step may outlive it.
    input.aacSampleIndex = m_stream.aacSampleIndex();
    input.aacChannels = m_stream.aacChannels();
    // The Input owns a copy of bytes [0, limit) of the buffer, so it stays valid after this call
    // returns, whatever becomes of the message.
    input.payload.assign(payload->array(), payload->array() + payload->limit());
    m_core->queueInput(std::move(input));
}

void TsEngine::addUdpClient(const std::string& target) { m_core->addUdpClient(target); }

void TsEngine::addHlsClient(const std::string& streamPath) { m_core->addHlsClient(streamPath); }

void TsEngine::removeAllUdpClients() { m_core->removeAllUdpClients(); }

void TsEngine::removeAllHlsClients() { m_core->removeAllHlsClients(); }

void TsEngine::addHttpClient(TsClient* client) { m_core->addHttpClient(client); }

void TsEngine::removeHttpClient(TsClient* client) { m_core->removeHttpClient(client); }

int TsEngine::udpClientCount() { return m_core->udpClientCount(); }

int TsEngine::hlsClientCount() { return m_core->hlsClientCount(); }

int TsEngine::getClientCount() {
    // The three counts are read one after another without a common lock, so the sum can mix
    // moments when clients come and go meanwhile.
    return m_core->udpClientCount() + m_core->hlsClientCount() + m_core->httpClientCount();
}
