#include "streams/OutputBroadcastStream.h"

#include "common/Log.h"
#include "media/MediaMessages.h"
#include "netlib/IoBuffer.h"
#include "platform/Clock.h"
#include "streams/JobTimeline.h"
#include "streams/StreamPeerJobs.h"
#include "streams/StreamServices.h"
#include "streams/StreamTaskPool.h"
#include "streams/TransferJobSocket.h"

#include <algorithm>
#include <utility>

// What the output's task holds between its steps; it goes with the task.
struct OutputBroadcastStream::Link {
    bool engineFound = false;  // the last pass found a transfer program
    int64_t nextPassMs = 0;    // platform::nowMs of the connector's next pass
    std::string engineIp;      // the transfer program asked last
    int enginePort = 0;
    std::unique_ptr<PeerJob<TransferJobSocket::Opened>> opening;
    std::unique_ptr<TransferJobSocket> connection;
    // The connection's state: whether each kind's configuration went first, and the kind of the frame
    // whose bytes are on their way (for the log line of a send that times out).
    bool videoConfigSent = false;
    bool audioConfigSent = false;
    bool sendingVideo = false;
    JobTimeline timeline;
};

OutputBroadcastStream::OutputBroadcastStream(std::string requestJson) : m_requestJson(std::move(requestJson)) {}

OutputBroadcastStream::~OutputBroadcastStream() {
    logDebug("Delete OutputBroadcastStream");
    close();
    // A step still running on the pool uses this stream.
    streamTaskPool().cancel(m_task);
    logDebug("Exit Delete OutputBroadcastStream");
}

void OutputBroadcastStream::close() {
    if (!isClosed()) logDebug("Close OutputBroadcastStream");
    ClientBroadcastStream::close();
    m_queue.stop();
    // Not waited for: the source's close, which closes its outputs, may come from a network loop. The
    // connection ends with the task.
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        streamTaskPool().stop(m_task);
    }
    m_connected = false;
    logDebug("Exit Close OutputBroadcastStream");
}

void OutputBroadcastStream::pushMessage(BaseMessage* message) {
    if (message == nullptr || isClosed()) return;
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        if (!m_task) {
            auto link = std::make_shared<Link>();
            m_task = streamTaskPool().schedule([this, link] { return outputStep(*link); });
        }
    }
    const bool video = message->kind() == MessageKind::kVideo;
    if (!video && message->kind() != MessageKind::kAudio) return;
    IoBuffer* payload = static_cast<PayloadMessage*>(message)->getData();
    if (payload == nullptr || payload->limit() <= 0) return;
    QueuedFrame frame = QueuedFrame::of(video, message->getTimestamp(), reinterpret_cast<const uint8_t*>(payload->array()),
                                        static_cast<size_t>(payload->limit()));
    if (frame.configuration) {
        // Only the first configuration of each kind is kept; later ones pass as ordinary frames.
        std::atomic<bool>& have = video ? m_haveVideoConfig : m_haveAudioConfig;
        if (!have) {
            std::lock_guard<std::mutex> lock(m_configMutex);
            (video ? m_videoConfig : m_audioConfig) = frame.body;
            have = true;
        }
    }
    // What arrives while there is no connection is lost.
    if (m_connected) m_queue.push(std::move(frame));
}

int64_t OutputBroadcastStream::outputStep(Link& link) {
    if (isClosed()) return -1;
    const int64_t now = platform::nowMs();
    if (link.opening) takeOpened(link);
    if (!link.opening && now >= link.nextPassMs) connectPass(link, now);
    int64_t next = link.opening ? kPeerPollMs : link.nextPassMs - now;
    if (link.connection) next = std::min(next, exchange(link, now));
    return std::max<int64_t>(next, 0);
}

void OutputBroadcastStream::connectPass(Link& link, int64_t nowMs) {
    link.nextPassMs = nowMs + m_outputTimings.connectPassMs;
    std::string ip;
    int port = 0;
    ITransferEngines* engines = streamServices().transferEngines;
    const bool found = engines != nullptr && engines->find(&ip, &port);
    if (found && !link.engineFound) logInfo("find a TransferEngine, ip:%s, port:%d", ip.c_str(), port);
    link.engineFound = found;
    if (!found || link.connection) return;
    link.engineIp = ip;
    link.enginePort = port;
    const std::string request = m_requestJson;
    const int timeoutMs = m_outputTimings.ioTimeoutMs;
    link.opening = PeerJob<TransferJobSocket::Opened>::start(
        [ip, port, request, timeoutMs] { return TransferJobSocket::open(ip, port, "StreamTransfer", request, timeoutMs); },
        BlockingJobPool::Kind::kTransferProgram);
}

