// Clients of the built zelkhub that pipeline without reading, or whose requests wait for something slow
// (a channel's first media, the sign-on service), hold bounded memory and delay nobody else: no shared
// thread waits for them.
#include "common/ServerUtil.h"
#include "outputs/rtsp/RTSPConnection.h"
#include "tests/support/AdminPortClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"
#include "tests/support/TransferJobsStandIn.h"
#include "tests/zelkhub/LibrtmpPlayer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kMiB = 1024 * 1024;
constexpr const char* kVodInfo =
    R"(<vods><vod id="2" appname="vod" datapath="" sso="false" createDate="2026-01-01 00:00:00" /></vods>)";

// Sends `bytes` until done or `until`; false when the time ran out first or the connection ended.
bool sendBefore(int fd, const std::string& bytes, Clock::time_point until) {
    size_t sent = 0;
    while (sent < bytes.size() && Clock::now() < until) {
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count > 0) sent += static_cast<size_t>(count);
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    return sent == bytes.size();
}

// A DESCRIBE padded with header fields up to about `padding` bytes.
std::string paddedDescribe(const std::string& url, int cseq, size_t padding) {
    std::string request = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
    for (int field = 0; request.size() < padding; ++field) {
        request += "X-Pad-" + std::to_string(field) + ": " + std::string(150, 'p') + "\r\n";
    }
    return request + "Accept: application/sdp\r\n\r\n";
}

// Milliseconds from sending `request` on a new connection to the first byte of the answer; -1 when
// none came.
int64_t firstByteMs(int port, const std::string& request) {
    const int fd = testsupport::connectLoopback(port);
    if (fd < 0) return -1;
    const auto asked = Clock::now();
    char byte;
    const bool answered = testsupport::sendEvery(fd, request) && ::recv(fd, &byte, 1, 0) == 1;
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    ::close(fd);
    return answered ? elapsed : -1;
}

std::string httpGet(int port, const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

int serverPid(RtmpTestServer& server) { return ServerUtil::findProcessOfProgram(server.file("zelkhub")); }

// A sign-on service that answers every request "403 Forbidden" after `delayMs` (the slowness is what
// the test is about), each on a thread of its own so that requests wait side by side.
class SlowSignOnService {
public:
    explicit SlowSignOnService(int delayMs) : m_delayMs(delayMs) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_listen, 64);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { accept(); });
    }
    ~SlowSignOnService() {
        m_done.store(true);
        m_acceptor.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::thread& answer : m_answers) answer.join();
        ::close(m_listen);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/check"; }
    int asked() const { return m_asked.load(); }

private:
    void accept() {
        while (!m_done.load()) {
            pollfd ready{m_listen, POLLIN, 0};
            if (::poll(&ready, 1, 100) != 1) continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            m_asked.fetch_add(1);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_answers.emplace_back([this, fd] {
                std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
                testsupport::sendEvery(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                ::close(fd);
            });
        }
    }
    const int m_delayMs;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_asked{0};
    std::mutex m_mutex;
    std::vector<std::thread> m_answers;  // m_mutex
    std::thread m_acceptor;
};

// One RTSP connection pipelines ~60 KB DESCRIBEs for ten seconds while it reads the answers: the server
// reads no further than its bound of unanswered requests (without one, it grew by a gigabyte), and the
// answers still come, each once and in order.
TEST(BoundedWaitsEndToEnd, AnRtspClientPipeliningLargeDescribesHoldsBoundedMemoryAndIsAnsweredInOrder) {
    RtmpTestServer::Options options;
    options.vodInfo = kVodInfo;
    options.environment.push_back(testsupport::asanOptionsForMemoryBounds());
    RtmpTestServer server(options);
    std::filesystem::create_directories(server.file("data/vod"));
    testsupport::TestMedia media;
    media.seconds = 4;
    ASSERT_TRUE(testsupport::makeTestClip(media, server.file("data/vod/clip.flv")));
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const int pid = serverPid(server);
    ASSERT_GT(pid, 0);
    const int64_t baseline = testsupport::processStatusBytes(pid, "VmRSS");

    const int fd = testsupport::connectLoopback(server.rtspPort(), 500);
    ASSERT_GE(fd, 0);
    testsupport::PeakRss peak(pid);
    std::atomic<int> sent{0};
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (sent.load() < 2000 &&
               sendBefore(fd, paddedDescribe(server.rtspUrl("vod/clip.flv"), sent.load() + 1, 60000), until)) {
            sent.fetch_add(1);
        }
        sending.store(false);
    });
    // The answers, read as they come: the CSeq of each "200 OK", in the order they arrived, until the
    // sender has stopped and what it sent is answered.
    std::vector<int> answered;
    std::string received;
    char buffer[65536];
    const auto readUntil = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < readUntil && (sending.load() || answered.size() < static_cast<size_t>(sent.load()))) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got == 0) break;
        if (got > 0) received.append(buffer, static_cast<size_t>(got));
        for (;;) {
            const size_t end = received.find("\r\n\r\n");
            if (end == std::string::npos) break;
            const size_t length = received.find("Content-Length: ");
            const size_t body = length < end ? std::stoul(received.substr(length + 16)) : 0;
            if (received.size() < end + 4 + body) break;
            const std::string header = received.substr(0, end);
            const size_t cseq = header.find("CSeq: ");
            answered.push_back(header.compare(0, 15, "RTSP/1.0 200 OK") == 0 && cseq != std::string::npos
                                   ? std::stoi(header.substr(cseq + 6))
                                   : -1);
            received.erase(0, end + 4 + body);
        }
    }
    sender.join();
    const int64_t grown = peak.stop() - baseline;
    ::close(fd);

    ASSERT_GE(answered.size(), 20u) << server.log();
    for (size_t i = 0; i < answered.size(); ++i) ASSERT_EQ(answered[i], static_cast<int>(i) + 1) << "answer " << i;
    EXPECT_LT(grown, 64 * kMiB) << "the server's resident memory grew by " << grown / kMiB << " MiB for "
                                << sent.load() << " requests";
}

