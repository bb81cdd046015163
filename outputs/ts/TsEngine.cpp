#include "outputs/ts/TsEngine.h"

#include "common/Log.h"
#include "media/Message.h"
#include "media/RTMPMessage.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "outputs/ts/TsClient.h"
#include "outputs/ts/TsPackets.h"
#include "outputs/ts/UdpTsTarget.h"
#include "streams/ClientBroadcastStream.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr auto kIdleWait = std::chrono::milliseconds(100);

}  // namespace

TsEngine::TsEngine(ClientBroadcastStream& stream, int64_t segmentMs, TsSegmentSinkMaker makeSegmentSink)
    : m_stream(stream),
      m_name(stream.getApp() + "/" + stream.getName()),
      m_muxing(m_name, segmentMs),
      m_makeSegmentSink(std::move(makeSegmentSink)) {
    logDebug("start TsEngine %s", m_name.c_str());
    m_muxThread = std::thread([this] { muxThread(); });
    m_segmentThread = std::thread([this] { segmentThread(); });
}

TsEngine::~TsEngine() {
    m_running = false;
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        m_inputReady.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m_segmentMutex);
        m_segmentReady.notify_all();
    }
    m_muxThread.join();
    m_segmentThread.join();
    logDebug("stop TsEngine %s", m_name.c_str());
}

void TsEngine::pushMessage(RTMPMessage* message, int liveId) {
    IConsumer::pushMessage(message, liveId);
    if (!m_running || message == nullptr) return;
    BaseMessage* body = message->getBody();
    if (body == nullptr) return;
    const int type = body->getDataType();
    if (type != FlvTsMuxing::kAudio && type != FlvTsMuxing::kVideo) return;
    if (!m_configurationQueued) {
        // A late joiner starts from the stream's decoder configurations, sent once long before.
        m_configurationQueued = true;
        ClientBroadcastStream::CodecHeaders headers = m_stream.codecHeaders(false);
        if (headers.videoConfiguration) queueInput(FlvTsMuxing::kVideo, 0, headers.videoConfiguration.get());
        if (headers.audioConfiguration) queueInput(FlvTsMuxing::kAudio, 0, headers.audioConfiguration.get());
    }
    queueInput(type, body->getTimestamp(), body);
}

void TsEngine::queueInput(int type, int64_t timestampMs, BaseMessage* body) {
    IStreamData* data = dynamic_cast<IStreamData*>(body);
    IoBuffer* payload = data != nullptr ? data->getData() : nullptr;
    if (payload == nullptr || payload->limit() <= 0) return;
    Item item;
    item.type = type;
    item.timestampMs = timestampMs;
    item.payload.assign(payload->array(), payload->array() + payload->limit());
    std::lock_guard<std::mutex> lock(m_inputMutex);
    if (m_input.size() >= kMaxQueuedInput) {
        // The mux thread cannot keep up: the oldest media goes rather than memory without bound.
        if (!m_inputOverflowLogged) logWarn("TsEngine %s: input queue full, media dropped", m_name.c_str());
        m_inputOverflowLogged = true;
        m_input.pop_front();
    }
    m_input.push_back(std::move(item));
    m_inputReady.notify_one();
}

void TsEngine::muxThread() {
    while (m_running) {
        Item item;
        {
            std::unique_lock<std::mutex> lock(m_inputMutex);
            m_inputReady.wait_for(lock, kIdleWait, [this] { return !m_input.empty() || !m_running; });
            if (m_input.empty()) continue;
            item = std::move(m_input.front());
            m_input.pop_front();
        }
        try {
            if (item.type == FlvTsMuxing::kAudio) m_muxing.setAudioFallback(m_stream.m_aacSampleIndex, m_stream.m_aacChannels);
            for (const TsChunk& chunk : m_muxing.push(item.type, item.timestampMs, item.payload.data(), item.payload.size())) {
                sendUdp(chunk);
                sendHttp(chunk);
                queueForSegments(chunk);
            }
        } catch (const std::exception& error) {
            logError("TsEngine %s: Mux error: %s", m_name.c_str(), error.what());
        }
    }
}

