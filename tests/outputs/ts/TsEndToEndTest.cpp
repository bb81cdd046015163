// The MPEG-TS outputs of the built zelkhub, read by ffprobe: UDP, HTTP-TS (/ts/) and HLS of a channel
// that ffmpeg publishes over RTMP with B-frames, and the on-demand start of a lazily pulled channel.
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/FreePort.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"
#include "tests/support/TransferJobsStandIn.h"
#include "tests/support/TsStreamCheck.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>

namespace {

using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int kClientTimeoutMs = 60000;
// The server keeps the segment files of the playlist's window and of the nine segments before it.
constexpr long kSegmentsKeptBeforeWindow = 9;

// H.264 with two B-frames between references (a key frame every second) and AAC; `noisy` pictures make
// many megabits a second, enough to fill a stalled reader's buffers within seconds.
std::unique_ptr<SpawnedProgram> publish(RtmpTestServer& server, const std::string& path, int seconds,
                                        const std::string& tag, bool noisy = false) {
    testsupport::TestMedia media;
    media.seconds = seconds;
    media.size = noisy ? "640x360" : "320x240";
    media.noisy = noisy;
    media.videoOptions = {"-preset", noisy ? "ultrafast" : "veryfast", "-bf", noisy ? "0" : "2"};
    return std::make_unique<SpawnedProgram>(
        testsupport::publishCommand(media, server.url(path), server.file(tag + ".progress")), server.file(tag + ".out"),
        server.file(tag + ".err"));
}

// The playlist's MEDIA-SEQUENCE and the numbers of the segments it lists.
struct Playlist {
    long mediaSequence = -1;
    std::vector<long> segments;
};

// The number of each "out-<n>.ts" in a line, and the playlist's MEDIA-SEQUENCE, read by hand: GCC 12's
// <regex> warns of its own internals at -O1.
Playlist readPlaylist(const std::string& path) {
    Playlist playlist;
    std::istringstream lines(readWholeFile(path));
    const std::string sequenceTag = "#EXT-X-MEDIA-SEQUENCE:";
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, sequenceTag.size(), sequenceTag) == 0) {
            playlist.mediaSequence = std::atol(line.c_str() + sequenceTag.size());
            continue;
        }
        for (size_t at = line.find("out-"); at != std::string::npos; at = line.find("out-", at + 1)) {
            const size_t digits = at + 4;
            size_t end = digits;
            while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
            if (end > digits && line.compare(end, 3, ".ts") == 0) playlist.segments.push_back(std::stol(line.substr(digits, end - digits)));
        }
    }
    return playlist;
}

int pidAt(const std::string& bytes, size_t packet) {
    return ((static_cast<uint8_t>(bytes[packet * 188 + 1]) & 0x1F) << 8) | static_cast<uint8_t>(bytes[packet * 188 + 2]);
}

