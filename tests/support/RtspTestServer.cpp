/*
 * Runs a loopback RTSP relay. The constructor binds a listener on a port the kernel picks and
 * starts an accept thread, which gives each connection a worker thread running serve(). serve()
 * splits the byte stream into interleaved '$' frames and RTSP requests with their bodies: a
 * publisher's ANNOUNCE stores the SDP, and its frames go to forward(), which copies each packet to
 * every player that sent PLAY, either framed on that player's TCP connection or by UDP. mutex_
 * guards the shared server state, and each connection's sendMutex orders the writes on its socket.
 * The destructor stops accepting, shuts every accepted socket down to end the workers' reads, then
 * joins them.
 */
#include "tests/support/RtspTestServer.h"

#include "common/ServerUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>

namespace testsupport {

// One accepted connection, held by shared_ptr in its worker and in players_, so a copy of players_
// taken in forward() still points to live memory while serve() is ending.
struct RtspTestServer::Connection {
    int fd = -1;
    bool playing = false;
    // Set by ANNOUNCE; decides whether this connection's '$' frames are forwarded, whether SETUP
    // takes the interleaved branch, and whether the SDP is cleared when the connection ends.
    bool publisher = false;
    // By track in SETUP order: the publisher's interleaved RTP channel, or the player's.
    std::vector<int> channels;
    // A UDP player's ports per track (RTP; RTCP is the next one) and the sockets it is sent from.
    std::vector<int> clientPorts;
    // Two per UDP track, in SETUP order: the RTP socket at index 2k and the RTCP socket at 2k + 1,
    // as forward() indexes them.
    std::vector<int> udpSockets;
    // Serializes writes to fd: replies come from this connection's worker, while forwarded packets
    // come from the publisher's worker, and without the lock a reply could land inside an
    // interleaved frame.
    std::mutex sendMutex;
    // A player that breaks off: the packets it still gets (-1: all, kQuiet: none), and what it gets then.
    int packetsLeft = -1;      // sendMutex
    std::string breakOffBytes;  // sendMutex
};

namespace {

// A player's packetsLeft once it has broken off, and that of a quiet player.
constexpr int kBrokenOff = -2;
// Both values are below -1 (no limit) and below any count, so forward() can tell them apart from a
// countdown.
constexpr int kQuiet = -3;

// Loops over partial sends until every byte has gone. MSG_NOSIGNAL makes a send to a peer that has
// gone return an error instead of raising SIGPIPE; a zero or failed send gives false.
bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Matches the name case-insensitively at the start of a line, followed directly by ':' and at
// least one more character. Leading spaces and a trailing CR or spaces are trimmed, so "cseq: 3\r"
// gives "3" for "CSeq". The first match wins; an absent header gives "".
std::string header(const std::string& request, const std::string& name) {
    std::istringstream lines(request);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':') {
            std::string value = line.substr(name.size() + 1);
            while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
            return value;
        }
    }
    return "";
}

// The first number after `key` in a Transport header, or -1.
int transportNumber(const std::string& transport, const std::string& key) {
    // atoi stops at the first non-digit, so "client_port=5000-5001" gives 5000 and
    // "interleaved=2-3" gives 2.
    const size_t at = transport.find(key);
    return at == std::string::npos ? -1 : std::atoi(transport.c_str() + at + key.size());
}

// Port 0 on loopback lets the kernel pick a free port, which boundPort() then reads back for the
// SETUP reply.
int udpSocketBound() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    return fd;
}

int boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace

// Port 0 lets the kernel pick the port. port_ is read before the accept thread starts, so port()
// can be used as soon as the constructor returns.
RtspTestServer::RtspTestServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 16);
    port_ = boundPort(listener_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// Order matters. Shutting the listener down makes the blocked accept4 return so the loop sees
// stopping_, and joining it first means no worker is added later. Shutting the accepted sockets
// down makes each worker's recv return 0. The workers are swapped out and joined without mutex_,
// because the end of serve() takes mutex_ and would otherwise wait forever.
RtspTestServer::~RtspTestServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : openSockets_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    for (std::thread& worker : workers) worker.join();
    ::close(listener_);
}

