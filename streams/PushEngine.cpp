#include "streams/PushEngine.h"

#include "common/Log.h"
#include "common/StartThread.h"
#include "common/UrlForLog.h"
#include "media/MediaMessages.h"
#include "media/RTMPMessage.h"
#include "netlib/IoBuffer.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/RtmpChunkWriter.h"

#include <librtmp/log.h>
#include <librtmp/rtmp.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

namespace {

// The chunk streams of the engine's media, as the target sees them.
const int kAudioChannel = 3;
const int kVideoChannel = 4;
const int kPopWaitMs = 100;

void libraryLog(int level, const char* format, va_list arguments) {
    if (level > RTMP_LOGWARNING) return;
    char line[512];
    std::vsnprintf(line, sizeof(line), format, arguments);
    logDebug("librtmp: %s", line);
}

// The library's process-wide set-up (its log goes to ours), once; RTMP_Init one caller at a time.
std::mutex& initMutex() {
    static std::mutex mutex;
    return mutex;
}

void initialiseHandle(RTMP* rtmp) {
    static std::once_flag once;
    std::call_once(once, [] {
        RTMP_LogSetCallback(libraryLog);
        RTMP_LogSetLevel(RTMP_LOGWARNING);
    });
    std::lock_guard<std::mutex> lock(initMutex());
    RTMP_Init(rtmp);
}

}  // namespace

void PushFramePlanner::newConnection() {
    m_started = false;
    m_keyFrameSeen = false;
}

bool PushFramePlanner::plan(const QueuedFrame& frame, uint32_t* delta) {
    if (frame.video && !frame.configuration && !m_keyFrameSeen) {
        if (!frame.keyFrame) return false;
        m_keyFrameSeen = true;
    }
    if (!m_started) {
        m_started = true;
        m_lastAudio = m_lastVideo = frame.timestamp;
    }
    int64_t& last = frame.video ? m_lastVideo : m_lastAudio;
    const int64_t difference = int64_t(frame.timestamp) - last;
    *delta = difference > 0 ? static_cast<uint32_t>(difference) : 0;
    if (difference > 0) last = frame.timestamp;
    return true;
}

// One librtmp connection in publish mode; the engine's thread only. The handle is freed by the
// destructor and used by nobody after that.
class PushEngine::Session {
public:
    Session(const std::string& url, int linkTimeoutSeconds) : m_url(url.begin(), url.end()) {
        m_url.push_back('\0');  // librtmp keeps pointers into the URL text for the handle's life
        m_rtmp = RTMP_Alloc();
        if (m_rtmp == nullptr) return;
        initialiseHandle(m_rtmp);
        m_rtmp->Link.timeout = linkTimeoutSeconds;
    }
    ~Session() {
        if (m_rtmp == nullptr) return;
        RTMP_Close(m_rtmp);
        RTMP_Free(m_rtmp);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Set-up, connect (with the send time-out on the socket) and publish; logs the failing step.
    bool open(const std::string& urlForLogs) {
        if (m_rtmp == nullptr) return false;
        if (!RTMP_SetupURL(m_rtmp, m_url.data())) {
            logInfo("RTMP_SetupURL Fail: %s", urlForLogs.c_str());
            return false;
        }
        RTMP_EnableWrite(m_rtmp);
        if (!connect()) {
            logInfo("RTMP_Connect Fail: %s", urlForLogs.c_str());
            return false;
        }
        if (!RTMP_ConnectStream(m_rtmp, 0)) {
            logInfo("RTMP_ConnectStream Fail: %s", urlForLogs.c_str());
            return false;
        }
        m_writer = std::make_unique<RtmpChunkWriter>(m_rtmp->m_outChunkSize);
        return true;
    }

    int socket() const { return m_rtmp != nullptr ? m_rtmp->m_sb.sb_socket : -1; }

    bool send(int channel, RtmpChunkWriter::HeaderType header, uint8_t type, uint32_t timestamp,
              const std::vector<uint8_t>& body) {
        RtmpChunkWriter::Packet packet;
        packet.channel = channel;
        packet.header = header;
        packet.type = type;
        packet.timestamp = timestamp;
        packet.streamId = m_rtmp->m_stream_id;
        packet.body = body.data();
        packet.size = static_cast<uint32_t>(body.size());
        std::string bytes;
        m_writer->write(packet, bytes);
        return sendAll(bytes);
    }

private:
    // RTMP_Connect with the socket's send time-out set between the socket connect and the handshake, so
    // that a target that stops reading fails a send after the link time-out.
    bool connect() {
        const AVal& host = m_rtmp->Link.hostname;
        const std::string hostText(host.av_val != nullptr ? host.av_val : "", static_cast<size_t>(host.av_len));
        const std::string port = std::to_string(m_rtmp->Link.port != 0 ? m_rtmp->Link.port : 1935);
        addrinfo hints{};
        hints.ai_family = AF_INET;  // the library's socket connect step takes IPv4 addresses
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(hostText.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return false;
        sockaddr_storage address{};
        std::memcpy(&address, found->ai_addr, found->ai_addrlen);
        ::freeaddrinfo(found);
        if (!RTMP_Connect0(m_rtmp, reinterpret_cast<sockaddr*>(&address))) return false;
        timeval timeout{};
        timeout.tv_sec = m_rtmp->Link.timeout;
        if (::setsockopt(m_rtmp->m_sb.sb_socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
            logError("RTMP_Connect0, Setting socket send timeout to %ds failed!", m_rtmp->Link.timeout);
        }
        return RTMP_Connect1(m_rtmp, nullptr) != 0;
    }

    bool sendAll(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t done = ::send(m_rtmp->m_sb.sb_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) return false;
            sent += static_cast<size_t>(done);
        }
        return true;
    }

    std::vector<char> m_url;
    RTMP* m_rtmp = nullptr;
    std::unique_ptr<RtmpChunkWriter> m_writer;
};

PushEngine::PushEngine(ClientBroadcastStream& source, std::string url, Timings timings)
    : m_source(source), m_url(std::move(url)), m_timings(timings) {
    startThread(m_thread, "PushEngine", [this] { run(); });
}

PushEngine::~PushEngine() {
    stop();
    if (m_thread.joinable()) m_thread.join();
}

void PushEngine::stop() {
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_running = false;
        // A send blocked on a stalled target ends now rather than after the send time-out.
        if (m_openSocket >= 0) ::shutdown(m_openSocket, SHUT_RDWR);
    }
    m_wake.notify_all();
    m_queue.stop();
}

bool PushEngine::waitUnlessStopped(int milliseconds) {
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !m_running.load(); });
    return m_running;
}

