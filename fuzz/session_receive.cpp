// The receive side of the TCP ports as the server runs it: a client connects over loopback to a real
// acceptor (the RTMP port's handler, the RTSP port's, or the server's HTTP and admin ports as start-up
// makes them, HttpService and AdminService on the shared event loops), writes the input's bytes and
// ends; the loop reads them (SessionReceiver::handleReceive), hands each read to the port's decoder,
// pauses and resumes reading as the protocol asks, and ends the session at the client's end. The client
// reads what the server sends until the server has ended the session. The RTMP and RTSP ports are each
// bound twice: once handing the decoder up to 10240 bytes per read, once 13, so that messages are cut
// at every kind of place.
//
// Input: a flags byte (bit 0: the RTSP port, else the RTMP port, or with bit 3 the admin port, else the
// HTTP port; bit 1: the RTMP or RTSP port of 13-byte reads; bit 2: the client ends with a reset instead
// of closing its sending side), a 16-bit cut point, then the client's bytes, sent as two writes cut there.
//
// There are channels but no on-demand files, so that no request makes the RTSP port send RTP over UDP
// to the ports of whatever listens on this machine. The HTTP port serves a web folder and the live
// streams as FLV, TS and HLS, without the admin and token APIs (the admin port's commands are reached
// through the admin port). The admin port's key is "k"; its commands see the settings, the
// transfer plans and a registry of the program folder, and the encoder scan asks 127.0.0.1 only. Its
// client connects from 127.0.0.2, so that a program it registers (whose address is the client's) is
// reached on no port that this machine's test servers listen on (they listen on 127.0.0.1); the
// program folder's files are laid out again after each admin input.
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

#include "admin/AdminEScanEncoder.h"
#include "admin/AdminService.h"
#include "admin/AdminServices.h"
#include "fuzz/LoopbackPort.h"
#include "fuzz/MemorySession.h"
#include "fuzz/ProgramFolder.h"
#include "http/HttpService.h"
#include "http/HttpSessionTable.h"
#include "http/HttpUrlHandlerRegistry.h"
#include "netlib/EventLoops.h"
#include "netlib/NioSocketAcceptor.h"
#include "outputs/flv/FLVOverHttpHandler.h"
#include "outputs/hls/HlsHandler.h"
#include "outputs/rtsp/RtspIoHandler.h"
#include "outputs/rtsp/RtspProtocolCodec.h"
#include "outputs/ts/TsOverHttpHandler.h"
#include "rtmp/RtmpProtocolDecoder.h"
#include "rtmp/RtmpProtocolEncoder.h"
#include "server/config/LiveInfoStore.h"
#include "server/config/ServerStartupInfo.h"
#include "server/config/TransferPlanManager.h"
#include "server/remote/RegisterManager.h"
#include "server/rtmpsessions/RTMPIoHandler.h"
#include "server/stats/StatisticManager.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "vod/VodInfo.h"
#include "vod/VodServices.h"

namespace {

// A generous bound on the wait for the server to end the session; it ends one within moments.
constexpr auto kEndWait = std::chrono::seconds(10);
constexpr int kSmallReadBytes = 13;

// The loopback port `bind` binds, held by a socket of this process until then: a port another process
// took in between would leave the acceptor listening on IPv6 alone, and IPv4 connections refused.
template <typename Bind>
int bindReservedPort(Bind bind) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const fuzzsupport::BoundLoopbackPort reserved = fuzzsupport::reserveLoopbackPort();
        const bool bound = bind(reserved.port);
        ::close(reserved.socket);
        if (bound) return reserved.port;
    }
    std::fprintf(stderr, "session_receive: no loopback port could be bound\n");
    std::abort();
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
        bindReservedPort([this](int port) { return m_acceptor.bind(port); });
    }
    NioSocketAcceptor& acceptor() { return m_acceptor; }

private:
    NioSocketAcceptor m_acceptor;
};