// DESCRIBE compares the whole Authorization header with this exact text: "Basic " followed by the
// base64 of "user:password".
void RtspTestServer::requireCredentials(const std::string& user, const std::string& password) {
    const std::string pair = user + ":" + password;
    std::lock_guard<std::mutex> lock(mutex_);
    expectedAuthorization_ = "Basic " + ServerUtil::base64Encode(pair.data(), static_cast<unsigned>(pair.size()));
}

// A publisher counts only while its announced SDP is non-empty; serve() clears the SDP when the
// announcing connection ends.
bool RtspTestServer::hasPublisher() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !sdp_.empty();
}

// Also clears breakOffEvery_, so an earlier breakOffEveryPlayer is narrowed back to the next
// player only.
void RtspTestServer::breakOffNextPlayer(int packets, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    breakOffAfter_ = packets;
    breakOffBytes_ = bytes;
    breakOffEvery_ = false;
}

// Reuses breakOffNextPlayer for the count and bytes, then sets the flag that makes PLAY keep
// breakOffAfter_ instead of resetting it to -1.
void RtspTestServer::breakOffEveryPlayer(int packets, const std::string& bytes) {
    breakOffNextPlayer(packets, bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    breakOffEvery_ = true;
}

// Nothing here clears quiet_; it applies to every PLAY that follows.
void RtspTestServer::quietenPlayers() {
    std::lock_guard<std::mutex> lock(mutex_);
    quiet_ = true;
}

size_t RtspTestServer::playerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return players_.size();
}

std::vector<std::string> RtspTestServer::authorizations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return authorizations_;
}

// A failed accept is simply retried; after shutdown it keeps failing until stopping_ is seen. Each
// fd is recorded in openSockets_ so the destructor can shut it down, and workers stay in workers_
// until the destructor joins them.
void RtspTestServer::acceptLoop() {
    while (!stopping_) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        std::lock_guard<std::mutex> lock(mutex_);
        openSockets_.push_back(fd);
        workers_.emplace_back([this, connection] { serve(connection); });
    }
}

