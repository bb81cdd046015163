// The RTSP port of the built zelkhub: raw requests, and ffprobe and ffmpeg playing a channel that ffmpeg
// publishes over RTMP, over TCP and UDP, and files of a VOD application.
#include "outputs/rtsp/RTSPConnection.h"
#include "tests/support/Elapsed.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/ReceiveBefore.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int kClientTimeoutMs = 60000;

// H.264 (ultrafast: no B-frames, unless `bFrames`) and AAC, published over RTMP.
std::unique_ptr<SpawnedProgram> publish(RtmpTestServer& server, const std::string& path, int seconds, bool bFrames = false) {
    testsupport::TestMedia media;
    media.seconds = seconds;
    media.videoOptions = {"-preset", bFrames ? "veryfast" : "ultrafast", "-bf", bFrames ? "2" : "0"};
    return std::make_unique<SpawnedProgram>(testsupport::publishCommand(media, server.url(path)),
                                            server.file("publish.out"), server.file("publish.err"));
}

// A raw RTSP connection: sends texts and reads replies. Each read waits for what it needs for up to
// testsupport::kReplyWaitLimit, however long the server pauses between the bytes.
class RawRtsp {
public:
    explicit RawRtsp(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawRtsp() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::string& text) {
        size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }
    // The next reply's head (up to its empty line) and its body; "" when none comes.
    std::string reply() { return replyBefore(waitEnds()); }
    // The channels of the next `frames` interleaved frames (text messages between them are skipped).
    std::set<int> frameChannels(int frames) {
        const Clock::time_point deadline = waitEnds();
        std::set<int> channels;
        for (int i = 0; i < frames;) {
            while (buffer_.size() < 4) {
                if (!receive(deadline)) return channels;
            }
            if (buffer_[0] != '$') {
                size_t end;
                while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
                    if (!receive(deadline)) return channels;
                }
                buffer_.erase(0, end + 4);
                continue;
            }
            const size_t length = (static_cast<uint8_t>(buffer_[2]) << 8) | static_cast<uint8_t>(buffer_[3]);
            while (buffer_.size() < 4 + length) {
                if (!receive(deadline)) return channels;
            }
            channels.insert(static_cast<uint8_t>(buffer_[1]));
            buffer_.erase(0, 4 + length);
            ++i;
        }
        return channels;
    }
    // The next RTSP message after the interleaved frames before it; "" when none comes.
    std::string replyAfterFrames() {
        const Clock::time_point deadline = waitEnds();
        for (;;) {
            while (buffer_.size() < 4) {
                if (!receive(deadline)) return "";
            }
            if (buffer_[0] != '$') return replyBefore(deadline);
            const size_t length = (static_cast<uint8_t>(buffer_[2]) << 8) | static_cast<uint8_t>(buffer_[3]);
            while (buffer_.size() < 4 + length) {
                if (!receive(deadline)) return "";
            }
            buffer_.erase(0, 4 + length);
        }
    }
    // The next interleaved frame (RTSP messages before it are skipped); false when none comes.
    bool nextFrame(int* channel, std::string* frame) {
        const Clock::time_point deadline = waitEnds();
        for (;;) {
            while (buffer_.size() < 4) {
                if (!receive(deadline)) return false;
            }
            if (buffer_[0] == '$') break;
            if (replyBefore(deadline).empty()) return false;
        }
        const size_t length = (static_cast<uint8_t>(buffer_[2]) << 8) | static_cast<uint8_t>(buffer_[3]);
        while (buffer_.size() < 4 + length) {
            if (!receive(deadline)) return false;
        }
        *channel = static_cast<uint8_t>(buffer_[1]);
        frame->assign(buffer_, 4, length);
        buffer_.erase(0, 4 + length);
        return true;
    }
    // Takes the next reply's head and body if they have come whole; "" when not yet.
    std::string takeReceivedReply() {
        const size_t end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) return "";
        size_t length = 0;
        const size_t at = buffer_.find("Content-Length: ");
        if (at < end) length = std::strtoul(buffer_.c_str() + at + 16, nullptr, 10);
        if (buffer_.size() < end + 4 + length) return "";
        std::string whole = buffer_.substr(0, end + 4 + length);
        buffer_.erase(0, end + 4 + length);
        return whole;
    }
    // Receives what has come, without waiting; false when nothing has, or the connection ended.
    bool receiveWhatCame() { return receive(Clock::now()); }
    int descriptor() const { return fd_; }
    // True when the server closed the connection (within the wait limit).
    bool closedByServer() {
        const Clock::time_point deadline = waitEnds();
        ssize_t n;
        while ((n = testsupport::receiveBefore(fd_, buffer_, deadline)) > 0) buffer_.clear();
        return n == 0 || errno == ECONNRESET;
    }