void TsEngine::sendUdp(const TsChunk& chunk) {
    std::lock_guard<std::mutex> lock(m_udpMutex);
    if (m_udp.empty()) {
        m_datagram.clear();
        return;
    }
    const size_t datagramBytes = kPacketsPerDatagram * tspackets::kPacketSize;
    const uint8_t* bytes = chunk.bytes->data();
    for (int at = 0; at < chunk.size; at += tspackets::kPacketSize) {
        m_datagram.insert(m_datagram.end(), bytes + at, bytes + at + tspackets::kPacketSize);
        if (m_datagram.size() < datagramBytes) continue;
        for (auto& target : m_udp) target.second->send(m_datagram.data(), m_datagram.size());
        m_datagram.clear();
    }
}

void TsEngine::sendHttp(const TsChunk& chunk) {
    std::lock_guard<std::mutex> lock(m_httpMutex);
    for (TsClient* client : m_http) {
        IoSession* session = client->session();
        if (session->isClosed()) continue;  // its handler detaches it
        const bool room = session->canWrite(chunk.size);
        if (chunk.startsSegment) {
            client->joined = room;
            client->missedStarts = room ? 0 : client->missedStarts + 1;
            if (client->missedStarts >= kMissedStartsBeforeCut) {
                logWarn("TsEngine %s: HTTP-TS player %s reads nothing, disconnected", m_name.c_str(),
                        session->getRemoteIp().c_str());
                session->close();
            }
        } else if (!room) {
            client->joined = false;  // it picks up again at the next segment start
        }
        if (!client->joined) continue;
        static const uint8_t kNoHead = 0;
        session->enqueueShared(&kNoHead, 0, chunk.bytes.get(), 0, chunk.size);
        client->touch();
    }
}

void TsEngine::queueForSegments(const TsChunk& chunk) {
    if (m_hlsCount == 0) return;
    std::lock_guard<std::mutex> lock(m_segmentMutex);
    if (m_segmentQueue.size() >= kMaxQueuedSegmentChunks) m_segmentQueue.pop_front();
    m_segmentQueue.push_back(chunk);
    m_segmentReady.notify_one();
}

void TsEngine::segmentThread() {
    while (m_running) {
        TsChunk chunk;
        {
            std::unique_lock<std::mutex> lock(m_segmentMutex);
            m_segmentReady.wait_for(lock, kIdleWait, [this] { return !m_segmentQueue.empty() || !m_running; });
            if (m_segmentQueue.empty()) continue;
            chunk = std::move(m_segmentQueue.front());
            m_segmentQueue.pop_front();
        }
        try {
            std::lock_guard<std::mutex> lock(m_hlsMutex);
            for (auto& sink : m_hls) sink.second->take(chunk);
        } catch (const std::exception& error) {
            logError("TsEngine %s: HLS segment error: %s", m_name.c_str(), error.what());
        }
    }
}

void TsEngine::addUdpClient(const std::string& target) {
    std::lock_guard<std::mutex> lock(m_udpMutex);
    if (m_udp.count(target) != 0) return;
    std::unique_ptr<UdpTsTarget> udp = UdpTsTarget::open(target);
    if (!udp) return;
    m_udp.emplace(target, std::move(udp));
    m_udpCount = static_cast<int>(m_udp.size());
}

void TsEngine::addHlsClient(const std::string& streamPath) {
    if (!m_makeSegmentSink) {
        logInfo("TsEngine %s: no HLS writer here, %s gets no HLS", m_name.c_str(), streamPath.c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(m_hlsMutex);
    if (m_hls.count(streamPath) != 0) return;
    std::unique_ptr<ITsSegmentSink> sink = m_makeSegmentSink(streamPath);
    if (!sink) return;
    m_hls.emplace(streamPath, std::move(sink));
    m_hlsCount = static_cast<int>(m_hls.size());
}

void TsEngine::removeAllUdpClients() {
    std::lock_guard<std::mutex> lock(m_udpMutex);
    m_udp.clear();
    m_datagram.clear();
    m_udpCount = 0;
}

void TsEngine::removeAllHlsClients() {
    std::lock_guard<std::mutex> lock(m_hlsMutex);
    m_hls.clear();
    m_hlsCount = 0;
}

void TsEngine::addHttpClient(TsClient* client) {
    std::lock_guard<std::mutex> lock(m_httpMutex);
    if (std::find(m_http.begin(), m_http.end(), client) != m_http.end()) return;
    m_http.push_back(client);
    m_httpCount = static_cast<int>(m_http.size());
}

void TsEngine::removeHttpClient(TsClient* client) {
    std::lock_guard<std::mutex> lock(m_httpMutex);
    m_http.erase(std::remove(m_http.begin(), m_http.end(), client), m_http.end());
    m_httpCount = static_cast<int>(m_http.size());
}