// pending keeps the bytes across reads. The inner loop takes every complete message it holds and
// leaves a partial one for the next recv.
void RtspTestServer::serve(std::shared_ptr<Connection> connection) {
    std::string pending;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::recv(connection->fd, chunk, sizeof(chunk), 0);
        if (got <= 0) break;
        pending.append(chunk, static_cast<size_t>(got));
        for (;;) {
            // An interleaved frame is '$', a channel byte, a 16-bit big-endian length and the
            // payload. For example, bytes 24 00 05 DC mean channel 0 and 1500 bytes, so 1504 must
            // be buffered. Frames from connections that are not publishers are consumed and
            // dropped.
            if (!pending.empty() && pending[0] == '$') {
                if (pending.size() < 4) break;
                const size_t length = (static_cast<uint8_t>(pending[2]) << 8) | static_cast<uint8_t>(pending[3]);
                if (pending.size() < 4 + length) break;
                if (connection->publisher) forward(static_cast<uint8_t>(pending[1]), pending.substr(4, length));
                pending.erase(0, 4 + length);
                continue;
            }
            // A request head ends at the blank line, and its body is Content-Length bytes long (0
            // when absent, since atoi("") is 0). The message is taken only once the whole body has
            // arrived.
            const size_t end = pending.find("\r\n\r\n");
            if (end == std::string::npos) break;
            const std::string request = pending.substr(0, end + 4);
            const size_t bodyLength = static_cast<size_t>(std::atoi(header(request, "Content-Length").c_str()));
            if (pending.size() < end + 4 + bodyLength) break;
            const std::string body = pending.substr(end + 4, bodyLength);
            pending.erase(0, end + 4 + bodyLength);

            const std::string method = request.substr(0, request.find(' '));
            // Every reply echoes the CSeq and carries a fixed session id; the 401 and 404 replies
            // below replace it and have no Session line.
            std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + header(request, "CSeq") + "\r\nSession: 12345678\r\n";
            std::string replyBody;
            const std::string transport = header(request, "Transport");
            // Held until the reply has been sent, so a worker always takes mutex_ before
            // sendMutex, never the reverse.
            std::lock_guard<std::mutex> lock(mutex_);
            if (method == "OPTIONS") {
                reply += "Public: DESCRIBE, ANNOUNCE, SETUP, PLAY, RECORD, TEARDOWN\r\n";
            } else if (method == "ANNOUNCE") {
                // A later ANNOUNCE replaces the SDP that players receive.
                sdp_ = body;
                connection->publisher = true;
            } else if (method == "DESCRIBE") {
                const std::string authorization = header(request, "Authorization");
                // Every non-empty Authorization is recorded, even when it is then refused.
                if (!authorization.empty()) authorizations_.push_back(authorization);
                if (!expectedAuthorization_.empty() && authorization != expectedAuthorization_) {
                    reply = "RTSP/1.0 401 Unauthorized\r\nCSeq: " + header(request, "CSeq") +
                            "\r\nWWW-Authenticate: Basic realm=\"test\"\r\n";
                } else if (sdp_.empty()) {
                    reply = "RTSP/1.0 404 Not Found\r\nCSeq: " + header(request, "CSeq") + "\r\n";
                } else {
                    const std::string target = request.substr(request.find(' ') + 1);
                    reply += "Content-Base: " + target.substr(0, target.find(' ')) + "/\r\n";
                    reply += "Content-Type: application/sdp\r\n";
                    replyBody = sdp_;
                }
            } else if (method == "SETUP") {
                const int interleaved = transportNumber(transport, "interleaved=");
                // A publisher, or a player asking for interleaved TCP, records its channel for
                // this track and gets its Transport echoed. A publisher without interleaved=
                // records -1.
                if (connection->publisher || interleaved >= 0) {
                    connection->channels.push_back(interleaved);
                    reply += "Transport: " + transport + "\r\n";
                } else {
                    // A UDP player gets one fresh socket for RTP and one for RTCP, and the reply
                    // names their kernel-chosen ports as server_port.
                    const int clientPort = transportNumber(transport, "client_port=");
                    const int rtp = udpSocketBound();
                    const int rtcp = udpSocketBound();
                    connection->clientPorts.push_back(clientPort);
                    connection->udpSockets.push_back(rtp);
                    connection->udpSockets.push_back(rtcp);
                    reply += "Transport: RTP/AVP/UDP;unicast;client_port=" + std::to_string(clientPort) + "-" +
                             std::to_string(clientPort + 1) + ";server_port=" + std::to_string(boundPort(rtp)) + "-" +
                             std::to_string(boundPort(rtcp)) + "\r\n";
                }
            } else if (method == "PLAY") {
                connection->playing = true;
                // Break-off applies only to players with interleaved channels. The count and bytes
                // are copied under sendMutex because forward() reads them under that lock. Unless
                // every player breaks off, breakOffAfter_ returns to -1 so later players are
                // served in full.
                if (breakOffAfter_ >= 0 && !connection->channels.empty()) {
                    std::lock_guard<std::mutex> sending(connection->sendMutex);
                    connection->packetsLeft = breakOffAfter_;
                    connection->breakOffBytes = breakOffBytes_;
                    if (!breakOffEvery_) breakOffAfter_ = -1;
                }
                // Quiet overrides any break-off count set just above.
                if (quiet_) {
                    std::lock_guard<std::mutex> sending(connection->sendMutex);
                    connection->packetsLeft = kQuiet;
                }
                players_.push_back(connection);
            }
            // Content-Length is sent only with a body, which here means the SDP.
            if (!replyBody.empty()) reply += "Content-Length: " + std::to_string(replyBody.size()) + "\r\n";
            reply += "\r\n" + replyBody;
            std::lock_guard<std::mutex> sending(connection->sendMutex);
            sendAll(connection->fd, reply);
        }
    }
    // Removing the player stops forward() from choosing it on later packets. When the publisher
    // leaves, its SDP is cleared, so hasPublisher() turns false and later DESCRIBEs get 404.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = players_.begin(); it != players_.end(); ++it) {
        if (it->get() == connection.get()) {
            players_.erase(it);
            break;
        }
    }
    if (connection->publisher) sdp_.clear();
    for (int fd : connection->udpSockets) ::close(fd);
    connection->udpSockets.clear();
    ::shutdown(connection->fd, SHUT_RDWR);
}