private:
    using Clock = std::chrono::steady_clock;
    static Clock::time_point waitEnds() { return Clock::now() + testsupport::kReplyWaitLimit; }
    std::string replyBefore(Clock::time_point deadline) {
        std::string whole;
        while ((whole = takeReceivedReply()).empty()) {
            if (!receive(deadline)) return "";
        }
        return whole;
    }
    bool receive(Clock::time_point deadline) { return testsupport::receiveBefore(fd_, buffer_, deadline) > 0; }
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string request(const std::string& method, const std::string& url, int cseq, const std::string& extra = "") {
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

// ffprobe's "codec_name" lines of the stream; "failed: ..." when it fails.
std::string probeCodecs(RtmpTestServer& server, const std::string& url, const std::string& transport) {
    const std::string logs = server.file("probe-" + transport);
    SpawnedProgram probe({"ffprobe", "-v", "error", "-rtsp_transport", transport, "-show_entries", "stream=codec_name",
                          "-of", "csv=p=0", url},
                         logs + ".out", logs + ".err");
    if (probe.wait(kClientTimeoutMs) != 0) return "failed: " + readWholeFile(logs + ".err");
    return readWholeFile(logs + ".out");
}

struct PacketTimes {
    double firstVideo = -1;
    double firstAudio = -1;
    double lastVideo = -1;
    int video = 0;
    int audio = 0;
    bool ptsBeforeDts = false;
};

// What ffprobe reads of the stream for `seconds`: the first and last packet times per kind.
PacketTimes probePackets(RtmpTestServer& server, const std::string& url, const std::string& transport, int seconds) {
    SpawnedProgram probe({"ffprobe", "-v", "error", "-rtsp_transport", transport, "-read_intervals",
                          "%+" + std::to_string(seconds), "-show_entries", "packet=codec_type,pts_time,dts_time", "-of",
                          "csv=p=0", url},
                         server.file("packets-" + transport + ".out"), server.file("packets-" + transport + ".err"));
    PacketTimes times;
    if (probe.wait(kClientTimeoutMs) != 0) return times;
    std::istringstream lines(readWholeFile(server.file("packets-" + transport + ".out")));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind, pts, dts;
        std::getline(fields, kind, ',');
        std::getline(fields, pts, ',');
        std::getline(fields, dts, ',');
        if (pts.empty() || pts == "N/A") continue;
        const double time = std::atof(pts.c_str());
        if (!dts.empty() && dts != "N/A" && time + 0.0001 < std::atof(dts.c_str())) times.ptsBeforeDts = true;
        if (kind == "video") {
            if (times.video++ == 0) times.firstVideo = time;
            times.lastVideo = time;
        } else if (kind == "audio") {
            if (times.audio++ == 0) times.firstAudio = time;
        }
    }
    return times;
}

class RtspEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<RtmpTestServer>(RtmpTestServer::Options{});
        ASSERT_TRUE(server_->httpStarted()) << server_->log();
    }
    void TearDown() override {
        if (HasFailure() && server_) ADD_FAILURE() << "the server's log:\n" << server_->log();
    }
    // Publishes live/stream and waits until RTSP describes it.
    void publishAndWait(int seconds, bool bFrames = false) {
        publisher_ = publish(*server_, "live/stream", seconds, bFrames);
        ASSERT_TRUE(eventually(
            [&] {
                RawRtsp client(server_->rtspPort());
                client.send(request("DESCRIBE", server_->rtspUrl("live/stream"), 1));
                return statusLine(client.reply()) == "RTSP/1.0 200 OK";
            },
            std::chrono::seconds(60)))
            << server_->log();
    }
    std::unique_ptr<RtmpTestServer> server_;
    std::unique_ptr<SpawnedProgram> publisher_;
};

TEST_F(RtspEndToEnd, RawRequestsAreAnsweredAsTheServerWordsThem) {
    RawRtsp client(server_->rtspPort());
    ASSERT_TRUE(client.connected());
    client.send(request("OPTIONS", server_->rtspUrl("live/stream"), 1));
    const std::string options = client.reply();
    EXPECT_EQ(0u, options.find("RTSP/1.0 200 OK\r\nCSeq: 1\r\nDate: ")) << options;
    EXPECT_NE(std::string::npos,
              options.find("Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER\r\n\r\n"));
    EXPECT_EQ(std::string::npos, options.find("Session:"));

    client.send(request("DESCRIBE", server_->rtspUrl("live/nosuch"), 2));
    EXPECT_EQ("RTSP/1.0 404 Stream Not Found", statusLine(client.reply()));
    client.send(request("PLAY", server_->rtspUrl("live/nosuch"), 3));
    EXPECT_EQ("RTSP/1.0 454 Session Not Found", statusLine(client.reply()));
    client.send(request("PAUSE", server_->rtspUrl("live/nosuch"), 4));
    EXPECT_EQ("RTSP/1.0 454 Session Not Found", statusLine(client.reply()));

    // Two requests in one segment, an interleaved frame before a request, a body, the answer to a
    // keep-alive: every request is answered, in order.
    client.send(request("OPTIONS", "*", 5) + request("GET_PARAMETER", server_->rtspUrl("live/x"), 6));
    EXPECT_NE(std::string::npos, client.reply().find("CSeq: 5\r\n"));
    const std::string parameter = client.reply();
    EXPECT_NE(std::string::npos, parameter.find("CSeq: 6\r\n"));
    EXPECT_NE(std::string::npos, parameter.find("Session: "));
    client.send(std::string("$\x01\x00\x08\x81\xc9\x00\x01\x00\x00\x00\x0c", 12) + request("OPTIONS", "*", 7));
    EXPECT_NE(std::string::npos, client.reply().find("CSeq: 7\r\n"));
    client.send("RTSP/1.0 501 Not Implemented\r\nCSeq: 8\r\n\r\n" +
                request("SET_PARAMETER", "*", 9, "Content-Length: 4\r\n") + "a: b" + request("OPTIONS", "*", 10));
    EXPECT_NE(std::string::npos, client.reply().find("CSeq: 9\r\n"));
    EXPECT_NE(std::string::npos, client.reply().find("CSeq: 10\r\n"));

    client.send(request("PLAY", server_->rtspUrl("live/nosuch"), 11));
    EXPECT_EQ("RTSP/1.0 455 Method Not Valid in This State", statusLine(client.reply()))
        << "a session exists now, but nothing was described";

    // An endless header closes only that session.
    RawRtsp endless(server_->rtspPort());
    endless.send("OPTIONS * RTSP/1.0\r\nX-Long: " + std::string(80 * 1024, 'a'));
    EXPECT_TRUE(endless.closedByServer());
    client.send(request("OPTIONS", "*", 12));
    EXPECT_NE(std::string::npos, client.reply().find("CSeq: 12\r\n"));
}