TEST(TsEndToEnd, UdpHttpTsAndHlsCarryTheChannelWithSoundTimingAndHlsNumbersGoOnAfterAReconnect) {
    const int udpPort = testsupport::freeUdpPort();
    RtmpTestServer::Options options;
    options.extraStartup = "<hls duration=\"1\" slicenum=\"3\" />";
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"tv\" enableHLS=\"true\" enableTS=\"true\" "
                            "tsAddress=\"127.0.0.1:" + std::to_string(udpPort) + "\" />";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    // Longer than the test needs on a busy machine: it is stopped below.
    std::unique_ptr<SpawnedProgram> publisher = publish(server, "live/tv", 90, "publish");
    const std::string playlistFile = server.file("data/live/tv/stream.m3u8");
    ASSERT_TRUE(testsupport::eventually([&] { return readPlaylist(playlistFile).segments.size() >= 2; },
                                        std::chrono::seconds(60)))
        << server.log();
    // The stream's very first program table (the first segment opens with it) lists both tracks, so a
    // player that takes the first table has the audio too.
    const std::string first = readWholeFile(server.file("data/live/tv/out-1.ts"));
    EXPECT_EQ((std::vector<int>{0x1B, 0x0F}),
              testsupport::firstPmtStreamTypes(reinterpret_cast<const uint8_t*>(first.data()), first.size()));

    const testsupport::TsProbe udp =
        testsupport::probeTs("udp://127.0.0.1:" + std::to_string(udpPort) + "?buffer_size=4194304&fifo_size=100000", 5);
    testsupport::expectSoundTs(udp, "udp", 10, true);
    const testsupport::TsProbe http = testsupport::probeTs(server.httpUrl("/ts/live/tv"), 5);
    testsupport::expectSoundTs(http, "/ts/");
    const testsupport::TsProbe hls = testsupport::probeTs(server.httpUrl("/hls/live/tv/stream.m3u8"), 4);
    testsupport::expectSoundTs(hls, "/hls/");

    // The playlist moves on. The segments it lists are read at once, all before any is probed: nine
    // segments after one leaves the window the server removes its file, and a loaded machine (a server
    // catching up, ffprobe starting slowly) can take that long over the few probes here. The reads
    // themselves may be held that long too; the playlist read after them then starts more than nine
    // segments past the one read first and the reading is done again. A listed file missing while the
    // playlist still keeps it is the server's fault.
    const Playlist earlier = readPlaylist(playlistFile);
    Playlist later;
    std::vector<std::string> segments;
    EXPECT_TRUE(testsupport::eventually([&] {
        later = readPlaylist(playlistFile);
        if (later.mediaSequence <= earlier.mediaSequence) return false;
        segments.clear();
        for (long number : later.segments) {
            segments.push_back(readWholeFile(server.file("data/live/tv/out-" + std::to_string(number) + ".ts")));
        }
        return readPlaylist(playlistFile).mediaSequence <= later.mediaSequence + kSegmentsKeptBeforeWindow;
    })) << "stuck at " << earlier.mediaSequence;
    ASSERT_FALSE(later.segments.empty());
    EXPECT_EQ(later.mediaSequence, later.segments.front());
    EXPECT_LE(later.segments.size(), 3u);
    // Old segments go: beyond the window and the ten before it nothing stays.
    EXPECT_FALSE(std::ifstream(server.file("data/live/tv/out-1.ts")).good() && later.segments.front() > 11);
    for (size_t i = 0; i < later.segments.size(); ++i) {
        const long number = later.segments[i];
        const std::string& bytes = segments[i];
        ASSERT_GE(bytes.size(), 3u * 188) << number;
        EXPECT_EQ(0, bytes.size() % 188);
        EXPECT_EQ(0x000, pidAt(bytes, 0)) << "PAT first in " << number;
        EXPECT_EQ(0x042, pidAt(bytes, 1)) << "PMT second in " << number;
        const std::string copy = server.file("probed-out-" + std::to_string(number) + ".ts");
        testsupport::writeWholeFile(copy, bytes);
        const testsupport::TsProbe probe = testsupport::probeTs(copy);
        const std::vector<testsupport::TsProbe::Packet> video = probe.packetsOf("video");
        ASSERT_FALSE(video.empty()) << "segment " << number << " of " << bytes.size() << " bytes, ffprobe status "
                                    << probe.status << ", " << probe.packets.size() << " packets: " << probe.errorText
                                    << "\n" << server.log();
        EXPECT_TRUE(video.front().key) << "segment " << number << " opens with a key frame";
        EXPECT_TRUE(probe.faults.empty()) << number;
    }

    publisher->signal(SIGKILL);
    publisher->wait(kClientTimeoutMs);
    const long lastBefore = readPlaylist(playlistFile).segments.back();
    ASSERT_TRUE(server.waitForLog("stop TsEngine", 60000)) << server.log();
    std::unique_ptr<SpawnedProgram> again = publish(server, "live/tv", 20, "again");
    ASSERT_TRUE(testsupport::eventually([&] { return readPlaylist(playlistFile).mediaSequence > lastBefore; },
                                        std::chrono::seconds(60)))
        << readWholeFile(playlistFile);
    EXPECT_TRUE(server.running());
}

