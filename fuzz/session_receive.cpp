// The receive side of the TCP ports as the server runs it: a client connects over loopback to a real
// acceptor (the RTMP port's handler, or the RTSP port's), writes the input's bytes and ends; the loop
// reads them (SessionReceiver::handleReceive), hands each read to the port's decoder, pauses and resumes
// reading as the protocol asks, and ends the session at the client's end. The client reads what the
// server sends until the server has ended the session. Each port is bound twice: once handing the
// decoder up to 10240 bytes per read, once 13, so that messages are cut at every kind of place.
//
// Input: a flags byte (bit 0: the RTSP port, else the RTMP port; bit 1: the port of 13-byte reads;
// bit 2: the client ends with a reset instead of closing its sending side), a 16-bit cut point, then
// the client's bytes, sent as two writes cut there.
//
// The RTSP port has channels but no on-demand files, so that no request makes it send RTP over UDP to
// the ports of whatever listens on this machine.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "fuzz/LoopbackPort.h"
#include "fuzz/MemorySession.h"
#include "fuzz/ProgramFolder.h"
#include "netlib/EventLoops.h"
#include "netlib/NioSocketAcceptor.h"
#include "outputs/rtsp/RtspIoHandler.h"
#include "outputs/rtsp/RtspProtocolCodec.h"
#include "rtmp/RtmpProtocolDecoder.h"
#include "rtmp/RtmpProtocolEncoder.h"
#include "server/config/LiveInfoStore.h"
#include "server/rtmpsessions/RTMPIoHandler.h"
#include "streams/ClientBroadcastStreamManager.h"

namespace {

// A generous bound on the wait for the server to end the session; it ends one within moments.
constexpr auto kEndWait = std::chrono::seconds(10);
constexpr int kSmallReadBytes = 13;

// A loopback port that nothing uses now.
int freeLoopbackPort() {
    const fuzzsupport::BoundLoopbackPort bound = fuzzsupport::bindLoopbackPort();
    ::close(bound.socket);
    return bound.port;
}

// A port's handler that counts the sessions it has seen end.
template <typename Handler>
class Counting : public Handler {
public:
    void sessionClosed(IoSession* session) override {
        Handler::sessionClosed(session);
        ended.fetch_add(1);
    }
    std::atomic<uint64_t> ended{0};
};

// One acceptor of a port's handler, listening on a free loopback port.
class Listening {
public:
    Listening(EventLoops& loops, IoHandler& handler, int readChunk) : m_acceptor(loops) {
        m_acceptor.handler = &handler;
        m_acceptor.readChunk = readChunk;
        m_acceptor.maxSessions = 4;
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (m_acceptor.bind(freeLoopbackPort())) return;
        }
        std::fprintf(stderr, "session_receive: no loopback port could be bound\n");
        std::abort();
    }
    NioSocketAcceptor& acceptor() { return m_acceptor; }

private:
    NioSocketAcceptor m_acceptor;
};

struct Ports {
    Ports()
        : folder(fuzzsupport::ProgramFolder::Files{
              {"conf/liveinfo.xml", "<lives><live id=\"1\" appname=\"live\" livename=\"stream\" />"
                                    "<live id=\"2\" appname=\"live\" livename=\"second\" /></lives>"}}) {
        // The bind lines of the acceptors are not wanted among libFuzzer's.
        static FILE* silence = std::freopen("/dev/null", "w", stdout);
        (void)silence;
        loadLiveInfos();
        rtmp.setDecoder(&rtmpDecoder);
        rtmp.setEncoder(&rtmpEncoder);
        rtsp.setDecoder(&rtspDecoder);
        rtsp.setEncoder(&rtspEncoder);
        rtmpWhole = std::make_unique<Listening>(loops, rtmp, 10240);
        rtmpSmall = std::make_unique<Listening>(loops, rtmp, kSmallReadBytes);
        rtspWhole = std::make_unique<Listening>(loops, rtsp, 10240);
        rtspSmall = std::make_unique<Listening>(loops, rtsp, kSmallReadBytes);
    }