TEST_F(RtspEndToEnd, PlayersSeeH264AndAacOverTcpAndUdpWithAudioAndVideoStartingTogether) {
    publishAndWait(90);
    RawRtsp client(server_->rtspPort());
    client.send(request("DESCRIBE", server_->rtspUrl("live/stream"), 1));
    const std::string sdp = client.reply();
    EXPECT_NE(std::string::npos, sdp.find("\r\no=")) << sdp;
    EXPECT_NE(std::string::npos, sdp.find("a=rtpmap:97 MPEG4-GENERIC/44100/1\r\n")) << "the sine source is mono: " << sdp;
    EXPECT_NE(std::string::npos, sdp.find("a=rtpmap:96 H264/90000\r\n")) << sdp;

    // Both transports at once, and for each the two probes and the player at once: each is a client of
    // its own reading the same live stream.
    auto playOver = [this](const std::string& transport) {
        const std::string url = server_->rtspUrl("live/stream");
        auto codecsProbe = std::async(std::launch::async, [&] { return probeCodecs(*server_, url, transport); });
        auto packetsProbe = std::async(std::launch::async, [&] { return probePackets(*server_, url, transport, 5); });
        const std::string errors = server_->file("null-" + transport + ".err");
        SpawnedProgram player({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-rtsp_transport", transport,
                               "-i", url, "-t", "5", "-f", "null", "-"},
                              server_->file("null-" + transport + ".out"), errors);
        EXPECT_EQ(0, player.wait(kClientTimeoutMs)) << transport;
        EXPECT_EQ("", readWholeFile(errors)) << transport;

        const std::string codecs = codecsProbe.get();
        EXPECT_NE(std::string::npos, codecs.find("h264")) << transport << ": " << codecs;
        EXPECT_NE(std::string::npos, codecs.find("aac")) << transport << ": " << codecs;
        const PacketTimes times = packetsProbe.get();
        EXPECT_GT(times.video, 75) << transport;
        EXPECT_GT(times.audio, 100) << transport;
        EXPECT_LT(std::abs(times.firstVideo - times.firstAudio), 0.1) << transport << " video " << times.firstVideo
                                                                      << " audio " << times.firstAudio;
        EXPECT_FALSE(times.ptsBeforeDts) << transport;
    };
    auto overTcp = std::async(std::launch::async, playOver, "tcp");
    auto overUdp = std::async(std::launch::async, playOver, "udp");
    overTcp.get();
    overUdp.get();
}

// Clients that pipeline thousands of requests and read nothing until they have sent them all: the
// server reads their requests only as it answers them, so each connection has at most its backlog of
// requests waiting at any time (what the server counts and logs as the connection closes), where one
// large read used to hand thousands of requests at once; and every request is answered, in order,
// also those that waited in the bytes already read.
TEST_F(RtspEndToEnd, PipelinedRequestsAreHeldOnlyUpToTheBacklogAndAllAnsweredInOrder) {
    constexpr int kConnections = 10;
    constexpr int kRequests = 5000;
    std::string requests;
    for (int cseq = 1; cseq <= kRequests; ++cseq) requests += request("OPTIONS", server_->rtspUrl("live/stream"), cseq);
    struct Pipelining {
        std::unique_ptr<RawRtsp> client;
        size_t sent = 0;
        int answered = 0;
        bool stopped = false;  // an answer out of order, or the connection ended
        bool done(size_t all) const { return sent == all && (answered == kRequests || stopped); }
    };
    std::vector<Pipelining> connections(kConnections);
    for (Pipelining& each : connections) each.client = std::make_unique<RawRtsp>(server_->rtspPort());
    // All connections side by side: each sends as the server takes its requests, and reads its answers
    // once it has sent them all. The server may answer one connection for seconds while another waits,
    // so the test waits as long as some connection moves, and fails when none does for the wait limit.
    for (;;) {
        std::vector<pollfd> entries;
        for (const Pipelining& each : connections) {
            const short events = each.done(requests.size()) ? 0 : each.sent < requests.size() ? POLLOUT : POLLIN;
            entries.push_back({events == 0 ? -1 : each.client->descriptor(), events, 0});
        }
        if (std::all_of(entries.begin(), entries.end(), [](const pollfd& entry) { return entry.fd < 0; })) break;
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(testsupport::kReplyWaitLimit);
        if (::poll(entries.data(), entries.size(), static_cast<int>(limit.count())) <= 0) {
            ADD_FAILURE() << "no connection moved for " << limit.count() << " ms";
            break;
        }
        for (int i = 0; i < kConnections; ++i) {
            Pipelining& each = connections[i];
            if (entries[i].revents == 0) continue;
            if (each.sent < requests.size()) {
                const ssize_t n = ::send(each.client->descriptor(), requests.data() + each.sent,
                                         requests.size() - each.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    each.sent += static_cast<size_t>(n);
                } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    ADD_FAILURE() << "connection " << i << " refused its requests after " << each.sent << " bytes";
                    each.sent = requests.size();
                    each.stopped = true;
                }
                continue;
            }
            if (!each.client->receiveWhatCame()) {
                ADD_FAILURE() << "connection " << i << " ended after " << each.answered << " answers";
                each.stopped = true;
                continue;
            }
            for (std::string reply = each.client->takeReceivedReply(); !reply.empty();
                 reply = each.client->takeReceivedReply()) {
                if (reply.find("\r\nCSeq: " + std::to_string(each.answered + 1) + "\r\n") == std::string::npos) {
                    ADD_FAILURE() << "connection " << i << ", answer " << each.answered + 1 << ": " << reply;
                    each.stopped = true;
                    break;
                }
                ++each.answered;
            }
        }
    }
    for (int i = 0; i < kConnections; ++i) EXPECT_EQ(connections[i].answered, kRequests) << "connection " << i;
    connections.clear();

    const std::string closed = "RTSP connection of 127.0.0.1 closed: at most ";
    ASSERT_TRUE(eventually([&] {
        const std::string log = server_->log();
        int lines = 0;
        for (size_t at = log.find(closed); at != std::string::npos; at = log.find(closed, at + 1)) ++lines;
        return lines == kConnections;
    })) << server_->log();
    const std::string log = server_->log();
    for (size_t at = log.find(closed); at != std::string::npos; at = log.find(closed, at + 1)) {
        const char* counts = log.c_str() + at + closed.size();
        char* end = nullptr;
        const long requestsHeld = std::strtol(counts, &end, 10);
        const long long bytesHeld = std::strtoll(end + std::strlen(" requests ("), nullptr, 10);
        EXPECT_GE(requestsHeld, 1);
        EXPECT_LE(requestsHeld, RTSPConnection::kMaxQueuedRequests);
        EXPECT_LE(bytesHeld, RTSPConnection::kMaxQueuedBytes);
    }
}

