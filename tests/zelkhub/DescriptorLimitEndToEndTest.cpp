// The built zelkhub and its limit of open descriptors: it raises its soft limit to the hard one at start
// and says so; idle connections that fill its descriptors are the ones that give them back, so that
// everything else is served; and when connections that talk use the descriptors up, a port whose accept
// fails rests instead of spinning its loop, names the limit, serves its open connections on, and takes
// connections again once descriptors are free.
#include "common/ServerUtil.h"
#include "tests/support/AdminPortClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/HlsPlaylistSegments.h"
#include "tests/support/LogLines.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SilentConnections.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using testsupport::eventually;

constexpr int kWaitMs = 30000;

std::string request(int port, const std::string& target = "/nothing.html") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

struct Reply {
    std::string status;  // the status line; "" when no whole head came within the socket's time-out
    std::string body;
};

// Reads one reply: its head and the body its Content-Length gives.
Reply readReply(int fd) {
    Reply reply;
    std::string head;
    char byte;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) head += byte;
    if (head.find("\r\n\r\n") == std::string::npos) return reply;
    reply.status = head.substr(0, head.find("\r\n"));
    const size_t length = head.find("Content-Length: ");
    const size_t body = length == std::string::npos ? 0 : std::strtoul(head.c_str() + length + 16, nullptr, 10);
    char chunk[16384];
    while (reply.body.size() < body) {
        const ssize_t got = ::recv(fd, chunk, std::min(sizeof(chunk), body - reply.body.size()), 0);
        if (got <= 0) break;
        reply.body.append(chunk, static_cast<size_t>(got));
    }
    return reply;
}

std::string replyStatus(int fd) { return readReply(fd).status; }