// The program folder's files, as each input finds them.
const fuzzsupport::ProgramFolder::Files& startFiles() {
    static const fuzzsupport::ProgramFolder::Files files = {
        {"conf/liveinfo.xml",
         "<lives><live id=\"1\" appname=\"live\" livename=\"stream\" />"
         "<live id=\"2\" appname=\"live\" livename=\"second\" /></lives>"},
        {"conf/startup.xml",
         "<startup><port>1935</port><http_port>8080</http_port><rtsp_port>8554</rtsp_port><key>k</key>"
         "<http_buffer_size>1048576</http_buffer_size></startup>"},
        {"conf/security.xml",
         "<security><sso url=\"\" headerName=\"\" /><cross-domain-access allow=\"false\" domain=\"\" />"
         "<access-policy allowIP=\"true\" domains=\"\" /></security>"},
        {"conf/advertisement.xml", "<advertisement><get_adv_file url=\"\" user=\"\" password=\"\" /></advertisement>"},
        {"conf/vodinfo.xml", "<vods></vods>"},
        {"conf/transferPlan.xml", "<plans></plans>"},
        {"web/index.html", "<html><body>index</body></html>\n"},
    };
    return files;
}

AdminEScanEncoder::Settings localScan() {
    AdminEScanEncoder::Settings scan;
    scan.broadcastAddress = "127.0.0.1";
    scan.password = "123456";
    scan.queryPort = 9;  // discard
    scan.answerPort = 0;
    return scan;
}

struct Ports {
    Ports()
        : folder(startFiles()),
          settings(folder.path() + "conf/startup.xml", folder.path() + "conf/security.xml",
                   folder.path() + "conf/advertisement.xml"),
          plans(folder.path() + "conf/transferPlan.xml") {
        // The bind lines of the acceptors are not wanted among libFuzzer's.
        static FILE* silence = std::freopen("/dev/null", "w", stdout);
        (void)silence;
        startupInfo = &settings;
        loadLiveInfos();
        VodInfo::load();
        vod.install();
        rtmp.setDecoder(&rtmpDecoder);
        rtmp.setEncoder(&rtmpEncoder);
        rtsp.setDecoder(&rtspDecoder);
        rtsp.setEncoder(&rtspEncoder);
        rtmpWhole = std::make_unique<Listening>(loops, rtmp, 10240);
        rtmpSmall = std::make_unique<Listening>(loops, rtmp, kSmallReadBytes);
        rtspWhole = std::make_unique<Listening>(loops, rtsp, 10240);
        rtspSmall = std::make_unique<Listening>(loops, rtsp, kSmallReadBytes);

        httpHandlers.install(HttpUrlHandlerRegistry::kTs, std::make_unique<TsOverHttpHandler>());
        httpHandlers.install(HttpUrlHandlerRegistry::kHls, std::make_unique<HlsHandler>(HttpSessionTable::getInstance(),
                                                                                         StatisticManager::getInstance()));
        httpHandlers.install(HttpUrlHandlerRegistry::kFlv, std::make_unique<FLVOverHttpHandler>());
        http = std::make_unique<HttpService>(settings, httpHandlers);
        AdminServices services;
        services.registry = &registry;
        services.settings = &settings;
        services.plans = &plans;
        services.encoders = &encoders;
        installAdminServices(services);
        admin = std::make_unique<AdminService>(settings);
        httpPort = bindFree(*http);
        adminPort = bindFree(*admin);
    }

    fuzzsupport::ProgramFolder folder;
    ServerStartupInfo settings;
    VodServices vod;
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
    HttpUrlHandlerRegistry httpHandlers;
    std::unique_ptr<HttpService> http;
    RegisterManager registry{60000, 0};
    TransferPlanManager plans;
    AdminEScanEncoder encoders{localScan()};
    std::unique_ptr<AdminService> admin;
    int httpPort = 0;
    int adminPort = 0;

private:
    // The port the service is bound to.
    static int bindFree(PortService& service) {
        return bindReservedPort([&service](int port) { return service.bind(port); });
    }
};

// Built once and never destroyed: the loops' thread serves the acceptors to the end.
Ports& ports() {
    static Ports* made = new Ports;
    return *made;
}