void PushEngine::pushMessage(RTMPMessage* message, int liveId) {
    IConsumer::pushMessage(message, liveId);
    if (!m_connected || message == nullptr) return;
    BaseMessage* body = message->getBody();
    if (body == nullptr) return;
    const uint8_t type = body->getDataType();
    if (type != 8 && type != 9) return;  // data and commands are not forwarded
    IoBuffer* payload = static_cast<PayloadMessage*>(body)->getData();
    if (payload == nullptr || payload->limit() <= 0) return;
    m_queue.push(QueuedFrame::of(type == 9, body->getTimestamp(), reinterpret_cast<const uint8_t*>(payload->array()),
                                 static_cast<size_t>(payload->limit())));
}

void PushEngine::run() {
    const std::string shownUrl = urlForLog(m_url);
    try {
        while (m_running) {
            {
                Session session(m_url, m_timings.linkTimeoutSeconds);
                if (m_running && session.open(shownUrl)) {
                    {
                        std::lock_guard<std::mutex> lock(m_wakeMutex);
                        m_openSocket = session.socket();
                        if (!m_running) ::shutdown(m_openSocket, SHUT_RDWR);
                    }
                    logInfo("PushEngine: publishing to %s", shownUrl.c_str());
                    forward(session);
                    logInfo("PushEngine: connection to %s ended", shownUrl.c_str());
                    // Before the session closes the socket, so that stop() never reaches a closed one.
                    std::lock_guard<std::mutex> lock(m_wakeMutex);
                    m_openSocket = -1;
                }
            }
            waitUnlessStopped(m_timings.retryMs);
        }
    } catch (const std::exception& error) {
        logWarn("PushEngine %s: ended by %s", shownUrl.c_str(), error.what());
    }
    m_connected = false;
}

void PushEngine::forward(Session& session) {
    // The stream's metadata and decoder configurations first, with timestamp 0 and large headers; their
    // sends decide nothing.
    std::unique_ptr<NotifyMessage> metaData(m_source.copyMetaData());
    if (metaData && metaData->getData() != nullptr) {
        IoBuffer* data = metaData->getData();
        std::vector<uint8_t> body(data->array(), data->array() + data->limit());
        (void)session.send(kVideoChannel, RtmpChunkWriter::kLarge, 18, 0, body);
    }
    ClientBroadcastStream::CodecHeaders headers = m_source.codecHeaders(false);
    for (BaseMessage* header : {headers.videoConfiguration.get(), headers.audioConfiguration.get()}) {
        if (header == nullptr) continue;
        IoBuffer* data = static_cast<PayloadMessage*>(header)->getData();
        std::vector<uint8_t> body(data->array(), data->array() + data->limit());
        const bool video = header == headers.videoConfiguration.get();
        (void)session.send(video ? kVideoChannel : kAudioChannel, RtmpChunkWriter::kLarge, video ? 9 : 8, 0, body);
    }
    m_queue.clear();
    m_connected = true;
    PushFramePlanner planner;
    planner.newConnection();
    QueuedFrame frame;
    while (m_running) {
        if (!m_queue.pop(frame, kPopWaitMs)) continue;
        uint32_t delta = 0;
        if (!planner.plan(frame, &delta)) continue;
        if (!session.send(frame.video ? kVideoChannel : kAudioChannel, RtmpChunkWriter::kMedium, frame.video ? 9 : 8,
                          delta, frame.body)) {
            break;
        }
    }
    m_connected = false;
}