// UDP media goes to the player's own address, of either family: ffprobe over IPv6 loopback reads both
// tracks as it does over IPv4.
TEST_F(RtspEndToEnd, APlayerOnIpv6GetsRtpOverUdp) {
    publishAndWait(60);
    const std::string url = "rtsp://[::1]:" + std::to_string(server_->rtspPort()) + "/live/stream";
    const PacketTimes times = probePackets(*server_, url, "udp", 3);
    EXPECT_GT(times.video, 25) << readWholeFile(server_->file("packets-udp.err"));
    EXPECT_GT(times.audio, 40);
}

// A SETUP whose transport nothing could reach the player by is refused instead of answered 200 and then
// never sent; the transports the server serves are answered as before.
TEST_F(RtspEndToEnd, SetupRefusesATransportThatCannotReachThePlayer) {
    const struct {
        const char* transport;  // the Transport header, or none when empty
        const char* status;
        const char* transportLine;  // a part of the reply's Transport line, when 200
    } cases[] = {
        {"RAW/RAW/UDP;unicast;client_port=5000-5001", "RTSP/1.0 461 Unsupported Transport", ""},
        {"MP2T/H2221/UDP;unicast;client_port=5000-5001", "RTSP/1.0 461 Unsupported Transport", ""},
        {"", "RTSP/1.0 461 Unsupported Transport", ""},
        {"RTP/AVP;unicast", "RTSP/1.0 461 Unsupported Transport", ""},
        {"RTP/AVP;unicast;client_port=0-1", "RTSP/1.0 461 Unsupported Transport", ""},
        {"RTP/AVP;unicast;client_port=5000", "RTSP/1.0 200 OK", "client_port=5000-5001;server_port=2276-2277;"},
        {"RTP/AVP/TCP;unicast;interleaved=0-1", "RTSP/1.0 200 OK", "interleaved=0-1;"},
    };
    int cseq = 1;
    for (const auto& each : cases) {
        RawRtsp client(server_->rtspPort());
        const std::string header = *each.transport ? std::string("Transport: ") + each.transport + "\r\n" : "";
        client.send(request("SETUP", server_->rtspUrl("live/stream/video"), cseq++, header));
        const std::string reply = client.reply();
        EXPECT_EQ(each.status, statusLine(reply)) << each.transport;
        EXPECT_NE(std::string::npos, reply.find(each.transportLine)) << each.transport << ": " << reply;
    }
}

TEST_F(RtspEndToEnd, AStreamWithBFramesKeepsPresentationTimesInOrderForThePlayer) {
    publishAndWait(60, true);
    const PacketTimes times = probePackets(*server_, server_->rtspUrl("live/stream"), "tcp", 5);
    EXPECT_GT(times.video, 75);
    EXPECT_GT(times.audio, 100);
    EXPECT_FALSE(times.ptsBeforeDts);
}

TEST_F(RtspEndToEnd, OnlyTheSetUpTrackIsSent) {
    publishAndWait(60);
    RawRtsp client(server_->rtspPort());
    client.send(request("DESCRIBE", server_->rtspUrl("live/stream"), 1));
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(client.reply()));
    client.send(request("SETUP", server_->rtspUrl("live/stream/audio"), 2, "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n"));
    const std::string setup = client.reply();
    ASSERT_NE(std::string::npos, setup.find("interleaved=4-5;ssrc=0000000C;mode=PLAY")) << setup;
    const size_t at = setup.find("Session: ");
    const std::string session = setup.substr(at + 9, 8);
    client.send(request("PLAY", server_->rtspUrl("live/stream/"), 3, "Session: " + session + "\r\n"));
    // The PLAY reply, then interleaved frames: all on channels 4 and 5.
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(client.reply()));
    EXPECT_EQ((std::set<int>{4, 5}), client.frameChannels(200)) << "audio RTP and its sender reports only";
}

TEST(RtspSingleSignOn, AChannelWithSingleSignOnRefusesADescribeWithoutValidToken) {
    RtmpTestServer::Options options;
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"guarded\" sso=\"true\" />";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    RawRtsp client(server.rtspPort());
    client.send(request("DESCRIBE", server.rtspUrl("live/guarded"), 1));
    EXPECT_EQ("RTSP/1.0 401 Unauthorized", statusLine(client.reply()));
    client.send(request("DESCRIBE", server.rtspUrl("live/guarded?token=abc"), 2));
    EXPECT_EQ("RTSP/1.0 401 Unauthorized", statusLine(client.reply())) << "no single-sign-on service accepts it";
    EXPECT_TRUE(server.waitForLog("the channel's sso is \"true\" (conf/liveinfo.xml)", 60000)) << "the setting is named";
}

// Ten seconds of H.264 (a key frame every second) and AAC, made by ffmpeg as `file`.
void makeClip(const std::string& file) { testsupport::makeTestClip(testsupport::TestMedia{}, file); }

TEST(RtspVodEndToEnd, Mp4AndFlvFilesPlayForAboutTheirDuration) {
    RtmpTestServer::Options options;
    options.vodInfo = R"(<vods><vod id="2" appname="vod" datapath="" sso="false" createDate="2026-01-01 00:00:00" /></vods>)";
    RtmpTestServer server(options);
    std::filesystem::create_directories(server.file("data/vod"));
    for (const char* name : {"clip.flv", "clip.mp4"}) makeClip(server.file(std::string("data/vod/") + name));
    ASSERT_TRUE(server.httpStarted()) << server.log();
    // Both files at once: each player paces its own file.
    auto playWhole = [&server](const std::string& name) {
        const std::string copy = server.file("copy-" + name + ".mkv");
        SpawnedProgram player({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-rtsp_transport", "tcp",
                               "-timeout", "5000000", "-i", server.rtspUrl("vod/" + name), "-t", "20", "-c", "copy",
                               "-y", copy},
                              copy + ".out", copy + ".err");
        player.wait(kClientTimeoutMs);
        SpawnedProgram probe({"ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name", "-of",
                              "csv=p=0", copy},
                             copy + ".probe", copy + ".probe.err");
        ASSERT_EQ(0, probe.wait(kClientTimeoutMs)) << readWholeFile(copy + ".err");
        const std::string probed = readWholeFile(copy + ".probe");
        EXPECT_NE(std::string::npos, probed.find("h264")) << name << ": " << probed;
        EXPECT_NE(std::string::npos, probed.find("aac")) << name << ": " << probed;
        const double duration = std::atof(probed.substr(probed.rfind('\n', probed.size() - 2) + 1).c_str());
        EXPECT_GT(duration, 8.5) << name << ": " << probed;
        EXPECT_LT(duration, 13.0) << name << ": " << probed;
    };
    auto mp4 = std::async(std::launch::async, playWhole, "clip.mp4");
    auto flv = std::async(std::launch::async, playWhole, "clip.flv");
    mp4.get();
    flv.get();
}

