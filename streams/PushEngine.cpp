#include "streams/PushEngine.h"

#include "common/CommandFrameSocket.h"
#include "common/Log.h"
#include "common/UrlForLog.h"
#include "media/MediaMessages.h"
#include "media/MessageTypes.h"
#include "media/RTMPMessage.h"
#include "netlib/IoBuffer.h"
#include "platform/Clock.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/PeerSend.h"
#include "streams/RtmpChunkWriter.h"
#include "streams/StreamPeerJobs.h"
#include "streams/StreamTaskPool.h"

#include <librtmp/log.h>
#include <librtmp/rtmp.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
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

// One librtmp connection in publish mode. A connect job makes and opens it, blocking, then hands it to
// the engine's task, whose steps send on it without waiting; one thread at a time. The handle is freed by
// the destructor and used by nobody after that.
class PushEngine::Session {
public:
    Session(const std::string& url, int linkTimeoutSeconds)
        : m_url(url.begin(), url.end()), m_send(linkTimeoutSeconds * 1000) {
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

    // Set-up, connect (with the send time-out on the socket) and publish; logs the failing step. Blocks.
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
        // From here on nothing waits on the target: the steps' sends, and librtmp's own goodbye when the
        // handle closes.
        const int socket = m_rtmp->m_sb.sb_socket;
        const int flags = ::fcntl(socket, F_GETFL);
        return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
    }

    // Hands a message over and sends what the socket takes now (see PeerSend).
    PeerSend::Result send(int channel, RtmpChunkWriter::HeaderType header, uint8_t type, uint32_t timestamp,
                          const std::vector<uint8_t>& body, int64_t nowMs) {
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
        m_send.add(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), nowMs);
        return m_send.send(m_rtmp->m_sb.sb_socket, nowMs);
    }
    // Whether the last message handed over has gone.
    bool sent() const { return m_send.empty(); }
    PeerSend::Result sendWaiting(int64_t nowMs) { return m_send.send(m_rtmp->m_sb.sb_socket, nowMs); }

private:
    // RTMP_Connect with the socket's send time-out set between the socket connect and the handshake, so
    // that a target that stops reading fails a send of the handshake after the link time-out.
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
        const socklen_t addressLength = found->ai_addrlen;
        ::freeaddrinfo(found);
        // The library's own connect step waits out the kernel's SYN retries (about two minutes) on a
        // target that does not answer; the connection is made here within the link time-out instead, with
        // that time-out on its sends and receives, and handed to the library, which closes it.
        CommandFrameSocket socket;
        if (!socket.connectTo(reinterpret_cast<sockaddr*>(&address), addressLength, m_rtmp->Link.timeout * 1000)) {
            return false;
        }
        const int noDelay = 1;
        ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
        m_rtmp->m_sb.sb_socket = socket.release();
        return RTMP_Connect1(m_rtmp, nullptr) != 0;
    }

    std::vector<char> m_url;
    RTMP* m_rtmp = nullptr;
    std::unique_ptr<RtmpChunkWriter> m_writer;
    PeerSend m_send;
};