// A connection to the port from `from` (an address of 127.0.0.0/8).
// A connect that a signal interrupts goes on by itself: wait for it and take its outcome.
bool connected(int client, const sockaddr_in& address) {
    if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
    if (errno != EINTR) return false;
    pollfd done{client, POLLOUT, 0};
    while (::poll(&done, 1, -1) < 0) {
        if (errno != EINTR) return false;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    errno = error;
    return error == 0;
}

int connectTo(int port, uint32_t from = INADDR_LOOPBACK) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(from);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (client < 0 || ::bind(client, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0 ||
        !connected(client, address)) {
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

// Waits until `holds` does (at most kEndWait), reading and dropping what the server sends meanwhile.
template <typename Condition>
void waitWhileReading(int client, Condition holds) {
    const auto limit = std::chrono::steady_clock::now() + kEndWait;
    char sink[65536];
    bool open = client >= 0;
    while (!holds() && std::chrono::steady_clock::now() < limit) {
        if (open) {
            pollfd entry{client, POLLIN, 0};
            if (::poll(&entry, 1, 1) == 1 && ::recv(client, sink, sizeof(sink), MSG_DONTWAIT) <= 0) open = false;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
}

// Sends the bytes as two writes and ends the client as the flags say; the client's socket when it is
// still open, else -1.
int sendAndEnd(int client, const uint8_t* bytes, size_t length, size_t cut, bool reset) {
    (void)(sendAll(client, bytes, cut) && sendAll(client, bytes + cut, length - cut));
    // Closed with a reset in the end whichever way it ends, so that the many connections of a run leave
    // no loopback ports waiting out their TIME_WAIT.
    const linger abort{1, 0};
    (void)::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    if (reset) {
        ::close(client);
        return -1;
    }
    ::shutdown(client, SHUT_WR);
    return client;
}

// A connection to the HTTP or admin port: the service's count of open connections goes up once the
// port has taken it on, and down once its session has ended.
void runServiceInput(const Ports& all, bool admin, const uint8_t* bytes, size_t length, size_t cut, bool reset) {
    const auto open = [&] { return admin ? all.admin->connectionCount() : all.http->connectionCount(); };
    const int before = open();
    int client = connectTo(admin ? all.adminPort : all.httpPort, admin ? INADDR_LOOPBACK + 1 : INADDR_LOOPBACK);
    waitWhileReading(client, [&] { return open() > before; });
    client = sendAndEnd(client, bytes, length, cut, reset);
    waitWhileReading(client, [&] { return open() <= before; });
    if (client >= 0) ::close(client);
    EventLoops::shared().waitForRounds();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Ports& all = ports();
    if (size < 3) return 0;
    const bool second = (data[0] & 1) != 0;  // RTSP or admin
    const bool small = (data[0] & 2) != 0;
    const bool reset = (data[0] & 4) != 0;
    const bool service = (data[0] & 8) != 0;  // HTTP or admin
    const uint8_t* bytes = data + 3;
    const size_t length = size - 3;
    const size_t cut = fuzzsupport::cutPoint(data + 1, length);
    if (service) {
        runServiceInput(all, second, bytes, length, cut, reset);
    } else {
        Listening& port = *(second ? (small ? all.rtspSmall : all.rtspWhole) : (small ? all.rtmpSmall : all.rtmpWhole));
        NioSocketAcceptor& acceptor = port.acceptor();
        const std::atomic<uint64_t>& ended = second ? all.rtsp.ended : all.rtmp.ended;
        const uint64_t before = ended.load();
        const int client = sendAndEnd(connectTo(acceptor.getPort()), bytes, length, cut, reset);
        waitWhileReading(client, [&] { return ended.load() != before; });
        if (client >= 0) ::close(client);
        // Nothing of the session runs on the loop any more; then what it left goes.
        acceptor.loops().waitForRounds();
    }
    ClientBroadcastStreamManager::getInstance().closeAllStreams();
    fuzzsupport::deleteEndedObjects();
    if (service && second) {
        // What the admin commands changed of the program folder goes, and the channels and VOD
        // applications are read again.
        all.folder.reset(startFiles());
        loadLiveInfos();
        VodInfo::load();
    }
    return 0;
}