// A VOD application "vod" with a four-second clip (25 fps, AAC at 44.1 kHz) as data/vod/clip.mp4.
std::unique_ptr<RtmpTestServer> vodServerWithShortClip(RtmpTestServer::Options options = {}) {
    options.vodInfo = R"(<vods><vod id="2" appname="vod" datapath="" sso="false" createDate="2026-01-01 00:00:00" /></vods>)";
    auto server = std::make_unique<RtmpTestServer>(options);
    std::filesystem::create_directories(server->file("data/vod"));
    testsupport::TestMedia media;
    media.seconds = 4;
    testsupport::makeTestClip(media, server->file("data/vod/clip.mp4"));
    return server;
}

// What arrived on the interleaved channels of one play, up to both tracks' RTCP BYE: the RTP times of
// video (channel 0) and audio (channel 2) in arrival order.
struct InterleavedPlay {
    std::vector<uint32_t> videoTimes;
    std::vector<uint32_t> audioTimes;
    int byes = 0;
    int64_t byeAfterLastRtpMs = -1;
};

int64_t steadyMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

// Reads the connection, frame by frame (RTSP replies between them are skipped), until both BYEs came
// or a frame does not come within the wait limit; stops early after `stopAfterFrames` frames when positive.
class InterleavedReader {
public:
    explicit InterleavedReader(int port) : client(port) {}
    RawRtsp client;

    InterleavedPlay read(int stopAfterFrames = 0) {
        InterleavedPlay play;
        int64_t lastRtp = -1;
        for (int frames = 0; play.byes < 2 && (stopAfterFrames <= 0 || frames < stopAfterFrames); ++frames) {
            std::string frame;
            int channel = -1;
            if (!client.nextFrame(&channel, &frame)) break;
            if (frame.size() < 8) continue;
            const auto byte = [&](size_t i) { return static_cast<uint8_t>(frame[i]); };
            if (channel % 2 == 0 && frame.size() >= 12) {
                const uint32_t time =
                    (uint32_t(byte(4)) << 24) | (uint32_t(byte(5)) << 16) | (uint32_t(byte(6)) << 8) | byte(7);
                (channel == 0 ? play.videoTimes : play.audioTimes).push_back(time);
                lastRtp = steadyMs();
            } else {
                // A compound packet: each part's length field counts 32-bit words after its first.
                for (size_t at = 0; at + 4 <= frame.size();
                     at += 4 * ((size_t(byte(at + 2)) << 8 | byte(at + 3)) + 1)) {
                    if (byte(at + 1) != 203) continue;
                    ++play.byes;
                    if (lastRtp >= 0) play.byeAfterLastRtpMs = steadyMs() - lastRtp;
                }
            }
        }
        return play;
    }
};

// RTP times of one track, whose clock starts at the play's first message: "" when the first is at
// the start, they never go back (compared as signed differences, as RTP times wrap) and, unless
// `seconds` is negative, span about `seconds`; otherwise what is wrong.
std::string checkTimeline(const std::vector<uint32_t>& times, int clock, double seconds) {
    if (times.empty()) return "no packets";
    std::ostringstream problems;
    const double first = static_cast<int32_t>(times.front()) / double(clock);
    if (first > 0.1) problems << "the first time is " << first << " s; ";
    for (size_t i = 1; i < times.size(); ++i) {
        if (static_cast<int32_t>(times[i] - times[i - 1]) < 0) {
            problems << "step back at packet " << i << "; ";
            break;
        }
    }
    const double span = static_cast<int32_t>(times.back() - times.front()) / double(clock);
    if (seconds >= 0 && (span < seconds - 0.2 || span > seconds + 0.2)) problems << "spans " << span << " s; ";
    return problems.str();
}

TEST(RtspVodEndToEnd, AFilePlaysFromItsStartOnceAndEndsWithGoodbyeAlsoAfterPause) {
    std::unique_ptr<RtmpTestServer> server = vodServerWithShortClip();
    ASSERT_TRUE(server->httpStarted()) << server->log();
    const std::string url = server->rtspUrl("vod/clip.mp4");
    InterleavedReader reader(server->rtspPort());
    RawRtsp& client = reader.client;
    client.send(request("DESCRIBE", url, 1));
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(client.reply()));
    client.send(request("SETUP", url + "/video", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    const std::string setup = client.reply();
    const std::string session = "Session: " + setup.substr(setup.find("Session: ") + 9, 8) + "\r\n";
    client.send(request("SETUP", url + "/audio", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n" + session));
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(client.reply()));

    client.send(request("PLAY", url + "/", 4, session));
    const InterleavedPlay started = reader.read(60);
    EXPECT_EQ("", checkTimeline(started.videoTimes, 90000, -1)) << "video before the pause";
    EXPECT_EQ("", checkTimeline(started.audioTimes, 44100, -1)) << "audio before the pause";
    client.send(request("PAUSE", url + "/", 5, session));
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(client.replyAfterFrames()));
    // Played again from the start: the whole file once, from its first frame, and then goodbye.
    client.send(request("PLAY", url + "/", 6, session));
    const InterleavedPlay again = reader.read();
    EXPECT_EQ("", checkTimeline(again.videoTimes, 90000, 3.96)) << "video";
    EXPECT_EQ("", checkTimeline(again.audioTimes, 44100, 3.98)) << "audio";
    std::set<uint32_t> pictures(again.videoTimes.begin(), again.videoTimes.end());
    EXPECT_EQ(100u, pictures.size()) << "every picture of the file, once";
    EXPECT_EQ(2, again.byes) << "each track says goodbye";
    EXPECT_GE(again.byeAfterLastRtpMs, 0);
    EXPECT_LT(again.byeAfterLastRtpMs, 5000) << "with the end of the file, not at a time-out";
    client.send(request("TEARDOWN", url + "/", 7, session));
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(client.reply()));
}