// What the engine's task holds between its steps; it goes with the task, and the connection with it.
struct PushEngine::Link {
    explicit Link(std::string url) : shownUrl(std::move(url)) {}
    // A connection that the engine's stop ends is logged as one that failed is.
    ~Link() {
        if (session) logInfo("PushEngine: connection to %s ended", shownUrl.c_str());
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const std::string shownUrl;
    std::unique_ptr<PeerJob<std::unique_ptr<Session>>> opening;
    std::unique_ptr<Session> session;
    PushFramePlanner planner;
};

PushEngine::PushEngine(ClientBroadcastStream& source, std::string url, Timings timings)
    : m_source(source),
      m_url(std::move(url)),
      m_shownUrl(urlForLog(m_url)),
      m_timings(timings),
      m_running(std::make_shared<std::atomic<bool>>(true)) {
    auto link = std::make_shared<Link>(m_shownUrl);
    m_task = streamTaskPool().schedule([this, link] { return step(*link); });
}

PushEngine::~PushEngine() {
    stop();
    // A step still running on the pool uses this engine.
    streamTaskPool().cancel(m_task);
}

void PushEngine::stop() {
    *m_running = false;
    // Not waited for: the stream stops its engines under its locks, maybe on a network loop.
    streamTaskPool().stop(m_task);
    m_queue.stop();
    m_connected = false;
}

void PushEngine::pushMessage(RTMPMessage* message, int liveId) {
    IConsumer::pushMessage(message, liveId);
    if (!m_connected || message == nullptr) return;
    BaseMessage* body = message->getBody();
    if (body == nullptr) return;
    const uint8_t type = body->getDataType();
    if (type != MessageType::kAudio && type != MessageType::kVideo) return;  // data and commands are not forwarded
    IoBuffer* payload = static_cast<PayloadMessage*>(body)->getData();
    if (payload == nullptr || payload->limit() <= 0) return;
    m_queue.push(QueuedFrame::of(type == MessageType::kVideo, timelineTimestamp(), reinterpret_cast<const uint8_t*>(payload->array()),
                                 static_cast<size_t>(payload->limit())));
}

int64_t PushEngine::step(Link& link) {
    if (!*m_running) return -1;
    if (link.session) return forward(link, platform::nowMs());
    if (link.opening) return takeOpened(link);
    return startOpening(link);
}

int64_t PushEngine::startOpening(Link& link) {
    const std::string url = m_url;
    const std::string shownUrl = m_shownUrl;
    const int linkTimeoutSeconds = m_timings.linkTimeoutSeconds;
    const std::shared_ptr<std::atomic<bool>> running = m_running;
    link.opening = PeerJob<std::unique_ptr<Session>>::start(
        [url, shownUrl, linkTimeoutSeconds, running]() -> std::unique_ptr<Session> {
            auto session = std::make_unique<Session>(url, linkTimeoutSeconds);
            if (!*running || !session->open(shownUrl)) return nullptr;
            return session;
        },
        BlockingJobPool::Kind::kOther);
    return link.opening ? kPeerPollMs : m_timings.retryMs;
}

int64_t PushEngine::takeOpened(Link& link) {
    std::unique_ptr<Session> session;
    int64_t endedMs = 0;
    if (!link.opening->take(session, endedMs)) return kPeerPollMs;
    link.opening.reset();
    if (!session) return pauseLeft(endedMs, m_timings.retryMs);
    link.session = std::move(session);
    logInfo("PushEngine: publishing to %s", m_shownUrl.c_str());
    return beginForwarding(link, platform::nowMs());
}

int64_t PushEngine::beginForwarding(Link& link, int64_t nowMs) {
    Session& session = *link.session;
    // The stream's metadata and decoder configurations first, with timestamp 0 and large headers.
    PeerSend::Result result = PeerSend::Result::kSent;
    std::unique_ptr<NotifyMessage> metaData(m_source.copyMetaData());
    if (metaData && metaData->getData() != nullptr) {
        IoBuffer* data = metaData->getData();
        std::vector<uint8_t> body(data->array(), data->array() + data->limit());
        result = session.send(kVideoChannel, RtmpChunkWriter::kLarge, 18, 0, body, nowMs);
    }
    ClientBroadcastStream::CodecHeaders headers = m_source.codecHeaders(false);
    for (BaseMessage* header : {headers.videoConfiguration.get(), headers.audioConfiguration.get()}) {
        if (header == nullptr || result == PeerSend::Result::kFailed) continue;
        IoBuffer* data = static_cast<PayloadMessage*>(header)->getData();
        std::vector<uint8_t> body(data->array(), data->array() + data->limit());
        const bool video = header == headers.videoConfiguration.get();
        result = session.send(video ? kVideoChannel : kAudioChannel, RtmpChunkWriter::kLarge, video ? 9 : 8, 0, body,
                              nowMs);
    }
    if (result == PeerSend::Result::kFailed) return connectionEnded(link);
    m_queue.clear();
    m_connected = true;
    link.planner.newConnection();
    return forward(link, nowMs);
}

int64_t PushEngine::forward(Link& link, int64_t nowMs) {
    Session& session = *link.session;
    PeerSend::Result result = session.sent() ? PeerSend::Result::kSent : session.sendWaiting(nowMs);
    QueuedFrame frame;
    while (result == PeerSend::Result::kSent && *m_running && m_queue.pop(frame)) {
        uint32_t delta = 0;
        if (!link.planner.plan(frame, &delta)) continue;
        result = session.send(frame.video ? kVideoChannel : kAudioChannel, RtmpChunkWriter::kMedium,
                              frame.video ? 9 : 8, delta, frame.body, nowMs);
    }
    if (result == PeerSend::Result::kFailed) return connectionEnded(link);
    return kPeerPollMs;
}

int64_t PushEngine::connectionEnded(Link& link) {
    m_connected = false;
    logInfo("PushEngine: connection to %s ended", m_shownUrl.c_str());
    link.session.reset();
    return m_timings.retryMs;
}
