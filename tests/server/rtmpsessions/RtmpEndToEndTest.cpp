// Real clients against the built zelkhub on loopback: ffmpeg publishes, ffmpeg and ffprobe play, and
// misbehaving clients are dropped without disturbing the others.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "tests/server/rtmpsessions/RtmpRawClient.h"
#include "tests/support/AdminPortClient.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/Eventually.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int kClientTimeoutMs = 60000;

// ffmpeg making H.264 (a key frame every second, about 2.5 Mbit/s of noisy pictures, so that a player
// that stops reading reaches its queue limit within seconds) and AAC from lavfi sources and publishing
// them.
std::vector<std::string> publishCommand(const std::string& url, int seconds, bool realTime) {
    std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "warning", "-nostdin"};
    if (realTime) command.push_back("-re");
    const std::string duration = std::to_string(seconds);
    command.insert(command.end(),
                   {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=" + duration + ",noise=alls=60:allf=t", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=44100:duration=" + duration, "-c:v", "libx264", "-preset",
                    "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-b:v", "2500k", "-c:a", "aac", "-b:a", "64k",
                    "-f", "flv", url});
    return command;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        if (!line.empty()) result.push_back(line);
    }
    return result;
}

// A client that speaks the handshake and then declares a message larger than any the server accepts.
bool garbageClientIsDropped(int port) {
    RtmpRawClient client(port);
    if (!client.handshake()) return false;
    client.sendRaw({0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x14, 0, 0, 0, 0});
    return client.waitForClose(kClientTimeoutMs);
}

// Whether this machine has the IPv6 loopback address (containers may run without IPv6).
bool hasIPv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

TEST(RtmpEndToEnd, PlayersGetTheLiveStreamWhileAGarbageClientIsDroppedAndAStalledReaderLosesItsVideo) {
    RtmpTestServer::Options options;
    // Room for a burst of one group of pictures to a new player, but not for seconds of a stalled one.
    options.maxBufferSize = 786432;
    options.sendBufferSize = 16384;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string url = server.url("live/stream");

    // Long enough that the 4 s recording below, started after a few clients, still lies inside the
    // publishing on a busy machine.
    SpawnedProgram publisher(publishCommand(url, 12, true), server.file("publish.out"), server.file("publish.err"));
    // The operator's line of a publish names the client and the stream.
    ASSERT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes live/stream", kClientTimeoutMs)) << server.log();

    // A player that asks for the stream and then never reads: its queue passes half the limit.
    RtmpRawClient stalled(server.port(), 2048);
    ASSERT_TRUE(stalled.handshake());
    stalled.connectApp("live", true);
    stalled.command(3, 0, "createStream", 2);
    stalled.command(8, 2, "play", 3, {RtmpRawClient::amfString("stream")});

    SpawnedProgram recorder({"ffmpeg", "-hide_banner", "-loglevel", "warning", "-nostdin", "-i", url, "-c", "copy",
                             "-t", "4", "-y", server.file("recorded.flv")},
                            server.file("recorder.out"), server.file("recorder.err"));
    SpawnedProgram probe({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                          "default=nw=1", url},
                         server.file("probe.out"), server.file("probe.err"));
    EXPECT_TRUE(garbageClientIsDropped(server.port()));

    // Joins past the first key frame, in the middle of a group of pictures (one a second).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    SpawnedProgram lateJoiner({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags",
                               "-of", "csv=p=0", "-read_intervals", "%+1", url},
                              server.file("late.out"), server.file("late.err"));

    // The stalled player loses its video (its audio goes on: the queue's hard limits cut it only when
    // that has filled them too, later than this stream lasts).
    EXPECT_TRUE(server.waitForLog("[INFO] RTMP player 127.0.0.1 of live/stream falls behind: ", kClientTimeoutMs))
        << server.log();

    EXPECT_EQ(0, probe.wait(kClientTimeoutMs)) << readWholeFile(server.file("probe.err"));
    EXPECT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 plays live/stream", kClientTimeoutMs)) << server.log();
    const std::string streams = readWholeFile(server.file("probe.out"));
    EXPECT_NE(streams.find("codec_name=h264\nwidth=320\nheight=240"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;

    EXPECT_EQ(0, lateJoiner.wait(kClientTimeoutMs)) << readWholeFile(server.file("late.err"));
    const std::vector<std::string> flags = lines(readWholeFile(server.file("late.out")));
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ('K', flags.front()[0]) << "first video packet of a late joiner: " << flags.front();

    EXPECT_EQ(0, recorder.wait(kClientTimeoutMs)) << readWholeFile(server.file("recorder.err"));
    EXPECT_EQ(0, publisher.wait(kClientTimeoutMs)) << readWholeFile(server.file("publish.err"));

    // The recording: both streams, time stamps that never go back, about the four seconds asked for.
    SpawnedProgram check({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,dts_time:format=duration",
                          "-of", "csv=p=0", server.file("recorded.flv")},
                         server.file("check.out"), server.file("check.err"));
    ASSERT_EQ(0, check.wait(kClientTimeoutMs)) << readWholeFile(server.file("check.err"));
    double last[2] = {-1, -1};
    int packets[2] = {0, 0};
    double duration = 0;
    for (const std::string& line : lines(readWholeFile(server.file("check.out")))) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) {
            duration = std::stod(line);
            continue;
        }
        const int index = std::stoi(line.substr(0, comma));
        ASSERT_TRUE(index == 0 || index == 1) << line;
        const double time = std::stod(line.substr(comma + 1));
        EXPECT_GE(time, last[index]) << "stream " << index << " goes back at " << line;
        last[index] = time;
        ++packets[index];
    }
    EXPECT_GT(packets[0], 50);
    EXPECT_GT(packets[1], 50);
    EXPECT_NEAR(duration, 4.0, 0.6);
    EXPECT_TRUE(server.running());
}