TEST(RtspVodEndToEnd, FfprobeReadsTheWholeFileInOrderAndEndsWithIt) {
    std::unique_ptr<RtmpTestServer> server = vodServerWithShortClip();
    ASSERT_TRUE(server->httpStarted()) << server->log();
    SpawnedProgram probe({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                          "packet=codec_type,pts_time,dts_time", "-of", "csv=p=0", server->rtspUrl("vod/clip.mp4")},
                         server->file("packets.out"), server->file("packets.err"));
    // Timed from the server's own steps, not from ffprobe's start, which a loaded machine makes slow.
    ASSERT_TRUE(server->waitForLog("RTSP command is PLAY", kClientTimeoutMs)) << server->log();
    const int64_t played = steadyMs();
    ASSERT_TRUE(server->waitForLog("RTSP play of vod/clip.mp4 reached the end of the file", kClientTimeoutMs))
        << server->log();
    const int64_t ended = steadyMs();
    ASSERT_EQ(0, probe.wait(kClientTimeoutMs)) << readWholeFile(server->file("packets.err"));
    // Paced with a second of lead, the last packet leaves about three seconds after PLAY, and the
    // goodbye with it ends the player at once; without it the player waits for its own time-out, over
    // thirty seconds.
    EXPECT_LT(ended - played, 4000 + 4000) << "the file is sent at its own pace";
    EXPECT_LT(steadyMs() - ended, 10000) << "ffprobe ends with the file";
    std::istringstream lines(readWholeFile(server->file("packets.out")));
    std::string line;
    std::map<std::string, std::vector<double>> dts;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind, pts, time;
        std::getline(fields, kind, ',');
        std::getline(fields, pts, ',');
        std::getline(fields, time, ',');
        if (!time.empty() && time != "N/A") dts[kind].push_back(std::atof(time.c_str()));
    }
    // All 100 pictures are sent (the raw play above counts them); ffmpeg's parser may keep the last.
    EXPECT_GE(dts["video"].size(), 99u) << "every picture of the file";
    EXPECT_LE(dts["video"].size(), 100u) << "no picture twice";
    for (const auto& [kind, times] : dts) {
        ASSERT_FALSE(times.empty()) << kind;
        EXPECT_LT(times.front(), 0.1) << kind;
        EXPECT_GT(times.back() - times.front(), 3.8) << kind;
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << kind << ": timestamps step back";
    }
    EXPECT_EQ(2u, dts.size());
}

// A file's stream has no data folder of its own: its end leaves the "_buff" folder of the server's
// working folder, and the files others keep there, alone.
TEST(RtspVodEndToEnd, APlayLeavesTheBufferFilesOfTheWorkingFolderAlone) {
    RtmpTestServer::Options options;
    options.runInItsFolder = true;
    std::unique_ptr<RtmpTestServer> server = vodServerWithShortClip(options);
    std::filesystem::create_directories(server->file("_buff"));
    const std::string stranger = server->file("_buff/someone-elses.dat");
    testsupport::writeWholeFile(stranger, "not the server's");
    ASSERT_TRUE(server->httpStarted()) << server->log();
    SpawnedProgram probe({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                          "-of", "csv=p=0", server->rtspUrl("vod/clip.mp4")},
                         server->file("probe.out"), server->file("probe.err"));
    ASSERT_EQ(0, probe.wait(kClientTimeoutMs)) << readWholeFile(server->file("probe.err"));
    EXPECT_NE(std::string::npos, readWholeFile(server->file("probe.out")).find("h264"));
    // The file's stream has closed once its close says it is done.
    ASSERT_TRUE(server->waitForLog("Exist Close ClientBroadcastStream", 60000)) << server->log();
    EXPECT_EQ(readWholeFile(stranger), "not the server's");
}

TEST(RtspVodEndToEnd, FilesInSubFoldersPlayBothTracksAndNamesClimbingOutAreRefused) {
    RtmpTestServer::Options options;
    options.vodInfo = R"(<vods><vod id="2" appname="vod" datapath="" sso="false" createDate="2026-01-01 00:00:00" />)"
                      R"(<vod id="3" appname="secure" datapath="" sso="true" createDate="2026-01-01 00:00:00" /></vods>)";
    RtmpTestServer server(options);
    std::filesystem::create_directories(server.file("data/vod/sub/dir"));
    std::filesystem::create_directories(server.file("data/secure/sub"));
    testsupport::TestMedia media;
    media.seconds = 4;
    for (const char* name : {"m.flv", "m.mp4"}) {
        testsupport::makeTestClip(media, server.file(std::string("data/vod/sub/dir/") + name));
    }
    std::filesystem::copy_file(server.file("data/vod/sub/dir/m.mp4"), server.file("data/outside.mp4"));
    std::filesystem::copy_file(server.file("data/vod/sub/dir/m.mp4"), server.file("data/secure/sub/m.mp4"));
    ASSERT_TRUE(server.httpStarted()) << server.log();

    // DESCRIBE, SETUP of each track (the URL's control) and PLAY: the whole file on both tracks.
    for (const std::string name : {"m.mp4", "m.flv"}) {
        const PacketTimes times = probePackets(server, server.rtspUrl("vod/sub/dir/" + name), "tcp", 20);
        EXPECT_GE(times.video, 99) << name << ": " << readWholeFile(server.file("packets.err"));
        EXPECT_GE(times.audio, 150) << name;
    }

    const std::pair<std::string, std::string> refused[] = {
        {"vod/sub/../../outside.mp4", "RTSP/1.0 404 Stream Not Found"},
        {"vod/../outside.mp4", "RTSP/1.0 404 Stream Not Found"},
        {"vod/sub/dir/../../../outside.mp4", "RTSP/1.0 404 Stream Not Found"},
        {"secure/sub/m.mp4", "RTSP/1.0 401 Unauthorized"},  // the application's sign-on holds below it too
    };
    RawRtsp client(server.rtspPort());
    int cseq = 0;
    for (const auto& [path, status] : refused) {
        client.send(request("DESCRIBE", server.rtspUrl(path), ++cseq));
        EXPECT_EQ(status, statusLine(client.reply())) << path;
    }
    EXPECT_TRUE(server.running());
}

