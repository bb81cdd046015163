#include "outputs/rtsp/RTSPConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <thread>

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "files/FLVReader.h"
#include "files/MP4Reader.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "outputs/rtsp/RtspPlayEngine.h"
#include "outputs/rtsp/RtspSdp.h"
#include "outputs/rtsp/RtspVodFile.h"
#include "server/config/LiveInfo.h"
#include "server/config/LiveInfoStore.h"
#include "server/remote/SsoCheck.h"
#include "server/stats/StatisticManager.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/PlayServices.h"
#include "streams/PresetBroadcastStream.h"
#include "vod/VodMockBroadcastStream.h"

namespace {

constexpr int kRtspViewer = 2;
constexpr int kWaitStepMs = 20;

// The value of a query parameter ("" when absent).
std::string queryParameter(const std::string& query, const std::string& name) {
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        if (pair.compare(0, name.size() + 1, name + "=") == 0) {
            const std::string value = pair.substr(name.size() + 1);
            return value.substr(0, value.find('/'));  // a control name a player appended after the query
        }
        start = end + 1;
    }
    return "";
}

double fileDurationSeconds(const std::string& path) {
    if (strcasecmp(path.c_str() + path.size() - 4, ".flv") == 0) return FLVReader::getDuration(path, nullptr) / 1000.0;
    MP4Reader reader(path, false);
    const int scale = reader.getMovieTimescale();
    return reader.isOpen() && scale > 0 ? static_cast<double>(reader.getMovieDuration()) / scale : 0;
}

}  // namespace

RTSPConnection::RTSPConnection(IoSession* session)
    : m_session(session), m_line([session](const char* reason) {
          logError("RTSP request of %s failed: %s", session->getRemoteIp().c_str(), reason);
      }) {}

RTSPConnection::~RTSPConnection() = default;

void RTSPConnection::post(std::unique_ptr<RTSPPacket> packet) {
    if (m_closed.load()) return;
    std::shared_ptr<RTSPPacket> shared(std::move(packet));
    if (shared->method == "DESCRIBE") {
        // It may wait seconds (a channel started on demand, a sign-on check): on the blocking pool, so
        // that it holds up no other connection's requests; this connection's next request waits for it.
        m_line.post([this, shared] {
            m_line.continueWith(HttpDeliveryLine::jobThen(
                [this, shared] { handleRequest(*shared); }, [] {}, BlockingJobPool::Kind::kOther, [this, shared] {
                    m_cseq = shared->cseq;
                    sendStatus("503 Service Unavailable");
                }));
        });
    } else {
        m_line.post([this, shared] { handleRequest(*shared); });
    }
}