TEST(TsEndToEnd, ALazilyPulledChannelAnswersNoDataFirstStartsOnePullForTwoRequestsThenPlays) {
    testsupport::TempFolder media;
    const std::string clip = makeTestFlv(media.path(), 30, 25, true);
    ASSERT_FALSE(clip.empty());
    RtmpTestServer::Options options;
    options.extraStartup = "<hls duration=\"1\" slicenum=\"3\" />";
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"lazy\" isPush=\"false\" lazyPull=\"true\">"
                            "<pullstream url=\"" + clip + "\" /></live>";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    testsupport::TransferJobsStandIn standIn(server.adminPort());
    ASSERT_TRUE(testsupport::eventually([&] { return standIn.registered(); }));

    auto request = [&](const std::string& tag) {
        return std::make_unique<SpawnedProgram>(
            std::vector<std::string>{"curl", "-s", "--max-time", "3", "-o", server.file(tag + ".body"), "-w", "%{http_code}",
                                     server.httpUrl("/ts/live/lazy")},
            server.file(tag + ".out"), server.file(tag + ".err"));
    };
    std::unique_ptr<SpawnedProgram> first = request("first");
    std::unique_ptr<SpawnedProgram> second = request("second");
    first->wait(kClientTimeoutMs);
    second->wait(kClientTimeoutMs);
    EXPECT_EQ("404", readWholeFile(server.file("first.out")));
    EXPECT_EQ("404", readWholeFile(server.file("second.out")));
    EXPECT_TRUE(server.waitForLog("[INFO] HTTP-TS play of live/lazy refused: the channel has no media yet", 60000))
        << server.log();
    EXPECT_TRUE(testsupport::eventually([&] { return standIn.jobCount("PullStream") == 1; }));

    // Once the pull has delivered media the channel plays: a transport stream from a segment start.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            request("player")->wait(kClientTimeoutMs);
            return readWholeFile(server.file("player.out")) == "200";
        },
        std::chrono::seconds(60)))
        << server.log();
    const std::string body = readWholeFile(server.file("player.body"));
    ASSERT_GE(body.size(), 188u);
    EXPECT_EQ(0x47, static_cast<uint8_t>(body[0]));
    EXPECT_EQ(1, standIn.jobCount("PullStream"));
    // The channel has no UDP or HLS output: the engine goes with its last HTTP-TS player.
    EXPECT_TRUE(server.waitForLog("stop TsEngine live/lazy", 60000)) << server.log();
}

TEST(TsEndToEnd, TwoRequestsOnOneConnectionLeaveOneClientAndItsCloseEndsTheEngine) {
    RtmpTestServer::Options options;
    options.extraStartup = "<hls duration=\"1\" slicenum=\"3\" />";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    std::unique_ptr<SpawnedProgram> publisher = publish(server, "live/stream", 30, "publish");
    ASSERT_TRUE(server.waitForLog("ACTION_PUBLISH", 60000)) << server.log();
    // The stream has data by now.
    ASSERT_TRUE(testsupport::eventually([&] { return testsupport::publishedSeconds(server.file("publish.progress")) >= 2; }));

    const int fd = testsupport::connectLoopback(server.httpPort(), 30000);
    const std::string get = "GET /ts/live/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.httpPort()) + "\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(get.size()), ::send(fd, get.data(), get.size(), 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(static_cast<ssize_t>(get.size()), ::send(fd, get.data(), get.size(), 0));
    // Media flows to the one client left.
    std::string received;
    char buffer[65536];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received.size() < 100000 && std::chrono::steady_clock::now() < until) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0) received.append(buffer, static_cast<size_t>(got));
        if (got <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(received.size(), 100000u);
    // The replaced client may have taken an engine along (it was the last one); the engine of the
    // second request lives while the connection does.
    auto stops = [&] {
        const std::string log = server.log();
        size_t count = 0;
        for (size_t at = log.find("stop TsEngine live/stream"); at != std::string::npos;
             at = log.find("stop TsEngine live/stream", at + 1)) {
            ++count;
        }
        return count;
    };
    const size_t before = stops();
    EXPECT_LE(before, 1u);
    ::close(fd);
    // Had the first request's client stayed, the engine would outlive the connection.
    EXPECT_TRUE(testsupport::eventually([&] { return stops() == before + 1; })) << server.log();
}