// Four HTTP-FLV plays of a channel with single sign-on wait four seconds each for the sign-on service:
// the check holds none of the threads that pace and serve the others, so an RTMP VOD play and an HTTP
// file request of other users start at once meanwhile (with the check on a pacing thread each, the
// four took every one of them).
TEST(BoundedWaitsEndToEnd, PlaysWaitingForTheSignOnServiceDelayNoOtherUsersRequest) {
    SlowSignOnService signOn(4000);
    RtmpTestServer::Options options;
    options.vodInfo = kVodInfo;
    options.securityXml = "<security><access-policy allowIP=\"true\" domains=\"\" /><sso url=\"" + signOn.url() +
                          "\" headerName=\"X-Token\" /></security>";
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"guarded\" sso=\"true\" />";
    RtmpTestServer server(options);
    std::filesystem::create_directories(server.file("data/vod"));
    testsupport::TestMedia media;
    media.seconds = 10;
    ASSERT_TRUE(testsupport::makeTestClip(media, server.file("data/vod/clip.flv")));
    ASSERT_TRUE(server.httpStarted()) << server.log();

    std::vector<int> waiting;
    for (int i = 0; i < 4; ++i) {
        const int fd = testsupport::connectLoopback(server.httpPort());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(testsupport::sendEvery(fd, httpGet(server.httpPort(), "/flv/live/guarded?token=t" + std::to_string(i))));
        waiting.push_back(fd);
    }
    ASSERT_TRUE(testsupport::eventually([&] { return signOn.asked() == 4; })) << server.log();
    const auto checksAsked = Clock::now();

    // From request to first bytes. The bound holds on a machine with twice as many busy processes as
    // cores; a play or request held behind the checks takes the service's four seconds.
    const int64_t fileMs = firstByteMs(server.httpPort(), httpGet(server.httpPort(), "/vod/clip.flv"));
    LibrtmpPlayer player(server.url("vod/clip.flv"));
    const auto playAsked = Clock::now();
    ASSERT_TRUE(player.play());
    LibrtmpPlayer::Packet packet;
    ASSERT_TRUE(player.until([](const LibrtmpPlayer::Packet& p) { return p.type == 8 || p.type == 9; }, &packet));
    const int64_t playMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - playAsked).count();
    const bool checksStillWaiting = Clock::now() - checksAsked < std::chrono::milliseconds(3500);

    EXPECT_GE(fileMs, 0) << server.log();
    EXPECT_LT(fileMs, 1000) << "the HTTP file request waited";
    EXPECT_LT(playMs, 1000) << "the RTMP VOD play waited";
    EXPECT_TRUE(checksStillWaiting) << "the measurements ran after the sign-on service had answered";
    // The waiting plays are answered once the service has refused their tokens.
    for (int fd : waiting) {
        char reply[64] = {};
        EXPECT_GT(::recv(fd, reply, sizeof(reply) - 1, 0), 0);
        EXPECT_EQ(std::string(reply).compare(0, 25, "HTTP/1.1 401 Unauthorized"), 0) << reply;
        ::close(fd);
    }
}

