#include "outputs/rtsp/RTSPConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <ctime>
#include <exception>

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "outputs/rtsp/RtpOutput.h"
#include "outputs/rtsp/RtspPlayEngine.h"
#include "server/stats/StatisticManager.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/JoinLookingAgain.h"
#include "streams/PlayServices.h"
#include "streams/PresetBroadcastStream.h"
#include "vod/VodMockBroadcastStream.h"

namespace {

constexpr int kRtspViewer = 2;

// The peer of a connected socket; of no family when it cannot be read.
sockaddr_storage peerOf(int socket) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (socket < 0 || ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return sockaddr_storage{};
    return peer;
}

}  // namespace

// The request's share of the backlog, given back when the last step of the request that holds it goes
// (done, or dropped when the line ends): a request whose steps wait still counts.
class RTSPConnection::Answered {
public:
    Answered(ReceiveBacklog& backlog, int64_t bytes) : m_backlog(backlog), m_bytes(bytes) { m_backlog.take(m_bytes); }
    ~Answered() { m_backlog.giveBack(m_bytes); }
    Answered(const Answered&) = delete;
    Answered& operator=(const Answered&) = delete;

private:
    ReceiveBacklog& m_backlog;
    const int64_t m_bytes;
};

RTSPConnection::RTSPConnection(IoSession* session)
    : m_session(session),
      m_peer(peerOf(session->getSocket())),
      m_backlog(session, kMaxQueuedRequests, kMaxQueuedBytes),
      m_line([session](const char* reason) {
          logError("RTSP request of %s failed: %s", session->getRemoteIpForLog().c_str(), reason);
      }) {
    s_allocated.fetch_add(1, std::memory_order_relaxed);
}

std::atomic<int> RTSPConnection::s_allocated{0};

RTSPConnection::~RTSPConnection() { s_allocated.fetch_sub(1, std::memory_order_relaxed); }

void RTSPConnection::post(std::unique_ptr<RTSPPacket> packet) {
    if (m_closed.load()) return;
    std::shared_ptr<RTSPPacket> shared(std::move(packet));
    auto answered = std::make_shared<Answered>(m_backlog, static_cast<int64_t>(shared->requestText.size()));
    if (shared->method == "DESCRIBE") {
        m_line.post([this, shared, answered] {
            guarded(shared->method, [&] {
                m_cseq = shared->cseq;
                handleDescribe(shared, answered);
            });
        });
    } else {
        m_line.post([this, shared, answered] { handleRequest(*shared); });
    }
}

void RTSPConnection::close() {
    m_closed.store(true);
    logDebug("RTSP connection of %s closed: at most %d requests (%lld bytes) waited for their answers at once",
             m_session->getRemoteIpForLog().c_str(), m_backlog.mostRequests(),
             static_cast<long long>(m_backlog.mostBytes()));
    // The line's steps reach the connection by `this`, the session no longer does: it goes as the line
    // ends (which its end allows), with what it still held.
    m_line.end([this] {
        stopPlaying();
        releaseFileStream();
        delete this;
    });
}

void RTSPConnection::endPlayAtStop(std::shared_ptr<void> hold) {
    m_line.post([this, hold = std::move(hold)] {
        if (m_closed.load()) return;
        if (m_engine) {
            if (m_fileMode && m_fileStream != nullptr) m_fileStream->StopPlay();
            m_engine->sendBye();
            stopPlaying();
        }
        m_session->closeWhenSent(hold);
    });
}

void RTSPConnection::handleRequest(const RTSPPacket& packet) {
    guarded(packet.method, [&] {
        m_cseq = packet.cseq;
        logDebug("RTSP command is %s", packet.method.c_str());
        if (packet.method == "OPTIONS") {
            handleOptions();
        } else if (packet.method == "SETUP") {
            handleSetup(packet);
        } else if (packet.method == "PLAY") {
            handlePlay();
        } else if (packet.method == "PAUSE") {
            handlePause();
        } else if (packet.method == "TEARDOWN") {
            stopPlaying();
            handleDefault();
        } else {
            handleDefault();
        }
    });
}

void RTSPConnection::guarded(const std::string& method, const std::function<void()>& step) {
    if (m_closed.load()) return;
    try {
        step();
    } catch (const std::exception& error) {
        logError("RTSP %s of %s failed: %s", method.c_str(), m_session->getRemoteIpForLog().c_str(), error.what());
        sendText("RTSP/1.0 400 Bad Request\r\n" + dateLine() + "Allow: " + kMethods + "\r\n\r\n");
    }
}

void RTSPConnection::handleOptions() {
    sendText("RTSP/1.0 200 OK\r\nCSeq: " + m_cseq + "\r\n" + dateLine() + "Public: " + kMethods + "\r\n\r\n");
}