    fuzzsupport::ProgramFolder folder;
    RtmpProtocolDecoder rtmpDecoder;
    RtmpProtocolEncoder rtmpEncoder;
    Counting<RTMPIoHandler> rtmp;
    RtspProtocolDecoder rtspDecoder;
    RtspProtocolEncoder rtspEncoder;
    Counting<RtspIoHandler> rtsp;
    EventLoops loops{1};
    std::unique_ptr<Listening> rtmpWhole;
    std::unique_ptr<Listening> rtmpSmall;
    std::unique_ptr<Listening> rtspWhole;
    std::unique_ptr<Listening> rtspSmall;
};

// Built once and never destroyed: the loops' thread serves the acceptors to the end.
Ports& ports() {
    static Ports* made = new Ports;
    return *made;
}

int connectTo(int port) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::fprintf(stderr, "session_receive: cannot connect to the port: %s\n", std::strerror(errno));
        std::abort();
    }
    const int one = 1;
    (void)::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return client;
}

// Sends all of the bytes, reading and dropping what the server sends meanwhile (a server that waits
// for room never waits for this client). False once the server has ended the connection, or when it
// has not read them within the wait (it may stop reading a client whose requests wait for answers).
bool sendAll(int client, const uint8_t* bytes, size_t length) {
    const auto limit = std::chrono::steady_clock::now() + kEndWait;
    char sink[65536];
    while (length > 0) {
        if (std::chrono::steady_clock::now() > limit) return false;
        pollfd entry{client, POLLOUT | POLLIN, 0};
        if (::poll(&entry, 1, 1000) <= 0) continue;
        if ((entry.revents & POLLIN) != 0 && ::recv(client, sink, sizeof(sink), MSG_DONTWAIT) == 0) return false;
        if ((entry.revents & (POLLERR | POLLHUP)) != 0) return false;
        if ((entry.revents & POLLOUT) == 0) continue;
        const ssize_t sent = ::send(client, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// Reads and drops what the server sends until the port has ended the session (its count of ended
// sessions has passed `before`).
void waitForTheEnd(int client, const std::atomic<uint64_t>& ended, uint64_t before) {
    const auto limit = std::chrono::steady_clock::now() + kEndWait;
    char sink[65536];
    bool open = client >= 0;
    while (ended.load() == before && std::chrono::steady_clock::now() < limit) {
        if (open) {
            pollfd entry{client, POLLIN, 0};
            if (::poll(&entry, 1, 5) == 1 && ::recv(client, sink, sizeof(sink), MSG_DONTWAIT) <= 0) open = false;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Ports& all = ports();
    if (size < 3) return 0;
    const bool rtsp = (data[0] & 1) != 0;
    const bool small = (data[0] & 2) != 0;
    const bool reset = (data[0] & 4) != 0;
    const uint8_t* bytes = data + 3;
    const size_t length = size - 3;
    const size_t cut = fuzzsupport::cutPoint(data + 1, length);
    Listening& port = *(rtsp ? (small ? all.rtspSmall : all.rtspWhole) : (small ? all.rtmpSmall : all.rtmpWhole));
    NioSocketAcceptor& acceptor = port.acceptor();
    const std::atomic<uint64_t>& ended = rtsp ? all.rtsp.ended : all.rtmp.ended;
    const uint64_t before = ended.load();

    int client = connectTo(acceptor.getPort());
    (void)(sendAll(client, bytes, cut) && sendAll(client, bytes + cut, length - cut));
    // Closed with a reset in the end whichever way it ends, so that the many connections of a run leave
    // no loopback ports waiting out their TIME_WAIT.
    const linger abort{1, 0};
    (void)::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    if (reset) {
        ::close(client);
        client = -1;
    } else {
        ::shutdown(client, SHUT_WR);
    }
    waitForTheEnd(client, ended, before);
    if (client >= 0) ::close(client);
    // Nothing of the session runs on the loop any more; then what it left goes.
    acceptor.loops().waitForRounds();
    ClientBroadcastStreamManager::getInstance().closeAllStreams();
    fuzzsupport::deleteEndedObjects();
    return 0;
}