void RTSPConnection::close() {
    m_closed.store(true);
    m_line.end([this] {
        stopPlaying();
        releaseFileStream();
        LazyDeleteObjectManager::getInstance()->add(this);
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
    if (m_closed.load()) return;
    m_cseq = packet.cseq;
    logDebug("RTSP command is %s", packet.method.c_str());
    try {
        if (packet.method == "OPTIONS") {
            handleOptions();
        } else if (packet.method == "DESCRIBE") {
            handleDescribe(packet);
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
    } catch (const std::exception& error) {
        logError("RTSP %s of %s failed: %s", packet.method.c_str(), m_session->getRemoteIp().c_str(), error.what());
        sendText("RTSP/1.0 400 Bad Request\r\n" + dateLine() + "Allow: " + kMethods + "\r\n\r\n");
    }
}

void RTSPConnection::handleOptions() {
    sendText("RTSP/1.0 200 OK\r\nCSeq: " + m_cseq + "\r\n" + dateLine() + "Public: " + kMethods + "\r\n\r\n");
}

void RTSPConnection::handleDescribe(const RTSPPacket& packet) {
    // A repeated DESCRIBE starts over: nothing of the earlier one keeps running.
    stopPlaying();
    releaseFileStream();
    m_described = false;
    const std::optional<RtspVodFile> file = findRtspVodFile(packet.path, packet.streamName);
    m_app = file ? file->app : packet.path;
    m_name = file ? file->name : packet.streamName;
    m_url = packet.url;
    double duration = -1;
    if (file) {
        const std::string& path = file->path;
        logDebug("rtsp vod file is %s", path.c_str());
        IPlayVodApplications* applications = playServices().vodApplications;
        PlayVodApplication application;
        if (applications != nullptr && applications->findApplication(m_app, &application) &&
            !tokenAccepted(application.sso, packet, "vod app", "conf/vodinfo.xml")) {
            sendStatus("401 Unauthorized");
            return;
        }
        if (!describeFile(path)) {
            sendStatus("404 Stream Not Found");
            return;
        }
        duration = fileDurationSeconds(path);
    } else {
        logDebug("the rtsp play type is LIVE");
        LiveInfo channel;
        if (findLiveInfoByName(m_app, m_name, &channel) && !tokenAccepted(channel.sso, packet, "channel", "conf/liveinfo.xml")) {
            sendStatus("401 Unauthorized");
            return;
        }
        ClientBroadcastStream* stream = findLiveStream();
        if (stream == nullptr) {
            logDebug("no found client stream %s/%s", m_app.c_str(), m_name.c_str());
            sendStatus("404 Stream Not Found");
            return;
        }
        m_fileMode = false;
        m_setup = RtpMediaSetup::of(*stream);
    }
    m_described = true;
    const std::string sdp = buildRtspSdp(m_setup, duration, localAddress());
    sendText("RTSP/1.0 200 OK\r\nCSeq: " + m_cseq + "\r\n" + dateLine() + "Content-Base: " + m_url +
             "/\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
}

bool RTSPConnection::describeFile(const std::string& path) {
    auto* stream = new VodMockBroadcastStream(path);
    m_fileStream = stream;
    m_fileMode = true;
    stream->openForPlayers();
    stream->preload();
    m_setup = RtpMediaSetup::of(*stream);
    return m_setup.video || m_setup.audio;
}

ClientBroadcastStream* RTSPConnection::findLiveStream() {
    ClientBroadcastStreamManager& registry = playRegistry();
    auto playable = [&]() -> ClientBroadcastStream* {
        ClientBroadcastStream* stream = registry.findStream(m_app, m_name);
        if (stream == nullptr) stream = PresetBroadcastStream::current();
        return stream != nullptr && stream->hasData() ? stream : nullptr;
    };
    if (ClientBroadcastStream* stream = playable()) return stream;
    LiveInfo channel;
    if (!findLiveInfoByName(m_app, m_name, &channel)) return nullptr;
    if (registry.findStream(m_app, m_name) == nullptr && !startStreamOnDemand(m_app, m_name)) return playable();
    // A channel just started has no media yet: wait a little for it (DESCRIBE runs on the blocking pool).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFirstMediaWaitMs);
    while (!m_closed.load() && std::chrono::steady_clock::now() < deadline) {
        if (ClientBroadcastStream* stream = playable()) return stream;
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
    }
    return playable();
}

bool RTSPConnection::tokenAccepted(bool sso, const RTSPPacket& packet, const char* what, const char* file) const {
    if (!sso) return true;
    const std::string token = queryParameter(packet.query, "token");
    if (!token.empty() && SsoCheck::checkSsoToken(token)) return true;
    logWarn("RTSP play of %s/%s refused: %s token, and the %s's sso is \"true\" (%s)", m_app.c_str(), m_name.c_str(),
            token.empty() ? "no" : "an invalid", what, file);
    return false;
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
    if (transport.mode == RtspTransport::kRaw) {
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
    // The stream is looked up again: the one DESCRIBE found may have ended since.
    ClientBroadcastStream* stream = nullptr;
    if (m_described && m_fileMode) {
        stream = m_fileStream;
    } else if (m_described) {
        stream = playRegistry().findStream(m_app, m_name);
        if (stream == nullptr) stream = PresetBroadcastStream::current();
    }
    if (!m_described) {
        sendStatus("455 Method Not Valid in This State");
        return;
    }
    if (stream == nullptr) {
        sendStatus("404 Stream Not Found");
        return;
    }
    stopPlaying();
    char session[16];
    std::snprintf(session, sizeof(session), "%08X", m_sessionId);
    sendText("RTSP/1.0 200 OK\r\nCSeq: " + m_cseq + "\r\n" + dateLine() + "Session: " + session +
             "\r\nRange: npt=0.000-\r\n\r\n");

    RtpMediaSetup setup = m_setup;
    setup.video = setup.video && m_video.setUp;
    setup.audio = setup.audio && m_audio.setUp;
    std::unique_ptr<RtpOutput> output;
    std::string keepAlive;
    if (m_mode == RtspTransport::kTcp) {
        output = std::make_unique<InterleavedRtpOutput>(m_session.get(), m_video.setUp ? m_video.channel : -1,
                                                        m_audio.setUp ? m_audio.channel : -1);
    } else {
        output = std::make_unique<UdpRtpOutput>(m_session->getRemoteIp(),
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
    m_engine = std::make_unique<RtspPlayEngine>(m_session.get(), std::move(output), setup, keepAlive);
    m_engine->setUserId(m_record.getId());
    stream->subscribe(m_engine.get());
    if (m_fileMode) {
        const uint64_t generation = ++m_playGeneration;
        // On the file's last pacing step, which close and DESCRIBE cancel (waiting for a step in
        // progress) before this connection goes: the end is handled on the connection's line, after the
        // requests already queued.
        m_fileStream->StartPlay([this, generation] {
            m_line.post([this, generation] { finishFilePlay(generation); });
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
    LazyDeleteObjectManager::getInstance()->add(m_fileStream);
    m_fileStream = nullptr;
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