void RTSPConnection::ensureClientSession() {
    if (m_hasClientSession) return;
    m_sessionId = static_cast<uint32_t>(ServerUtil::random32());
    m_hasClientSession = true;
}

void RTSPConnection::handleSetup(const RTSPPacket& packet) {
    TrackTransport* track = packet.control == "video" ? &m_video : packet.control == "audio" ? &m_audio : nullptr;
    if (track == nullptr) {
        sendStatus("404 Stream Not Found");
        return;
    }
    const RtspTransport transport = RtspTransport::parse(packet.requestText);
    // Nothing could reach the player: a raw form this server does not send, or UDP without a port to
    // send to or to a peer whose address is neither IPv4 nor IPv6.
    const bool udpUnserved = transport.mode == RtspTransport::kUdp &&
                             (transport.clientRtpPort <= 0 || !UdpRtpOutput::canSendTo(m_peer));
    if (transport.mode == RtspTransport::kRaw || udpUnserved) {
        sendStatus("461 Unsupported Transport");
        return;
    }
    ensureClientSession();
    m_mode = transport.mode;
    track->setUp = true;
    const bool video = track == &m_video;
    const char* ssrc = video ? "ssrc=0000000A;mode=PLAY" : "ssrc=0000000C;mode=PLAY";
    char session[16];
    std::snprintf(session, sizeof(session), "%08X", m_sessionId);
    std::string transportLine;
    if (m_mode == RtspTransport::kTcp) {
        int first = transport.firstChannel;
        int second = transport.secondChannel;
        if (first < 0) {  // the client left the channels to the server
            first = video ? 0 : 2;
            second = first + 1;
        }
        track->channel = first;
        logDebug("current stream mode is RTSP over TCP");
        transportLine = "RTP/AVP/TCP;unicast;destination=" + m_session->getRemoteIp() + ";source=" + localAddress() +
                        ";interleaved=" + std::to_string(first) + "-" + std::to_string(second) + ";" + ssrc;
    } else {
        track->rtpPort = transport.clientRtpPort;
        track->rtcpPort = transport.clientRtcpPort;
        logDebug("current stream mode is RTSP over UDP");
        transportLine = "RTP/AVP/UDP;unicast;client_port=" + std::to_string(transport.clientRtpPort) + "-" +
                        std::to_string(transport.clientRtcpPort) + ";server_port=2276-2277;" + ssrc;
    }
    sendText("RTSP/1.0 200 OK\r\nCSeq: " + m_cseq + "\r\n" + dateLine() + "Transport: " + transportLine +
             "\r\nSession: " + session + "\r\n\r\n");
}

void RTSPConnection::handlePlay() {
    if (!m_hasClientSession) {
        sendStatus("454 Session Not Found");
        return;
    }
    if (!m_described) {
        sendStatus("455 Method Not Valid in This State");
        return;
    }
    // The stream is looked up again: the one DESCRIBE found may have ended since.
    auto liveStream = [this] {
        std::shared_ptr<ClientBroadcastStream> stream = playRegistry().holdStream(m_app, m_name);
        return stream != nullptr ? stream : lastingStream(PresetBroadcastStream::current());
    };
    if (!m_fileMode && liveStream() == nullptr) {
        sendStatus("404 Stream Not Found");
        return;
    }
    stopPlaying();
    char session[16];
    std::snprintf(session, sizeof(session), "%08X", m_sessionId);

    RtpMediaSetup setup = m_setup;
    setup.video = setup.video && m_video.setUp;
    setup.audio = setup.audio && m_audio.setUp;
    std::unique_ptr<RtpOutput> output;
    std::string keepAlive;
    if (m_mode == RtspTransport::kTcp) {
        output = std::make_unique<InterleavedRtpOutput>(m_session.get(), m_video.setUp ? m_video.channel : -1,
                                                        m_audio.setUp ? m_audio.channel : -1);
    } else {
        output = std::make_unique<UdpRtpOutput>(m_peer,
                                                UdpRtpOutput::Ports{m_video.setUp ? m_video.rtpPort : 0, m_video.rtcpPort},
                                                UdpRtpOutput::Ports{m_audio.setUp ? m_audio.rtpPort : 0, m_audio.rtcpPort});
        keepAlive = "GET_PARAMETER " + m_url + " RTSP/1.0\r\nCSeq: " + m_cseq +
                    "\r\nUser-Agent: LibVLC/2.0.2 (LIVE555 Streaming Media v2011.12.23)\r\nSession: " + session + "\r\n\r\n";
    }
    m_record = ClientUserInfo();
    m_record.ip = m_session->getRemoteIp();
    m_record.setConnectTime(LocalDateTime::now());
    m_record.appname = m_app;
    m_record.livename = m_name;
    m_record.liveId = playRegistry().getLiveId(m_app, m_name);
    m_record.type = kRtspViewer;
    m_engine = std::make_unique<RtspPlayEngine>(m_session.get(), std::move(output), setup, keepAlive,
                                                m_session->getRemoteIpForLog() + " of " + m_app + "/" + m_name);
    m_engine->setUserId(m_record.getId());
    // The reply goes out as a stream takes the engine, before its first packet; a live stream that
    // closes meanwhile refuses it, and the channel's stream of then is looked for.
    auto reply = [&] {
        sendText("RTSP/1.0 200 OK\r\nCSeq: " + m_cseq + "\r\n" + dateLine() + "Session: " + session +
                 "\r\nRange: npt=0.000-\r\n\r\n");
    };
    const bool joined = m_fileMode ? m_fileStream != nullptr && m_fileStream->subscribe(m_engine.get(), reply)
                                   : joinLookingAgain(liveStream, [&](const std::shared_ptr<ClientBroadcastStream>& stream) {
                                         return stream->subscribe(m_engine.get(), reply);
                                     });
    if (!joined) {
        m_engine.reset();  // listed nowhere, nothing sent
        sendStatus("404 Stream Not Found");
        return;
    }
    if (m_fileMode) {
        const uint64_t generation = ++m_playGeneration;
        // On the file's last pacing step, which never comes once close or DESCRIBE has stopped the play:
        // the end is handled on the connection's line, after the requests already queued.
        // A read its disk does not answer in time ends the session: the player, whose PLAY was answered,
        // would otherwise wait for media that does not come until the disk answers.
        m_fileStream->StartPlay(
            [this, generation] { m_line.post([this, generation] { finishFilePlay(generation); }); },
            [session = m_session, name = m_app + "/" + m_name] {
                logDebug("RTSP play of %s from %s ends: its file's disk does not answer", name.c_str(),
                         session->getRemoteIpForLog().c_str());
                session->close();
            });
    }
    StatisticManager::getInstance().addUserInfo(m_record);
    m_recorded = true;
}