// The VOD application "held" lies on a disk that does not answer for a while (the test hook holds each
// call on its folder for some seconds, as a slow network mount would): a DESCRIBE of its file waits, and
// the request its client pipelined after it waits behind it, while another client's DESCRIBEs of a live
// channel and of another application's file are answered. Once the disk answers, the held DESCRIBE is
// answered as the same file in the other application is, then the request after it.
TEST(RtspVodEndToEnd, ADescribeOfAFileOnAHeldDiskWaitsAloneAndIsAnsweredOnceTheDiskAnswers) {
    RtmpTestServer::Options options;
    options.vodInfo = R"(<vods><vod id="2" appname="vod" datapath="" sso="false" createDate="2026-01-01 00:00:00" />)"
                      R"(<vod id="3" appname="held" datapath="" sso="false" createDate="2026-01-01 00:00:00" /></vods>)";
    // The DESCRIBE waits for its disk however long a busy machine makes it (the answer to a request past the
    // limit is HeldDiskAnswersEndToEnd's).
    options.environment = {"ZELK_TEST_STALLED_WRITES=/data/held/", "ZELK_TEST_STALLED_WRITES_MS=8000",
                           "ZELK_TEST_DISK_GIVE_UP_MS=600000"};
    RtmpTestServer server(options);
    std::filesystem::create_directories(server.file("data/vod"));
    std::filesystem::create_directories(server.file("data/held"));
    testsupport::TestMedia media;
    media.seconds = 4;
    testsupport::makeTestClip(media, server.file("data/vod/clip.mp4"));
    std::filesystem::copy_file(server.file("data/vod/clip.mp4"), server.file("data/held/clip.mp4"));
    ASSERT_TRUE(server.httpStarted()) << server.log();
    std::unique_ptr<SpawnedProgram> publisher = publish(server, "live/stream", 120);
    ASSERT_TRUE(eventually(
        [&] {
            RawRtsp client(server.rtspPort());
            client.send(request("DESCRIBE", server.rtspUrl("live/stream"), 1));
            return statusLine(client.reply()) == "RTSP/1.0 200 OK";
        },
        std::chrono::seconds(60)))
        << server.log();

    RawRtsp held(server.rtspPort());
    held.send(request("DESCRIBE", server.rtspUrl("held/clip.mp4"), 1) + request("OPTIONS", "*", 2));
    // The disk call that looks for the file is named by it.
    ASSERT_TRUE(server.waitForLog("data/held/clip.mp4 has not returned within", 60000)) << server.log();

    RawRtsp other(server.rtspPort());
    other.send(request("DESCRIBE", server.rtspUrl("live/stream"), 1));
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(other.reply()));
    other.send(request("DESCRIBE", server.rtspUrl("vod/clip.mp4"), 2));
    const std::string elsewhere = other.reply();
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(elsewhere));
    EXPECT_FALSE(held.receiveWhatCame()) << "the held DESCRIBE or the OPTIONS after it was answered before the disk";

    const std::string described = held.reply();
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(described)) << server.log();
    EXPECT_NE(std::string::npos, described.find("CSeq: 1\r\n")) << described;
    EXPECT_NE(std::string::npos, described.find("Content-Base: " + server.rtspUrl("held/clip.mp4") + "/\r\n"));
    const auto sdpOf = [](const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); };
    EXPECT_EQ(sdpOf(elsewhere), sdpOf(described));
    EXPECT_NE(std::string::npos, sdpOf(described).find("a=rtpmap:96 H264/90000\r\n")) << described;
    EXPECT_NE(std::string::npos, held.reply().find("CSeq: 2\r\n")) << "the OPTIONS, after the DESCRIBE";
}

// The give-up time of a call a client waits for, shortened from 10 s.
constexpr int64_t kGiveUpMs = 1500;

// A server whose VOD application "held" has its folder data/held/ on a disk that the test hook holds as
// `hold` says, with a four-second clip there; the calls a client waits for are given up after kGiveUpMs.
std::unique_ptr<RtmpTestServer> serverWithHeldClip(const std::vector<std::string>& hold) {
    RtmpTestServer::Options options;
    options.vodInfo =
        R"(<vods><vod id="3" appname="held" datapath="" sso="false" createDate="2026-01-01 00:00:00" /></vods>)";
    options.environment = hold;
    options.environment.push_back("ZELK_TEST_STALLED_WRITES=/data/held/");
    options.environment.push_back("ZELK_TEST_DISK_GIVE_UP_MS=" + std::to_string(kGiveUpMs));
    auto server = std::make_unique<RtmpTestServer>(options);
    std::filesystem::create_directories(server->file("data/held"));
    testsupport::TestMedia media;
    media.seconds = 4;
    EXPECT_TRUE(testsupport::makeTestClip(media, server->file("data/held/clip.mp4")));
    return server;
}