TEST(RtmpEndToEnd, PublishingOrPlayingAChannelThatDoesNotExistIsRefusedWithTheReason) {
    RtmpTestServer server(RtmpTestServer::Options{});
    ASSERT_TRUE(server.started()) << server.log();
    SpawnedProgram publisher(publishCommand(server.url("live/nochannel"), 1, false), server.file("publish.out"),
                             server.file("publish.err"));
    EXPECT_NE(0, publisher.wait(kClientTimeoutMs));
    const std::string errors = readWholeFile(server.file("publish.err"));
    EXPECT_NE(errors.find("Server error: The live channel doesn't exist."), std::string::npos) << errors;

    // A player of such a channel is told at once rather than left waiting.
    SpawnedProgram probe({"ffprobe", "-v", "error", server.url("live/nochannel")}, server.file("probe.out"),
                         server.file("probe.err"));
    EXPECT_NE(0, probe.wait(kClientTimeoutMs));
    const std::string probeErrors = readWholeFile(server.file("probe.err"));
    EXPECT_NE(probeErrors.find("Server error: The stream nochannel cannot be played."), std::string::npos)
        << probeErrors;
}

// Log lines write an IPv6 client's address in its standard short form, while the statistics keep the
// session's own address text.
TEST(RtmpEndToEnd, AnIPv6ClientIsNamedAsColonColonOneInTheLogLines) {
    if (!hasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address ::1";
    RtmpTestServer server(RtmpTestServer::Options{});
    ASSERT_TRUE(server.started()) << server.log();
    const std::string url = "rtmp://[::1]:" + std::to_string(server.port()) + "/live/stream";
    // Stopped once the player has played.
    SpawnedProgram publisher(publishCommand(url, 60, true), server.file("publish.out"), server.file("publish.err"));
    ASSERT_TRUE(server.waitForLog("[INFO] client ::1 publishes live/stream", kClientTimeoutMs)) << server.log();
    // The publisher is listed before its publish line is written.
    const std::optional<std::string> users = testsupport::adminRequest(server.adminPort(), "GetConnectionInfos");
    ASSERT_TRUE(users.has_value());
    EXPECT_NE(users->find("00:00:00:00:00:00:00:01"), std::string::npos) << *users;
    SpawnedProgram probe({"ffprobe", "-v", "error", url}, server.file("probe.out"), server.file("probe.err"));
    EXPECT_EQ(0, probe.wait(kClientTimeoutMs)) << readWholeFile(server.file("probe.err"));
    EXPECT_TRUE(server.waitForLog("[INFO] client ::1 plays live/stream", kClientTimeoutMs)) << server.log();
    publisher.signal(SIGINT);
    publisher.wait(kClientTimeoutMs);
}

TEST(RtmpEndToEnd, EncoderLoginAcceptsTheConfiguredUserAndStopsOnWrongCredentials) {
    RtmpTestServer::Options options;
    options.loginRequired = true;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string address = "127.0.0.1:" + std::to_string(server.port()) + "/live/stream";
    struct Case {
        std::string credentials;
        bool accepted;
        std::string message;
    };
    const Case cases[] = {
        {std::string(RtmpTestServer::kUser) + ":" + RtmpTestServer::kPassword + "@", true, ""},
        {std::string(RtmpTestServer::kUser) + ":wrong@", false, "Incorrect username/password"},
        {std::string("nobody:") + RtmpTestServer::kPassword + "@", false, "Incorrect username"},
        {"", false, "No credentials set"},
    };
    for (const Case& c : cases) {
        SpawnedProgram publisher(publishCommand("rtmp://" + c.credentials + address, 1, false),
                                 server.file("publish.out"), server.file("publish.err"));
        const int status = publisher.wait(kClientTimeoutMs);
        const std::string errors = readWholeFile(server.file("publish.err"));
        if (c.accepted) {
            EXPECT_EQ(0, status) << c.credentials << errors;
        } else {
            EXPECT_NE(0, status) << c.credentials;
            EXPECT_NE(errors.find(c.message), std::string::npos) << c.credentials << errors;
        }
    }
}

// Known answer from another implementation: librtmp (rtmpdump) checks the server's digests in S1 and S2
// against the published server key, so a wrong key constant makes its handshake fail here.
TEST(RtmpEndToEnd, RtmpdumpVerifiesTheServerDigestAndPlays) {
    RtmpTestServer server(RtmpTestServer::Options{});
    ASSERT_TRUE(server.started()) << server.log();
    const std::string url = server.url("live/stream");
    SpawnedProgram publisher(publishCommand(url, 6, true), server.file("publish.out"), server.file("publish.err"));
    ASSERT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes live/stream", kClientTimeoutMs)) << server.log();

    // A SWF hash and size make librtmp use the digest handshake (it sends a plain C1 otherwise).
    SpawnedProgram player({"rtmpdump", "--debug", "--live", "--timeout", "10", "--swfhash", std::string(64, '0'),
                           "--swfsize", "1", "-r", url, "-o", server.file("dumped.flv")},
                          server.file("dump.out"), server.file("dump.err"));
    // A live dump goes on for as long as the stream does: stopped (it closes its file) once it has some.
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::readWholeFile(server.file("dumped.flv")).size() > 400000; }))
        << readWholeFile(server.file("dump.err"));
    player.signal(SIGINT);
    player.wait(kClientTimeoutMs);
    const std::string debug = readWholeFile(server.file("dump.err"));
    EXPECT_EQ(debug.find("handshake failed"), std::string::npos) << debug;
    EXPECT_EQ(debug.find("Couldn't verify the server digest"), std::string::npos) << debug;
    EXPECT_NE(debug.find("Genuine Adobe Flash Media Server"), std::string::npos) << "S2 not verified: " << debug;

    SpawnedProgram check({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,nb_read_packets", "-of", "default=nw=1", server.file("dumped.flv")},
                         server.file("check.out"), server.file("check.err"));
    ASSERT_EQ(0, check.wait(kClientTimeoutMs)) << readWholeFile(server.file("check.err"));
    const std::string probed = readWholeFile(server.file("check.out"));
    EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
    const size_t count = probed.find("nb_read_packets=");
    ASSERT_NE(count, std::string::npos) << probed;
    EXPECT_GE(std::stoi(probed.substr(count + 16)), 5) << probed;
    publisher.signal(SIGINT);
    publisher.wait(kClientTimeoutMs);
}