// A client of the admin port pipelines commands with large bodies for ten seconds and reads nothing:
// the server stops reading it at its bound of unanswered commands, so its memory stays bounded, and
// another program's command is still answered.
TEST(BoundedWaitsEndToEnd, AnAdminClientPipeliningCommandsWithoutReadingHoldsBoundedMemory) {
    RtmpTestServer::Options options;
    options.environment.push_back(testsupport::asanOptionsForMemoryBounds());
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    const int pid = serverPid(server);
    ASSERT_GT(pid, 0);
    const int64_t baseline = testsupport::processStatusBytes(pid, "VmRSS");

    const int fd = testsupport::connectLoopback(server.adminPort(), 500);
    ASSERT_GE(fd, 0);
    testsupport::PeakRss peak(pid);
    const std::string command = testsupport::AdminPortClient::request("NoSuchCommand", std::string(30000, 'b'));
    std::string batch;
    for (int i = 0; i < 32; ++i) batch += command;
    int64_t sent = 0;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until && sendBefore(fd, batch, until)) sent += static_cast<int64_t>(batch.size());
    const std::optional<std::string> other = testsupport::adminRequest(server.adminPort(), "Ping");
    const int64_t grown = peak.stop() - baseline;
    ::close(fd);

    EXPECT_TRUE(other.has_value()) << server.log();
    EXPECT_LT(grown, 64 * kMiB) << "the server's resident memory grew by " << grown / kMiB << " MiB after "
                                << sent / kMiB << " MiB of commands";
}