// A DESCRIBE of a file whose disk answers each call only after seconds is answered 503 with Retry-After once
// it has waited the give-up time. The connection's line starts nothing more until the held call returns, so
// the connection closes as soon as that reply has gone, rather than leaving the request the player
// pipelined after it (a keep-alive OPTIONS) unanswered until the disk answers.
TEST(RtspVodEndToEnd, AConnectionWhoseDescribeWasGivenUpClosesOnceTheRefusalHasGone) {
    std::unique_ptr<RtmpTestServer> server = serverWithHeldClip({"ZELK_TEST_STALLED_WRITES_MS=8000"});
    ASSERT_TRUE(server->httpStarted()) << server->log();

    RawRtsp held(server->rtspPort());
    held.send(request("DESCRIBE", server->rtspUrl("held/clip.mp4"), 1) + request("OPTIONS", "*", 2));
    const std::string refused = held.reply();
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_EQ("RTSP/1.0 503 Service Unavailable", statusLine(refused)) << refused << server->log();
    EXPECT_NE(std::string::npos, refused.find("CSeq: 1\r\n")) << refused;
    EXPECT_NE(std::string::npos, refused.find("\r\nRetry-After: ")) << refused;
    EXPECT_TRUE(held.closedByServer()) << "the connection stays open after the 503";
    EXPECT_LT(testsupport::msSince(answered), 1000) << "the connection closed only once its held call returned";
    EXPECT_TRUE(server->running());
}

// A player of a file whose disk stops answering after its DESCRIBE and SETUP (the test hook holds every call
// on the folder from a SIGUSR2 to the next): its PLAY is answered as the file's stream takes the player, but
// the play's first read waits for the disk, and once it has waited the give-up time the session ends rather
// than leaving the player waiting for media. Once the disk answers again, the file plays.
TEST(RtspVodEndToEnd, APlayWhoseDiskStopsAnsweringEndsAtTheLimitAndTheFilePlaysOnceItAnswers) {
    std::unique_ptr<RtmpTestServer> server = serverWithHeldClip({"ZELK_TEST_STALLED_WRITES_SIGNAL=1"});
    ASSERT_TRUE(server->httpStarted()) << server->log();
    const std::string url = server->rtspUrl("held/clip.mp4");

    RawRtsp player(server->rtspPort());
    player.send(request("DESCRIBE", url, 1));
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(player.reply())) << server->log();
    player.send(request("SETUP", url + "/video", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    const std::string setUp = player.reply();
    ASSERT_EQ("RTSP/1.0 200 OK", statusLine(setUp)) << setUp;
    const size_t sessionAt = setUp.find("Session: ");
    ASSERT_NE(std::string::npos, sessionAt) << setUp;
    const std::string session = setUp.substr(sessionAt + 9, setUp.find("\r\n", sessionAt) - sessionAt - 9);

    server->signal(SIGUSR2);  // the disk stops answering
    const auto asked = std::chrono::steady_clock::now();
    player.send(request("PLAY", url, 3, "Session: " + session + "\r\n"));
    EXPECT_EQ("RTSP/1.0 200 OK", statusLine(player.reply())) << server->log();
    EXPECT_TRUE(player.closedByServer()) << "the player is left waiting for media";
    EXPECT_LE(testsupport::msSince(asked), kGiveUpMs + 5000);

    server->signal(SIGUSR2);  // the disk answers again
    const PacketTimes times = probePackets(*server, url, "tcp", 20);
    EXPECT_GE(times.video, 99) << readWholeFile(server->file("packets-tcp.err")) << server->log();
    EXPECT_GE(times.audio, 150);
    EXPECT_TRUE(server->running());
}

// RTSP replies are made on the connection's delivery line, off its event loop. They leave at once: only
// the media that streams queue for players waits for the port's write merging, here at its longest, so
// that a reply held for it would come a second late.
TEST(RtspRepliesEndToEnd, ADescribeAnsweredOffTheLoopIsNotHeldForTheWriteMerge) {
    constexpr int kMergeMs = 1000;
    constexpr int kSamples = 5;
    RtmpTestServer::Options options;
    options.extraStartup = "<write_merge_ms>" + std::to_string(kMergeMs) + "</write_merge_ms>";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    std::unique_ptr<SpawnedProgram> publisher = publish(server, "live/stream", 60);
    auto describe = [&] {
        RawRtsp client(server.rtspPort());
        client.send(request("DESCRIBE", server.rtspUrl("live/stream"), 1));
        return statusLine(client.reply());
    };
    ASSERT_TRUE(eventually([&] { return describe() == "RTSP/1.0 200 OK"; }, std::chrono::seconds(60))) << server.log();

    std::vector<double> times;
    for (int i = 0; i < kSamples; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(describe(), "RTSP/1.0 200 OK");
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    EXPECT_LT(median, kMergeMs / 2) << "a DESCRIBE took " << median << " ms (median of " << kSamples
                                    << "), write_merge_ms " << kMergeMs;
}

TEST(RtpOutputEndToEnd, AChannelWithRtpSendsH264AndAacToItsPorts) {
    const int videoPort = testsupport::freeUdpPort();
    int audioPort = testsupport::freeUdpPort();
    while (audioPort == videoPort || audioPort == videoPort + 1 || audioPort + 1 == videoPort) audioPort = testsupport::freeUdpPort();
    RtmpTestServer::Options options;
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"rtp\" enableRTP=\"true\" rtpIp=\"127.0.0.1\" "
                            "rtpVideoPort=\"" + std::to_string(videoPort) + "\" rtpAudioPort=\"" +
                            std::to_string(audioPort) + "\" />";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const std::string sdp = server.file("rtp.sdp");
    std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=rtp\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       << "m=video " << videoPort << " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                       << "a=fmtp:96 packetization-mode=1\r\n"
                       << "m=audio " << audioPort << " RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/1\r\n"
                       << "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                          "indexdeltalength=3;config=1208\r\n";
    std::unique_ptr<SpawnedProgram> publisher = publish(server, "live/rtp", 20);
    SpawnedProgram probe({"ffprobe", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-analyzeduration", "8000000",
                          "-show_entries", "stream=codec_name", "-of", "csv=p=0", sdp},
                         server.file("rtp.out"), server.file("rtp.err"));
    ASSERT_EQ(0, probe.wait(kClientTimeoutMs)) << readWholeFile(server.file("rtp.err"));
    const std::string codecs = readWholeFile(server.file("rtp.out"));
    EXPECT_NE(std::string::npos, codecs.find("h264")) << codecs << server.log();
    EXPECT_NE(std::string::npos, codecs.find("aac")) << codecs;
}

}  // namespace