void RTSPConnection::handlePause() {
    if (!m_hasClientSession) {
        sendStatus("454 Session Not Found");
        return;
    }
    if (m_fileMode && m_fileStream != nullptr) {
        m_fileStream->StopPlay();
        if (m_engine) ClientBroadcastStream::leaveAnyStream(m_engine.get());
    }
    sendStatusWithSession("200 OK");
}

void RTSPConnection::finishFilePlay(uint64_t generation) {
    if (m_closed.load() || generation != m_playGeneration || !m_engine || m_fileStream == nullptr) return;
    m_fileStream->StopPlay();  // cancels the ended play: the engine is sent nothing more
    m_engine->sendBye();
    logDebug("RTSP play of %s/%s reached the end of the file", m_app.c_str(), m_name.c_str());
    stopPlaying();
}

void RTSPConnection::handleDefault() {
    ensureClientSession();
    sendStatusWithSession("200 OK");
}

void RTSPConnection::stopPlaying() {
    if (m_fileMode && m_fileStream != nullptr) m_fileStream->StopPlay();
    if (m_engine) {
        // Once off the stream's list the engine is not called any more.
        ClientBroadcastStream::leaveAnyStream(m_engine.get());
        m_engine.reset();
    }
    if (m_recorded) {
        StatisticManager::getInstance().removeUserInfo(m_record);
        m_recorded = false;
    }
}

void RTSPConnection::releaseFileStream() {
    if (m_fileStream == nullptr) return;
    m_fileStream->StopPlay();
    m_fileStream->close();
    // Its engine has left it and its pacing has stopped: nothing else holds it.
    m_fileStream.reset();
}

void RTSPConnection::sendText(const std::string& text) {
    auto* buffer = new IoBuffer(static_cast<int>(text.size()));
    buffer->putString(text);
    m_session->enqueueWrite(buffer);
}

void RTSPConnection::sendStatus(const std::string& status) {
    sendText("RTSP/1.0 " + status + "\r\nCSeq: " + m_cseq + "\r\n" + dateLine() + "\r\n");
}

void RTSPConnection::sendStatusWithSession(const std::string& status) {
    char session[16];
    std::snprintf(session, sizeof(session), "%08X", m_sessionId);
    sendText("RTSP/1.0 " + status + "\r\nCSeq: " + m_cseq + "\r\n" + dateLine() + "Session: " + session + "\r\n\r\n");
}

std::string RTSPConnection::dateLine() const {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    std::strftime(text, sizeof(text), "Date: %a, %b %d %Y %H:%M:%S GMT\r\n", &utc);
    return text;
}

std::string RTSPConnection::localAddress() const {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    const int socket = m_session->getSocket();
    if (socket < 0 || ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
        return "0.0.0.0";
    }
    char text[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) ? text : "0.0.0.0";
}