// Two hundred RTSP connections each ask to DESCRIBE a channel that is started for them and has no media yet: each waits up to two
// seconds for its first media on its connection's timer, holding none of the threads that run other
// users' blocking work, so an API request of another user is answered as fast as on an idle server
// (with the wait on a blocking-pool thread each, such a request queued behind them for seconds).
TEST(BoundedWaitsEndToEnd, ManyDescribesWaitingForMediaDelayNoOtherUsersApiRequest) {
    RtmpTestServer::Options options;
    options.vodInfo = kVodInfo;
    // Pulled when a player comes, by a transfer program that never comes: the stream starts and no
    // media follows.
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"idle\" isPush=\"false\" lazyPull=\"true\">"
                            "<pullstream url=\"rtmp://127.0.0.1:1/none/none\" /></live>";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const std::string apiRequest = httpGet(server.httpPort(), "/client/ListVodInfos");
    ASSERT_GE(firstByteMs(server.httpPort(), apiRequest), 0) << server.log();

    // Connected first, so that the DESCRIBEs arrive together.
    std::vector<int> describing;
    for (int i = 0; i < 200; ++i) {
        const int fd = testsupport::connectLoopback(server.rtspPort());
        ASSERT_GE(fd, 0);
        describing.push_back(fd);
    }
    const std::string describe = paddedDescribe(server.rtspUrl("live/idle"), 1, 0);
    // No DESCRIBE arrives before this, so none is answered before its wait from here has passed.
    const auto describesSent = Clock::now();
    for (int fd : describing) ASSERT_TRUE(testsupport::sendEvery(fd, describe));
    // While they wait (two seconds from the last one's arrival), the API is asked a few times. The
    // fastest of them tells whether the request had to queue behind the DESCRIBEs: a busy machine may
    // delay any one request by its own scheduling, but not every one of them.
    const auto floodSent = Clock::now();
    std::vector<int64_t> apiMs;
    while (apiMs.size() < 5 && Clock::now() - floodSent < std::chrono::milliseconds(1500)) {
        apiMs.push_back(firstByteMs(server.httpPort(), apiRequest));
    }
    // The DESCRIBEs were still waiting then: none of them is answered before its wait has passed. How many
    // are still unanswered once the machine has come this far depends on its load, so they are counted
    // only while that wait cannot have passed for any of them.
    int unanswered = 0;
    for (int fd : describing) {
        char byte;
        if (::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++unanswered;
    }
    const bool withinTheirWait =
        Clock::now() - describesSent < std::chrono::milliseconds(RTSPConnection::kFirstMediaWaitMs);
    // And each is answered in the end, after its wait.
    int answered = 0;
    for (int fd : describing) {
        char reply[16] = {};
        if (::recv(fd, reply, sizeof(reply) - 1, 0) > 0 && std::string(reply).compare(0, 8, "RTSP/1.0") == 0) ++answered;
        ::close(fd);
    }

    ASSERT_FALSE(apiMs.empty());
    EXPECT_GE(*std::min_element(apiMs.begin(), apiMs.end()), 0) << server.log();
    EXPECT_LT(*std::min_element(apiMs.begin(), apiMs.end()), 100) << "the API request queued behind the DESCRIBEs";
    if (withinTheirWait) {
        EXPECT_EQ(unanswered, 200) << "a DESCRIBE was answered before its wait";
    }
    EXPECT_EQ(answered, 200);
}

// Milliseconds from the play of `url` to its first audio or video frame; -1 when none came.
int64_t firstFrameMs(const std::string& url) {
    const auto asked = Clock::now();
    LibrtmpPlayer player(url, true);
    LibrtmpPlayer::Packet packet;
    if (!player.play() || !player.until([](const LibrtmpPlayer::Packet& p) { return p.type == 8 || p.type == 9; },
                                        &packet)) {
        return -1;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
}

// A cluster node with one event loop, whose centre is stopped (SIGSTOP) after the node registered:
// sixteen players at a time ask for a channel that the node would pull from another node, and each
// play waits for the centre's node list (up to its three seconds). Those waits are jobs of the blocking
// pool, so another user's play of a published channel and a web page are served about as fast as
// before the attack (with the waits on the event loop, they took tens of seconds).
TEST(BoundedWaitsEndToEnd, PlaysWaitingForAStoppedClusterCentreDelayNoOtherUser) {
    const std::string pulled = "<live id=\"3\" appname=\"live\" livename=\"pulled\" createDate=\"2024-01-01\" />";
    RtmpTestServer::Options centreOptions = RtmpTestServer::clusterCentre();
    centreOptions.extraChannels = pulled;  // the node copies the centre's channels and keeps this one
    RtmpTestServer centre(centreOptions);
    ASSERT_TRUE(centre.started()) << centre.log();
    RtmpTestServer::Options nodeOptions = centre.clusterNode();
    nodeOptions.extraChannels = pulled;
    nodeOptions.extraStartup = "<event_loops>1</event_loops>";
    RtmpTestServer node(nodeOptions);
    ASSERT_TRUE(node.httpStarted()) << node.log();
    std::filesystem::create_directories(node.file("web"));
    testsupport::writeWholeFile(node.file("web/index.html"), "<html><body>the other user's page</body></html>");
    ASSERT_TRUE(node.waitForLog("register successfully", 60000)) << node.log();

    // The other user's channel, and what its play and the page take before the attack.
    testsupport::TestMedia media;
    media.seconds = 120;
    media.size = "160x120";
    testsupport::SpawnedProgram publisher(testsupport::publishCommand(media, node.url("live/stream")),
                                          node.file("publish.out"), node.file("publish.err"));
    ASSERT_TRUE(testsupport::eventually([&] { return firstFrameMs(node.url("live/stream")) >= 0; },
                                        std::chrono::seconds(60)))
        << node.log();
    const int64_t playBefore = firstFrameMs(node.url("live/stream"));
    const int64_t pageBefore = firstByteMs(node.httpPort(), httpGet(node.httpPort(), "/index.html"));
    ASSERT_GE(playBefore, 0) << node.log();
    ASSERT_GE(pageBefore, 0) << node.log();

    centre.signal(SIGSTOP);
    struct Resume {
        RtmpTestServer& centre;
        ~Resume() { centre.signal(SIGCONT); }
    } resume{centre};
    std::atomic<bool> attacking{true};
    std::vector<std::thread> attackers;
    for (int i = 0; i < 16; ++i) {
        attackers.emplace_back([&, i] {
            const std::string logs = node.file("attack-" + std::to_string(i));
            while (attacking.load()) {
                testsupport::SpawnedProgram probe(
                    {"ffprobe", "-v", "error", "-rw_timeout", "20000000", node.url("live/pulled")}, logs + ".out",
                    logs + ".err");
                probe.wait(60000);
            }
        });
    }
    // Measured, a few times each, once the plays are waiting for the centre: the slowest counts.
    const bool waiting = node.waitForLog("the play name is pulled", 60000);
    int64_t playDuring = 0;
    int64_t pageDuring = 0;
    for (int sample = 0; sample < 3; ++sample) {
        const int64_t play = firstFrameMs(node.url("live/stream"));
        const int64_t page = firstByteMs(node.httpPort(), httpGet(node.httpPort(), "/index.html"));
        playDuring = play < 0 || playDuring < 0 ? -1 : std::max(playDuring, play);
        pageDuring = page < 0 || pageDuring < 0 ? -1 : std::max(pageDuring, page);
    }
    attacking = false;
    for (std::thread& attacker : attackers) attacker.join();

    ASSERT_TRUE(waiting) << node.log();
    // The margin is a busy machine's; a play held on the loop takes the centre's three seconds at least.
    EXPECT_GE(playDuring, 0) << node.log();
    EXPECT_LT(playDuring, playBefore + 4000) << "the other user's play waited behind the attack";
    EXPECT_GE(pageDuring, 0) << node.log();
    EXPECT_LT(pageDuring, pageBefore + 4000) << "the web page waited behind the attack";
    EXPECT_NE(node.log().find("play of live/pulled refused: the channel is not published"), std::string::npos)
        << "the attack's plays are answered once the centre's wait is over";
}

}  // namespace