void OutputBroadcastStream::takeOpened(Link& link) {
    TransferJobSocket::Opened opened;
    int64_t endedMs = 0;
    if (!link.opening->take(opened, endedMs)) return;
    link.opening.reset();
    // The next pass comes a pass's pause after the attempt, as after a connect that waited.
    link.nextPassMs = endedMs + m_outputTimings.connectPassMs;
    const char* ip = link.engineIp.c_str();
    if (!opened.connection) {
        if (opened.sendFailed) {
            logError("send command StreamTransfer error to TransferEngine ip:%s, port:%d", ip, link.enginePort);
        } else {
            logError("Can't connect to TransferEngine ip:%s, port:%d", ip, link.enginePort);
        }
        link.engineFound = false;  // looked up afresh on the next pass
        return;
    }
    link.connection = std::move(opened.connection);
    link.videoConfigSent = link.audioConfigSent = false;
    link.timeline.newConnection();
    m_queue.clear();
    m_connected = true;
}

int64_t OutputBroadcastStream::exchange(Link& link, int64_t nowMs) {
    if (!sendQueued(link, nowMs)) return kPeerPollMs;
    return readRecords(link, nowMs);
}

bool OutputBroadcastStream::sendQueued(Link& link, int64_t nowMs) {
    TransferJobSocket& connection = *link.connection;
    PeerSend::Result result = connection.sent() ? PeerSend::Result::kSent : connection.sendWaiting(nowMs);
    QueuedFrame frame;
    while (result == PeerSend::Result::kSent && m_queue.pop(frame)) {
        bool& configSent = frame.video ? link.videoConfigSent : link.audioConfigSent;
        const uint8_t type = frame.video ? kMediaFrameVideo : kMediaFrameAudio;
        std::vector<uint8_t> bytes;
        if (!configSent) {
            // Each connection begins with the stored configuration; frames before it are dropped.
            std::lock_guard<std::mutex> lock(m_configMutex);
            const std::vector<uint8_t>& config = frame.video ? m_videoConfig : m_audioConfig;
            if (config.empty()) continue;
            appendMediaFrameRecord(bytes, static_cast<uint32_t>(frame.timestamp), type, config.data(), config.size());
        }
        appendMediaFrameRecord(bytes, static_cast<uint32_t>(frame.timestamp), type, frame.body.data(), frame.body.size());
        link.sendingVideo = frame.video;
        configSent = true;
        result = connection.send(bytes, nowMs);
    }
    if (result != PeerSend::Result::kFailed) return true;
    disconnect(link);
    return false;
}

int64_t OutputBroadcastStream::readRecords(Link& link, int64_t nowMs) {
    MediaFrameRecord record;
    size_t bytesRead = 0;
    while (!isClosed()) {
        if (bytesRead >= kPeerStepBytes) return 0;  // the other streams' turn; back at once
        const MediaFrameRead result = link.connection->readRecord(record, nowMs);
        if (result == MediaFrameRead::kPending) return kPeerPollMs;
        if (result != MediaFrameRead::kRecord) {
            if (!isClosed()) logError("%s", mediaFrameReadError(result));
            disconnect(link);
            return kPeerPollMs;
        }
        bytesRead += kMediaFrameRecordHeaderBytes + record.body.size();
        if (record.type != kMediaFrameVideo && record.type != kMediaFrameAudio) continue;
        std::unique_ptr<BaseMessage> message = mediaMessageOf(record, link.timeline.place(record.timestamp));
        // The base stream's fan-out, not the override above (that one sends to the transfer program).
        ClientBroadcastStream::pushMessage(message.get());
    }
    return kPeerPollMs;
}

void OutputBroadcastStream::disconnect(Link& link) {
    // The frame whose bytes are still on their way is lost with the connection: its send has failed,
    // whether the send timed out or the read found the connection broken.
    if (!link.connection->sent()) {
        logError("%s", link.sendingVideo ? "error in sending video data " : "error in sending audio data ");
    }
    link.connection.reset();
    m_connected = false;
}