// When the digests cannot be computed (here an OpenSSL configuration without any algorithm), a client
// that asks for the digest handshake gets a failed handshake, and the server serves the next client.
TEST(RtmpEndToEnd, AHandshakeWhoseDigestCannotBeMadeFailsThatSessionOnly) {
    testsupport::TempFolder folder;
    testsupport::writeWholeFile(folder.file("null.cnf"),
                                "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                                "[provider_sect]\nnull = null_sect\n[null_sect]\nactivate = 1\n");
    ::setenv("OPENSSL_CONF", folder.file("null.cnf").c_str(), 1);
    RtmpTestServer server(RtmpTestServer::Options{});
    ::unsetenv("OPENSSL_CONF");
    ASSERT_TRUE(server.started()) << server.log();

    RtmpRawClient digest(server.port());
    RtmpRawClient::Bytes c0c1(1 + 1536, 0x5A);
    c0c1[0] = 3;
    c0c1[5] = 9;  // a client version: the digest handshake
    digest.sendRaw(c0c1);
    EXPECT_TRUE(digest.waitForClose(kClientTimeoutMs));
    EXPECT_TRUE(server.waitForLog("RTMP handshake with 127.0.0.1 failed", kClientTimeoutMs)) << server.log();

    RtmpRawClient plain(server.port());
    ASSERT_TRUE(plain.handshake());
    plain.connectApp("live", true);
    EXPECT_EQ("_result", commandName(plain.nextCommand(kClientTimeoutMs).get()));
    EXPECT_TRUE(server.running());
}