// Replies read off one connection: each with its Content-Length whole, in order; the last one (a
// stream) with what has come of its body.
struct ReadReply {
    std::string header;
    std::string body;
};
std::vector<ReadReply> readReplies(int fd, size_t lengthReplies, size_t streamBytes, int timeoutSeconds) {
    std::string received;
    std::vector<ReadReply> replies;
    char buffer[65536];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    size_t at = 0;
    while (std::chrono::steady_clock::now() < until) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0) received.append(buffer, static_cast<size_t>(got));
        if (got == 0) break;
        if (got < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (;;) {
            const size_t end = received.find("\r\n\r\n", at);
            if (end == std::string::npos) break;
            ReadReply reply;
            reply.header = received.substr(at, end + 4 - at);
            if (replies.size() == lengthReplies) {
                reply.body = received.substr(end + 4);
                if (reply.body.size() >= streamBytes) {
                    replies.push_back(reply);
                    return replies;
                }
                break;
            }
            const size_t field = reply.header.find("Content-Length: ");
            if (field == std::string::npos) return replies;
            const size_t length = std::strtoul(reply.header.c_str() + field + 16, nullptr, 10);
            if (received.size() < end + 4 + length) break;
            reply.body = received.substr(end + 4, length);
            replies.push_back(reply);
            at = end + 4 + length;
        }
    }
    return replies;
}

// A channel with HLS whose segments are asked for on one connection, followed by /ts/ requests of the
// same channel; the client reads nothing for a second, so that segment bytes are still queued when the
// /ts/ requests come.
class PipelinedSegmentsThenTs : public testing::Test {
protected:
    static constexpr size_t kSegments = 4;  // more bytes than the sockets' buffers hold

    void SetUp() override {
        RtmpTestServer::Options options;
        options.extraStartup = "<hls duration=\"1\" slicenum=\"3\" />";
        options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"tv\" enableHLS=\"true\" />";
        server = std::make_unique<RtmpTestServer>(options);
        ASSERT_TRUE(server->httpStarted()) << server->log();
        publisher = publish(*server, "live/tv", 30, "publish", true);
        const std::string playlistFile = server->file("data/live/tv/stream.m3u8");
        ASSERT_TRUE(testsupport::eventually([&] { return readPlaylist(playlistFile).segments.size() >= 2; },
                                            std::chrono::seconds(60)))
            << server->log();
        segment = readPlaylist(playlistFile).segments.back();
    }

    // The replies to the segments and the first /ts/ request, with up to `streamBytes` of the stream.
    std::vector<ReadReply> ask(int tsRequests, size_t streamBytes) {
        const std::string host = "Host: 127.0.0.1:" + std::to_string(server->httpPort()) + "\r\n\r\n";
        std::string requests;
        for (size_t i = 0; i < kSegments; ++i) {
            requests += "GET /hls/live/tv/out-" + std::to_string(segment) + ".ts HTTP/1.1\r\n" + host;
        }
        for (int i = 0; i < tsRequests; ++i) requests += "GET /ts/live/tv HTTP/1.1\r\n" + host;
        const int fd = testsupport::connectLoopback(server->httpPort(), 30000, 4096);
        EXPECT_TRUE(testsupport::sendEvery(fd, requests));
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the client reads nothing for a while
        std::vector<ReadReply> replies = readReplies(fd, kSegments, streamBytes, 30);
        ::close(fd);
        return replies;
    }

    // Each segment reply is whole.
    void expectWholeSegments(const std::vector<ReadReply>& replies) {
        for (size_t i = 0; i < kSegments; ++i) {
            EXPECT_EQ(replies[i].header.compare(0, 15, "HTTP/1.1 200 OK"), 0) << "reply " << i << ": " << replies[i].header;
            EXPECT_TRUE(replies[i].body == replies[0].body)
                << "segment reply " << i << ": " << replies[i].body.size() << " bytes of " << replies[0].body.size();
            ASSERT_FALSE(replies[i].body.empty());
            EXPECT_EQ(replies[i].body[0], 0x47);
        }
    }

    std::unique_ptr<RtmpTestServer> server;
    std::unique_ptr<SpawnedProgram> publisher;
    long segment = 0;
};

