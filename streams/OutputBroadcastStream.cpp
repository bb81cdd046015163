#include "streams/OutputBroadcastStream.h"

#include "common/Log.h"
#include "common/StartThread.h"
#include "media/MediaMessages.h"
#include "netlib/IoBuffer.h"
#include "streams/StreamServices.h"
#include "streams/TransferJobSocket.h"

#include <cstring>
#include <exception>
#include <utility>

namespace {

// The longest wait of the sender for a frame, so that it sees a close in time.
const int kSenderPollMs = 100;
const int kReaderPollMs = 2;

}  // namespace

OutputBroadcastStream::OutputBroadcastStream(std::string requestJson) : m_requestJson(std::move(requestJson)) {}

OutputBroadcastStream::~OutputBroadcastStream() {
    logDebug("Delete OutputBroadcastStream");
    close();
    for (std::thread* thread : {&m_readerThread, &m_senderThread, &m_connectorThread}) {
        if (thread->joinable()) thread->join();
    }
    logDebug("Exit Delete OutputBroadcastStream");
}

void OutputBroadcastStream::close() {
    if (!isClosed()) logDebug("Close OutputBroadcastStream");
    ClientBroadcastStream::close();
    m_queue.stop();
    std::shared_ptr<TransferJobSocket> connection = currentConnection(nullptr);
    if (connection) disconnect(connection);
    logDebug("Exit Close OutputBroadcastStream");
}

void OutputBroadcastStream::pushMessage(BaseMessage* message) {
    if (message == nullptr || isClosed()) return;
    if (!m_threadsStarted.exchange(true)) {
        startThread(m_connectorThread, "OutputConnector", [this] { connectorThread(); });
        startThread(m_readerThread, "OutputReader", [this] { readerThread(); });
        startThread(m_senderThread, "OutputSender", [this] { senderThread(); });
    }
    const bool video = std::strcmp(message->getClassName(), "VideoMessage") == 0;
    if (!video && std::strcmp(message->getClassName(), "AudioMessage") != 0) return;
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

std::shared_ptr<TransferJobSocket> OutputBroadcastStream::currentConnection(uint64_t* generation) {
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    if (generation != nullptr) *generation = m_generation;
    return m_connection;
}

void OutputBroadcastStream::disconnect(const std::shared_ptr<TransferJobSocket>& connection) {
    connection->shutDown();
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    if (m_connection != connection) return;
    m_connection.reset();
    m_connected = false;
}

void OutputBroadcastStream::connectorThread() {
    try {
        bool engineFound = false;
        while (!isClosed()) {
            std::string ip;
            int port = 0;
            ITransferEngines* engines = streamServices().transferEngines;
            const bool found = engines != nullptr && engines->find(&ip, &port);
            if (found && !engineFound) logInfo("find a TransferEngine, ip:%s, port:%d", ip.c_str(), port);
            engineFound = found;
            if (found && !currentConnection(nullptr)) {
                bool sendFailed = false;
                std::shared_ptr<TransferJobSocket> connection = TransferJobSocket::open(
                    ip, port, "StreamTransfer", m_requestJson, m_outputTimings.ioTimeoutMs, sendFailed);
                if (!connection) {
                    if (sendFailed) {
                        logError("send command StreamTransfer error to TransferEngine ip:%s, port:%d", ip.c_str(), port);
                    } else {
                        logError("Can't connect to TransferEngine ip:%s, port:%d", ip.c_str(), port);
                    }
                    engineFound = false;  // looked up afresh on the next pass
                } else {
                    std::lock_guard<std::mutex> lock(m_connectionMutex);
                    m_connection = connection;
                    ++m_generation;
                    m_queue.clear();
                    m_connected = true;
                }
            }
            sleepUnlessClosed(m_outputTimings.connectPassMs);
        }
    } catch (const std::exception& error) {
        logWarn("OutputBroadcastStream %s/%s: connector ended by %s", m_app.c_str(), m_name.c_str(), error.what());
    }
}

void OutputBroadcastStream::senderThread() {
    try {
        uint64_t sentGeneration = 0;
        bool videoConfigSent = false;
        bool audioConfigSent = false;
        QueuedFrame frame;
        while (!isClosed()) {
            if (!m_queue.pop(frame, kSenderPollMs)) continue;
            uint64_t generation = 0;
            std::shared_ptr<TransferJobSocket> connection = currentConnection(&generation);
            if (!connection) continue;
            if (generation != sentGeneration) {
                sentGeneration = generation;
                videoConfigSent = audioConfigSent = false;
            }
            bool& configSent = frame.video ? videoConfigSent : audioConfigSent;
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
            if (!connection->sendAll(bytes)) {
                logError("%s", frame.video ? "error in sending video data " : "error in sending audio data ");
                disconnect(connection);
                continue;
            }
            configSent = true;
        }
    } catch (const std::exception& error) {
        logWarn("OutputBroadcastStream %s/%s: sender ended by %s", m_app.c_str(), m_name.c_str(), error.what());
    }
}

void OutputBroadcastStream::readerThread() {
    try {
        uint64_t readGeneration = 0;
        MediaFrameRecord record;
        while (!isClosed()) {
            uint64_t generation = 0;
            std::shared_ptr<TransferJobSocket> connection = currentConnection(&generation);
            if (!connection) {
                sleepUnlessClosed(kReaderPollMs);
                continue;
            }
            if (generation != readGeneration) {
                readGeneration = generation;
                m_timeline.newConnection();
            }
            const MediaFrameRead result = connection->readRecord(record);
            if (result != MediaFrameRead::kRecord) {
                if (!isClosed()) logError("%s", mediaFrameReadError(result));
                disconnect(connection);
                continue;
            }
            if (record.type != kMediaFrameVideo && record.type != kMediaFrameAudio) continue;
            std::unique_ptr<BaseMessage> message = mediaMessageOf(record, m_timeline.place(record.timestamp));
            // The base stream's fan-out, not the override above (that one sends to the transfer program).
            ClientBroadcastStream::pushMessage(message.get());
        }
    } catch (const std::exception& error) {
        logWarn("OutputBroadcastStream %s/%s: reader ended by %s", m_app.c_str(), m_name.c_str(), error.what());
    }
}