// A connection whose request has been sent, so that the server does not take it for an idle one (which
// gives its descriptor back first), from 127.0.0.1 or the loopback address `from`; -1 when it cannot
// connect.
int connectAndAsk(int port, const std::string& from = std::string()) {
    const int fd = from.empty() ? testsupport::connectLoopback(port, kWaitMs)
                                : testsupport::connectLoopbackFrom(from, port, kWaitMs);
    if (fd >= 0 && !testsupport::sendEvery(fd, request(port))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A request on a connection of its own, answered or not.
bool answersANewConnection(int port) {
    const int fd = testsupport::connectLoopback(port, 5000);
    if (fd < 0) return false;
    const bool answered = testsupport::sendEvery(fd, request(port)) && !replyStatus(fd).empty();
    ::close(fd);
    return answered;
}

// A request on a connection of its own: its reply, or none.
Reply fetch(int port, const std::string& target) {
    const int fd = testsupport::connectLoopback(port, 5000);
    if (fd < 0) return {};
    Reply reply;
    if (testsupport::sendEvery(fd, request(port, target))) reply = readReply(fd);
    ::close(fd);
    return reply;
}

bool isWholeSegment(const Reply& reply) {
    return reply.status.rfind("HTTP/1.1 200", 0) == 0 && !reply.body.empty() && reply.body.size() % 188 == 0;
}

// What is wrong with the channel's playlist and the segments it lists, each asked for by `ask`; "" when
// the playlist lists segments and each of them comes whole.
std::string unservedSegments(const std::string& channel, const std::function<Reply(const std::string&)>& ask) {
    const Reply playlist = ask("/hls/live/" + channel + "/stream.m3u8");
    if (playlist.status.rfind("HTTP/1.1 200", 0) != 0) return channel + ": the playlist is not served (" + playlist.status + ")";
    const std::vector<std::string> listed = testsupport::listedHlsSegments(playlist.body);
    if (listed.empty()) return channel + ": the playlist lists no segment";
    std::string wrong;
    for (const std::string& target : listed) {
        const Reply segment = ask(target);
        if (!isWholeSegment(segment)) {
            wrong += target + " (" + segment.status + ", " + std::to_string(segment.body.size()) + " bytes); ";
        }
    }
    return wrong;
}

// The record elements of the record index text: each one's file, with its id.
std::vector<std::pair<std::string, std::string>> recordsOf(const std::string& index) {
    std::vector<std::pair<std::string, std::string>> records;
    for (size_t at = index.find("<record "); at != std::string::npos; at = index.find("<record ", at + 1)) {
        const size_t id = index.find(" id=\"", at) + 5;
        const size_t file = index.find('>', at) + 1;
        records.emplace_back(index.substr(file, index.find("</record>", file) - file),
                             index.substr(id, index.find('"', id) - id));
    }
    return records;
}

// A connection that closes, and the passes the server makes every second: done once before the
// descriptors are used up, so that whatever they take on their first use is taken then.
bool closesAConnectionAndPassesItsSecondSteps(RtmpTestServer& server, int port) {
    const int once = testsupport::connectLoopback(port, kWaitMs);
    if (once < 0) return false;
    ::close(once);
    return server.waitForLog("[DEBUG] client 127.0.0.1 closed the connection on port " + std::to_string(port), kWaitMs) &&
           server.waitForLog("[DEBUG] bit rates: first pass done", kWaitMs);
}

// What is wrong with the HLS playlist that the server wrote into `folder` and the segment files it lists,
// "" when it lists segments and each of them is on the disk with something in it; the newest segment's
// number in `newest`.
std::string segmentFilesMissing(const std::string& folder, long& newest) {
    const std::string playlist = testsupport::readWholeFile(folder + "stream.m3u8");
    std::istringstream lines(playlist);
    std::string missing;
    bool listed = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        listed = true;
        const std::string name = line.substr(line.rfind('/') + 1);  // listed as the target players ask for
        std::error_code error;
        if (std::filesystem::file_size(folder + name, error) == 0 || error) missing += name + " ";
        if (name.rfind("out-", 0) == 0) newest = std::max(newest, std::atol(name.c_str() + 4));
    }
    return listed ? missing : "no segment in the playlist on the disk";
}

// A player's packets so far: ffprobe's lines of one packet each.
size_t packetLines(const std::string& file) {
    const std::string text = testsupport::readWholeFile(file);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Whether a new player of the stream gets its packets within a few seconds of media.
bool aNewPlayerPlays(RtmpTestServer& server, const std::string& name) {
    testsupport::SpawnedProgram player({"ffprobe", "-v", "error", "-rw_timeout", "10000000", "-read_intervals", "%+2",
                                        "-show_entries", "packet=pts_time", "-of", "csv=p=0", server.url("live/tv")},
                                       server.file(name + ".out"), server.file(name + ".err"));
    return player.wait(kWaitMs) == 0 && packetLines(server.file(name + ".out")) > 10;
}

// The server's log with the files it rolled over into before (an attack of many connections writes
// megabytes of lines), oldest first.
std::string wholeLog(RtmpTestServer& server) {
    std::string log;
    for (int rolled = 5; rolled >= 1; --rolled) {
        log += testsupport::readWholeFile(server.file("logs/rtmpServer.log." + std::to_string(rolled)));
    }
    return log + server.log();
}

// The process of the program that the server's watchdog keeps running from its folder, 0 when none runs.
int companionPid(RtmpTestServer& server, const std::string& program) {
    return ServerUtil::findProcessOfProgram(server.file(program));
}

TEST(DescriptorLimitEndToEnd, TheSoftLimitIsRaisedToTheHardOneAtStart) {
    RtmpTestServer::Options options;
    options.launcher = {"prlimit", "--nofile=200:1000"};
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    EXPECT_TRUE(server.waitForLog("[INFO] open descriptors: the limit is 1000, raised from 200 to the hard limit\n",
                                  kWaitMs))
        << server.log();
    const std::string limits = testsupport::readWholeFile("/proc/" + std::to_string(server.pid()) + "/limits");
    EXPECT_NE(limits.find("Max open files            1000                 1000"), std::string::npos) << limits;
}

// Two loops and a limit of 100 descriptors, of which the server holds about 40 once started; 150
// connections of one address that have asked for something try to use the rest up. Those beyond the
// bound are closed as they come (the address holds the most, so none of its others gives way), so that
// the reserve stays the server's and accept never fails; the open connection of another user is served
// on at next to no cost, and once the connections go the shortage ends and new ones are served.
TEST(DescriptorLimitEndToEnd, ConnectionsBeyondTheBoundAreClosedAsTheyComeAndTheOpenOnesServedOn) {
    constexpr int kLimit = 100;
    constexpr int kReserve = 16;
    RtmpTestServer::Options options;
    options.extraStartup = "<event_loops>2</event_loops>";
    options.launcher = {"prlimit", "--nofile=100:100"};
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const int port = server.httpPort();
    // Another user, of another address, served before the descriptors run short, who asks again while
    // they are.
    const int user = testsupport::connectLoopbackFrom("127.0.0.2", port, kWaitMs);
    ASSERT_GE(user, 0);
    ASSERT_TRUE(testsupport::sendEvery(user, request(port)));
    ASSERT_FALSE(replyStatus(user).empty()) << server.log();

    std::vector<int> idle;
    for (int i = 0; i < 150; ++i) {
        const int fd = connectAndAsk(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    EXPECT_TRUE(server.waitForLog("descriptors run short: port " + std::to_string(port), kWaitMs)) << server.log();
    EXPECT_TRUE(eventually([&] {
        return testsupport::hasLineWith(server.log(), {"port " + std::to_string(port) + " closed ",
                                                       " of client 127.0.0.1 while descriptors ran short: ",
                                                       " as they were taken, the ports holding their bound"});
    }, std::chrono::milliseconds(kWaitMs))) << server.log();
    EXPECT_LE(testsupport::openDescriptors(server.pid()), kLimit - kReserve / 2) << "the reserve is the server's";
    const double cpuPerSecond = testsupport::cpuPerSecondOver(server.pid(), std::chrono::seconds(3));
    EXPECT_LT(cpuPerSecond, 0.2) << "CPU seconds a second while the connections wait";

    ASSERT_TRUE(testsupport::sendEvery(user, request(port)));
    EXPECT_EQ(replyStatus(user).rfind("HTTP/1.1 ", 0), 0u) << "the open connection is served on\n" << server.log();
    for (const char* wrong : {"Too many open files", "cannot accept connections"}) {
        EXPECT_EQ(server.log().find(wrong), std::string::npos) << wrong << "\n" << server.log();
    }

    for (int fd : idle) ::close(fd);
    EXPECT_TRUE(eventually([&] { return answersANewConnection(port); }, std::chrono::milliseconds(kWaitMs)))
        << server.log();
    // Said once connections have come for a while without reaching the reserve.
    EXPECT_TRUE(eventually([&] {
        return answersANewConnection(port) && server.log().find("descriptors are no longer short") != std::string::npos;
    }, std::chrono::milliseconds(kWaitMs))) << server.log();
    ::close(user);
}

// The whole of what an operator met at a low descriptor limit: HLS channels, a recording split by size
// and clients of another address that would use up the descriptors (each has asked for something, so
// none gives its descriptor back as an idle one would). That address keeps to its share once the reserve
// is reached: its oldest clients are closed and those beyond are closed as they come, at under a fifth of
// a processor beside what the server's media took before, and the reserve is the server's: every segment
// the playlists list is still served to a client connected before, and the recording splits on into new
// files, each opened and listed.
// Once the clients leave, everything is served again, the record index keeps every record it had, set
// nothing aside and lists every file, and the files hold all that was published but what the splits
// leave out (up to a key-frame interval each).
TEST(DescriptorLimitEndToEnd, HlsChannelsAndARecordingLoseNothingWhileClientsTryToUseUpTheDescriptors) {
    constexpr int kLimit = 400;
    constexpr int kReserve = kLimit / 8;
    constexpr int kHlsChannels = 10;  // up to eight segments of each in memory: within a quarter of the limit
    RtmpTestServer::Options options;
    options.extraStartup = "<event_loops>2</event_loops><hls duration=\"1\" slicenum=\"3\" />";
    std::vector<std::string> channels;
    for (int n = 0; n < kHlsChannels; ++n) {
        channels.push_back("tv" + std::to_string(n));
        options.extraChannels += "<live id=\"" + std::to_string(10 + n) + "\" appname=\"live\" livename=\"" +
                                 channels.back() + "\" enableHLS=\"true\" />";
    }
    options.extraChannels += R"(<live id="3" appname="live" livename="rec" recordType="2" format="flv" splitFileSize="1" />)";
    options.launcher = {"prlimit", "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit)};
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const int port = server.httpPort();

    testsupport::TestMedia light;  // many light channels
    light.seconds = 300;
    light.size = "160x120";
    light.rate = 10;
    testsupport::TestMedia heavy;  // a megabyte every four seconds: the recording splits often
    heavy.seconds = 300;
    heavy.pattern = "testsrc2";
    heavy.videoOptions = {"-preset", "ultrafast", "-b:v", "2M"};
    const std::string progress = server.file("rec.progress");
    std::vector<std::unique_ptr<testsupport::SpawnedProgram>> publishers;
    for (const std::string& channel : channels) {
        publishers.push_back(std::make_unique<testsupport::SpawnedProgram>(
            testsupport::publishCommand(light, server.url("live/" + channel)), server.file(channel + ".out"),
            server.file(channel + ".err")));
    }
    testsupport::SpawnedProgram recorded(testsupport::publishCommand(heavy, server.url("live/rec"), progress),
                                         server.file("rec.out"), server.file("rec.err"));
    const auto newConnection = [&](const std::string& target) { return fetch(port, target); };
    for (const std::string& channel : channels) {
        ASSERT_TRUE(eventually([&] { return unservedSegments(channel, newConnection).empty(); },
                               std::chrono::milliseconds(120000)))
            << unservedSegments(channel, newConnection) << "\n" << server.log();
    }
    const std::string split = "[INFO] start recording because split file size arrives, live/rec";
    ASSERT_TRUE(server.waitForLog(split, 120000)) << server.log();

    // A client served before the descriptors run short, who asks again while they are.
    const int user = testsupport::connectLoopback(port, kWaitMs);
    ASSERT_GE(user, 0);
    const auto sameConnection = [&](const std::string& target) {
        return testsupport::sendEvery(user, request(port, target)) ? readReply(user) : Reply{};
    };
    ASSERT_EQ(unservedSegments(channels[0], sameConnection), "") << server.log();
    const std::string indexPath = server.file("recordIndex/recordIndex.xml");
    const double cpuBefore = testsupport::cpuPerSecondOver(server.pid(), std::chrono::seconds(3));
    const std::vector<std::pair<std::string, std::string>> recordsBefore = recordsOf(testsupport::readWholeFile(indexPath));
    ASSERT_GE(recordsBefore.size(), 2u) << testsupport::readWholeFile(indexPath);

    // Clients until the ports hold what they may, and more, which are closed as they come.
    const std::string shortLine = "descriptors run short: port " + std::to_string(port);
    const std::string clients = "127.0.0.3";
    std::vector<int> idle;
    while (idle.size() < 2 * kLimit && server.log().find(shortLine) == std::string::npos) {
        for (int i = 0; i < 10; ++i) {
            const int fd = connectAndAsk(port, clients);
            ASSERT_GE(fd, 0) << "connection " << idle.size();
            idle.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(server.waitForLog(shortLine, kWaitMs)) << server.log();
    for (int i = 0; i < 50; ++i) {
        const int fd = connectAndAsk(port, clients);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    const size_t shortAt = server.log().find(shortLine);

    // The recording splits on into a new file meanwhile: it and its record have their descriptors.
    EXPECT_TRUE(eventually([&] { return server.log().find(split, shortAt) != std::string::npos; },
                           std::chrono::milliseconds(kWaitMs)))
        << server.log();
    // The server's media work goes on; the clients add under a fifth of a processor to it.
    const double cpuPerSecond = testsupport::cpuPerSecondOver(server.pid(), std::chrono::seconds(3));
    EXPECT_LT(cpuPerSecond, cpuBefore + 0.2) << "CPU seconds a second while descriptors are short, against before";
    EXPECT_LE(testsupport::openDescriptors(server.pid()), kLimit - kReserve / 2) << "the reserve is the server's";
    for (const std::string& channel : channels) {
        EXPECT_EQ(unservedSegments(channel, sameConnection), "") << "while descriptors are short";
    }
    const std::string during = server.log();
    for (const char* wrong : {"Too many open files", "cannot accept connections", "recording of live/rec goes on in "}) {
        EXPECT_EQ(during.find(wrong), std::string::npos) << wrong << "\n" << during;
    }

    for (int fd : idle) ::close(fd);
    for (const std::string& channel : channels) {
        EXPECT_TRUE(eventually([&] { return unservedSegments(channel, newConnection).empty(); },
                               std::chrono::milliseconds(kWaitMs)))
            << unservedSegments(channel, newConnection) << "\n" << server.log();
    }
    EXPECT_EQ(unservedSegments(channels[0], sameConnection), "");
    ::close(user);

    // The publication ends; its last file is closed in the index.
    const double published = testsupport::publishedSeconds(progress);
    recorded.signal(SIGTERM);
    EXPECT_GE(recorded.wait(kWaitMs), 0);
    const std::string stops = "[INFO] recording of live/rec stops: ";
    ASSERT_TRUE(server.waitForLog(stops, kWaitMs)) << server.log();
    const std::string log = server.log();
    const size_t lastStop = log.rfind(stops) + stops.size();
    const std::string lastFile = log.substr(lastStop, log.find('\n', lastStop) - lastStop);
    const auto recordOfLastFile = [&] {
        const std::string index = testsupport::readWholeFile(indexPath);
        const size_t file = index.find(">" + lastFile + "</record>");
        return file == std::string::npos ? std::string() : index.substr(index.rfind("<record ", file), file - index.rfind("<record ", file));
    };
    ASSERT_TRUE(eventually([&] { return recordOfLastFile().find("status=\"1\"") != std::string::npos; },
                           std::chrono::milliseconds(kWaitMs)))
        << lastFile << "\n" << testsupport::readWholeFile(indexPath);

    // Every record is kept, nothing was set aside, and every file recorded has its record.
    const std::vector<std::pair<std::string, std::string>> recordsAfter = recordsOf(testsupport::readWholeFile(indexPath));
    for (const auto& record : recordsBefore) {
        EXPECT_NE(std::find(recordsAfter.begin(), recordsAfter.end(), record), recordsAfter.end())
            << record.first << " lost its record";
    }
    for (const auto& entry : std::filesystem::directory_iterator(server.file("recordIndex"))) {
        EXPECT_EQ(entry.path().filename().string().find(".bak"), std::string::npos) << entry.path();
    }
    double recordedSeconds = 0;
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server.file("data/live/rec"))) {
        if (!entry.is_regular_file() || entry.path().extension() != ".flv") continue;
        ++files;
        const std::string file = entry.path().string();
        EXPECT_TRUE(std::any_of(recordsAfter.begin(), recordsAfter.end(),
                                [&](const auto& record) { return record.first == file; }))
            << file << " has no record";
        std::string probed;
        testsupport::runProgram({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file},
                                probed);
        recordedSeconds += std::atof(probed.c_str());
    }
    // What a split leaves out: the pictures up to the next key frame, a second at most.
    EXPECT_GE(recordedSeconds, published - static_cast<double>(files) - 1.0) << files << " files\n" << server.log();
    EXPECT_TRUE(server.running());
}

// Idle connections to the RTMP port, reopened as the server closes them, as an attacker keeps them, fill
// the descriptors of a server at a low limit: they are the ones that give them back, the oldest first, so
// that the ports keep accepting and the files have descriptors. Meanwhile a player plays on and new ones
// are served, the transfer program and the recording manager keep their registration and are not
// started again (their requests on the admin port are answered), as are the admin commands of this
// machine, and every HLS segment reaches the disk; once the idle connections go, everything is served.
TEST(DescriptorLimitEndToEnd, IdleConnectionsGiveTheirDescriptorsBackAndEverythingElseIsServed) {
    constexpr int kLimit = 256;
    RtmpTestServer::Options options;
    options.extraStartup = "<hls duration=\"1\" slicenum=\"3\" />";
    options.extraChannels = R"(<live id="3" appname="live" livename="tv" enableHLS="true" />)";
    options.withTransferProgram = true;
    options.withRecordingManager = true;
    // The recording manager asks the server every second whether it is to go on, not every 10 s.
    options.environment = {"ZELK_TEST_KEEPALIVE_MS=1000"};
    options.launcher = {"prlimit", "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit)};
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();

    testsupport::TestMedia media;
    media.seconds = 300;
    testsupport::SpawnedProgram publisher(testsupport::publishCommand(media, server.url("live/tv")),
                                          server.file("publish.out"), server.file("publish.err"));
    const std::string hls = server.file("data/live/tv/");
    long newest = 0;
    ASSERT_TRUE(eventually([&] { return segmentFilesMissing(hls, newest).empty(); }, std::chrono::milliseconds(120000)))
        << segmentFilesMissing(hls, newest) << "\n" << server.log();
    const std::string relayLog = server.file("logs/zelkrelay.log");
    const std::string archiveLog = server.file("logs/zelkarchive.log");
    const std::string registered = "registered with the server 127.0.0.1:" + std::to_string(server.adminPort());
    ASSERT_TRUE(eventually([&] {
        return testsupport::readWholeFile(relayLog).find(registered) != std::string::npos &&
               companionPid(server, "zelkarchive") != 0;
    }, std::chrono::milliseconds(kWaitMs))) << server.log();
    const int relayPid = companionPid(server, "zelkrelay");
    const int archivePid = companionPid(server, "zelkarchive");
    testsupport::SpawnedProgram player({"ffprobe", "-v", "error", "-rw_timeout", "10000000", "-show_entries",
                                        "packet=pts_time", "-of", "csv=p=0", server.url("live/tv")},
                                       server.file("player.out"), server.file("player.err"));
    ASSERT_TRUE(eventually([&] { return packetLines(server.file("player.out")) > 25; },
                           std::chrono::milliseconds(kWaitMs)));
    // What the server does at its limit is done once before (see above): a connection that closes, the
    // passes of every second.
    ASSERT_TRUE(closesAConnectionAndPassesItsSecondSteps(server, server.httpPort())) << server.log();

    {
        // From six addresses, so that each holds less than its share (64): silent connections replace
        // silent ones.
        testsupport::SilentConnections attack(
            server.port(), {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}, 50);
        ASSERT_TRUE(eventually([&] {
            return attack.opened() >= 300 && testsupport::openDescriptors(server.pid()) >= kLimit - 40;
        }, std::chrono::milliseconds(kWaitMs))) << server.log();
        const long newestBefore = newest;
        const size_t packetsBefore = packetLines(server.file("player.out"));
        // A while of the attack, in which this machine's commands are answered each time.
        for (int second = 0; second < 15; ++second) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(testsupport::adminRequest(server.adminPort(), "IsLogin"), std::optional<std::string>("ok"))
                << "second " << second << "\n" << server.log();
            std::this_thread::sleep_until(start + std::chrono::seconds(1));
        }
        EXPECT_GT(packetLines(server.file("player.out")), packetsBefore + 250) << "the player plays on";
        EXPECT_TRUE(aNewPlayerPlays(server, "during")) << server.log();
        EXPECT_EQ(segmentFilesMissing(hls, newest), "") << server.log();
        EXPECT_GE(newest, newestBefore + 10) << "segments written meanwhile";
        EXPECT_TRUE(wholeLog(server).find("descriptors run short: port ") != std::string::npos) << server.log();
        EXPECT_GE(testsupport::openDescriptors(server.pid()), kLimit - 40) << "the attack held the descriptors";
    }
    EXPECT_EQ(companionPid(server, "zelkrelay"), relayPid) << testsupport::readWholeFile(relayLog);
    EXPECT_EQ(companionPid(server, "zelkarchive"), archivePid) << testsupport::readWholeFile(archiveLog);
    const std::string relayLines = testsupport::readWholeFile(relayLog);
    EXPECT_EQ(relayLines.find(registered), relayLines.rfind(registered)) << "registered once\n" << relayLines;
    EXPECT_EQ(relayLines.find("[ERROR]"), std::string::npos) << relayLines;
    EXPECT_EQ(testsupport::readWholeFile(archiveLog).find("zelkarchive ends"), std::string::npos)
        << testsupport::readWholeFile(archiveLog);
    EXPECT_TRUE(testsupport::hasLineWith(wholeLog(server), {"port " + std::to_string(server.port()) + " closed ",
                                                            " of client 127.0.0.2 that sent no whole request: "}))
        << server.log();

    // Once the idle connections have gone, everything is served.
    EXPECT_TRUE(eventually([&] { return answersANewConnection(server.httpPort()); },
                           std::chrono::milliseconds(kWaitMs)))
        << server.log();
    EXPECT_TRUE(aNewPlayerPlays(server, "after")) << server.log();
    EXPECT_EQ(testsupport::adminRequest(server.adminPort(), "IsLogin"), std::optional<std::string>("ok"));
    // Said once connections have come for a while without reaching the reserve.
    EXPECT_TRUE(eventually([&] {
        return answersANewConnection(server.httpPort()) &&
               server.log().find("descriptors are no longer short") != std::string::npos;
    }, std::chrono::milliseconds(kWaitMs))) << server.log();
    // The end of the shortage names the port it began on, whichever port takes the connection that ends it.
    const std::string log = wholeLog(server);
    const size_t began = log.find("descriptors run short: port ");
    ASSERT_NE(began, std::string::npos) << log;
    const size_t portAt = began + std::string("descriptors run short: port ").size();
    const std::string shortPort = log.substr(portAt, log.find(' ', portAt) - portAt);
    EXPECT_TRUE(testsupport::hasLineWith(log, {"descriptors are no longer short: the shortage began on port " +
                                               shortPort + ","}))
        << log;
    EXPECT_TRUE(player.running()) << testsupport::readWholeFile(server.file("player.err"));
    EXPECT_TRUE(publisher.running()) << testsupport::readWholeFile(server.file("publish.err"));
}

}  // namespace