// A /ts/ request pipelined behind HLS segments that are still being sent replaces no player (there is
// none yet) and drops nothing: every segment arrives whole before the stream's header.
TEST_F(PipelinedSegmentsThenTs, ATsRequestLeavesEveryEarlierReplyWhole) {
    const std::vector<ReadReply> replies = ask(1, 188 * 100);
    ASSERT_EQ(replies.size(), kSegments + 1) << server->log();
    expectWholeSegments(replies);
    EXPECT_EQ(replies.back().header.compare(0, 15, "HTTP/1.1 200 OK"), 0) << replies.back().header;
    EXPECT_EQ(replies.back().body[0], 0x47) << "the stream follows its header";
}

// A second /ts/ request replaces the first one's player on the same connection: it may drop what that
// player's stream still had queued, but never the earlier replies queued before it (HLS segments still
// being sent), and the bytes between the two headers are whole TS packets.
TEST_F(PipelinedSegmentsThenTs, ASecondTsRequestDropsOnlyTheEarlierPlayersOwnBytes) {
    const std::vector<ReadReply> replies = ask(2, 188 * 400);
    ASSERT_EQ(replies.size(), kSegments + 1) << server->log();
    expectWholeSegments(replies);
    // The first stream's reply: its header, what was not dropped of its stream, then the second reply.
    const std::string& rest = replies.back().body;
    const size_t second = rest.find("HTTP/1.1 200 OK\r\n");
    ASSERT_NE(second, std::string::npos) << "the second /ts/ reply came";
    EXPECT_EQ(second % 188, 0u) << "the first stream's bytes end in a whole packet";
    for (size_t at = 0; at < second; at += 188) ASSERT_EQ(rest[at], 0x47) << "packet at " << at;
    const size_t secondBody = rest.find("\r\n\r\n", second) + 4;
    ASSERT_LT(secondBody, rest.size());
    EXPECT_EQ(rest[secondBody], 0x47) << "the second stream follows its header";
}

TEST(TsEndToEnd, APlayerThatStopsReadingIsCutWhileAnotherKeepsFullRate) {
    RtmpTestServer::Options options;
    options.extraStartup = "<hls duration=\"1\" slicenum=\"3\" />";
    // About a second of the noisy stream: room for the reader to be held up now and then on a busy machine
    // without missing a part (the server drops for a player whose queue is full), and little enough that
    // the stalled player fills it within seconds.
    options.httpBufferSize = 4194304;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    std::unique_ptr<SpawnedProgram> publisher = publish(server, "live/stream", 40, "publish", true);
    ASSERT_TRUE(server.waitForLog("ACTION_PUBLISH", 60000)) << server.log();
    // The stream has data by now.
    ASSERT_TRUE(testsupport::eventually([&] { return testsupport::publishedSeconds(server.file("publish.progress")) >= 2; }));

    // A player that asks and then reads nothing, with a small receive buffer.
    const int stalled = testsupport::connectLoopback(server.httpPort(), 30000, 4096);
    const std::string get = "GET /ts/live/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.httpPort()) + "\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(get.size()), ::send(stalled, get.data(), get.size(), 0));

    const double publishedBefore = testsupport::publishedSeconds(server.file("publish.progress"));
    SpawnedProgram reader({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", server.httpUrl("/ts/live/stream"),
                           "-t", "10", "-c", "copy", "-f", "mpegts", "-y", server.file("reader.ts")},
                          server.file("reader.out"), server.file("reader.err"));
    EXPECT_EQ(0, reader.wait(kClientTimeoutMs)) << readWholeFile(server.file("reader.err"));
    // Held up by the stalled player, the reader would fall behind the publisher until that one is cut.
    const double published = testsupport::publishedSeconds(server.file("publish.progress")) - publishedBefore;
    EXPECT_LT(published, 16.0) << "ten seconds of media at the pace of the stream";
    EXPECT_TRUE(server.waitForLog("reads nothing, disconnected", 60000)) << server.log();
    ::close(stalled);
    const testsupport::TsProbe probe = testsupport::probeTs(server.file("reader.ts"));
    testsupport::expectSoundTs(probe, "the reader beside a stalled one", 200);
}

}  // namespace