// Channel 3, for example, gives track 1 and RTCP. players_ is copied so the sends below happen
// without mutex_, which each worker holds while it answers requests.
void RtspTestServer::forward(int channel, const std::string& packet) {
    // The publisher's RTP of track k comes on channel 2k, its RTCP on 2k + 1.
    const size_t track = static_cast<size_t>(channel / 2);
    const bool rtcp = channel % 2 == 1;
    std::vector<std::shared_ptr<Connection>> players;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        players = players_;
    }
    for (const auto& player : players) {
        std::lock_guard<std::mutex> sending(player->sendMutex);
        // With a break-off count of 2, the first packet takes packetsLeft from 2 to 1 and the
        // second from 1 to 0. The third packet is replaced by the break-off bytes and the
        // shutdown, and kBrokenOff then skips this player for good.
        if (player->packetsLeft == 0) {
            // Once: the bytes in place of the packet, then the end of the connection.
            player->packetsLeft = kBrokenOff;
            if (!player->breakOffBytes.empty()) (void)sendAll(player->fd, player->breakOffBytes);
            ::shutdown(player->fd, SHUT_RDWR);
            continue;
        }
        if (player->packetsLeft == kBrokenOff || player->packetsLeft == kQuiet) continue;
        // -1 is never decremented, so such a player gets every packet.
        if (player->packetsLeft > 0) --player->packetsLeft;
        // A TCP player receives the packet on its own channel for that track, plus 1 for RTCP.
        // With channels {0, 2}, the publisher's channel 3 goes out on channel 3.
        if (track < player->channels.size()) {
            std::string framed = "$";
            framed.push_back(static_cast<char>(player->channels[track] + (rtcp ? 1 : 0)));
            framed.push_back(static_cast<char>(packet.size() >> 8));
            framed.push_back(static_cast<char>(packet.size()));
            sendAll(player->fd, framed + packet);
        } else if (track < player->clientPorts.size()) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(player->clientPorts[track] + (rtcp ? 1 : 0)));
            ::sendto(player->udpSockets[track * 2 + (rtcp ? 1 : 0)], packet.data(), packet.size(), 0,
                     reinterpret_cast<sockaddr*>(&address), sizeof(address));
        }
    }
}

// Builds the argument list for ffmpeg. -re keeps both inputs at real time, and "-g 25" at 25
// frames per second puts a key frame every second.
std::vector<std::string> rtspPublisherCommand(int port, int seconds, bool bFrames) {
    const std::string duration = std::to_string(seconds);
    std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                                        "testsrc=size=160x120:rate=25:duration=" + duration, "-re", "-f", "lavfi",
                                        "-i", "sine=frequency=440:sample_rate=44100:duration=" + duration, "-ac", "2",
                                        "-c:v", "libx264", "-preset", "ultrafast", "-g", "25"};
    if (bFrames) {
        // Without sender reports: the first one a player gets moves FFmpeg's RTP times onto the reports'
        // clock, a jump the B-frame tests must not read as pictures out of order.
        command.insert(command.end(), {"-x264-params", "bframes=2:b-adapt=0", "-rtpflags", "skip_rtcp"});
    } else {
        // The default case: zero latency tuning and no B-frames.
        command.insert(command.end(), {"-tune", "zerolatency", "-bf", "0"});
    }
    // "-rtsp_transport tcp" makes ffmpeg send its RTP interleaved on the RTSP connection, which
    // serve() parses as '$' frames.
    command.insert(command.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "rtsp", "-rtsp_transport", "tcp",
                                   "rtsp://127.0.0.1:" + std::to_string(port) + "/live"});
    return command;
}

}  // namespace testsupport
