// The built zelkhub on a disk that stops taking an HLS folder's files (the test hook of the disk writers
// holds their jobs, as a stalled network disk or a dead USB disk would hold the writes): a stream that
// closes meanwhile holds up no loop, so new HTTP, admin and RTMP connections are answered as before;
// SIGTERM still ends the server with status 0 within its bound, naming the files it leaves and how much;
// five held folders take no thread from two recordings on a healthy disk, which keep all their media; a
// channel's held data folder holds its own recording only, while recorded, delayed and time-shift
// channels beside it go on; a FIFO where a segment file goes is refused, while the stream goes on; and a
// publish whose channel folder is held from the start is answered and played live at once, its HLS
// starting once the disk answers.
#include "tests/support/AdminPortClient.h"
#include "tests/support/Elapsed.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/RecordedFiles.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::msSince;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

// How long a measured reply may take before the measurement gives up: longer than any figure of a
// working server, shorter than the stall.
constexpr int kReplyLimitMs = 15000;

// Milliseconds from connecting and sending `request` to the first byte of the answer; -1 when none came
// within kReplyLimitMs.
int64_t firstByteMs(int port, const std::string& request) {
    const auto asked = Clock::now();
    const int fd = testsupport::connectLoopback(port, kReplyLimitMs);
    if (fd < 0) return -1;
    char byte;
    const bool answered = testsupport::sendEvery(fd, request) && ::recv(fd, &byte, 1, 0) == 1;
    ::close(fd);
    return answered ? msSince(asked) : -1;
}

// Milliseconds until an admin command on a new connection is answered; -1 when it is not.
int64_t adminReplyMs(int port) {
    const auto asked = Clock::now();
    testsupport::AdminPortClient client(port);
    if (!client.connected()) return -1;
    client.send(testsupport::AdminPortClient::request("Ping", ""));
    return client.reply(kReplyLimitMs) ? msSince(asked) : -1;
}

// What another user meets: an HTTP request, an admin command, an RTMP handshake.
struct Figures {
    int64_t httpMs = -1;
    int64_t adminMs = -1;
    int64_t rtmpMs = -1;
};

Figures measure(RtmpTestServer& server) {
    Figures figures;
    figures.httpMs = firstByteMs(server.httpPort(), "GET /nothing.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    figures.adminMs = adminReplyMs(server.adminPort());
    // C0 (version 3) and C1; the server's S0 is the first byte back.
    figures.rtmpMs = firstByteMs(server.port(), std::string(1, '\x03') + std::string(1536, '\0'));
    return figures;
}

// Each figure within a few seconds of the one without the stall (a busy machine may slow either).
void expectClose(const Figures& stalled, const Figures& before) {
    const std::pair<const char*, std::pair<int64_t, int64_t>> pairs[] = {
        {"HTTP", {stalled.httpMs, before.httpMs}},
        {"admin", {stalled.adminMs, before.adminMs}},
        {"RTMP", {stalled.rtmpMs, before.rtmpMs}},
    };
    for (const auto& [what, figures] : pairs) {
        EXPECT_GE(figures.first, 0) << what << " was not answered within " << kReplyLimitMs << " ms";
        EXPECT_LT(figures.first, figures.second + 5000) << what << ": " << figures.first << " ms, " << figures.second
                                                        << " ms without the stall";
    }
}

// The numbers of the segments a playlist text lists.
std::vector<long> segmentsOf(const std::string& playlist) {
    std::vector<long> numbers;
    for (size_t at = playlist.find("out-"); at != std::string::npos; at = playlist.find("out-", at + 1)) {
        numbers.push_back(std::strtol(playlist.c_str() + at + 4, nullptr, 10));
    }
    return numbers;
}

// A server with one event loop and 2-second HLS segments of live/tv, whose disk writers are held once
// its HLS has started (the hold is switched on by SIGUSR2): the players, served from memory, then see
// the playlist go on while its files no longer reach the disk.
class StalledHlsDisk {
public:
    StalledHlsDisk() {
        RtmpTestServer::Options options;
        options.extraStartup = "<event_loops>1</event_loops><hls duration=\"2\" slicenum=\"3\" />";
        options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"tv\" enableHLS=\"true\" />";
        options.environment.push_back("ZELK_TEST_STALLED_WRITES=/data/live/tv");
        options.environment.push_back("ZELK_TEST_STALLED_WRITES_SIGNAL=1");
        server = std::make_unique<RtmpTestServer>(options);
    }

    // False (with the reason as a test failure) when the stall could not be set up.
    bool stall() {
        if (!server->httpStarted()) return false;
        before = measure(*server);
        testsupport::TestMedia media;
        media.seconds = 120;
        publisher = std::make_unique<SpawnedProgram>(testsupport::publishCommand(media, server->url("live/tv")),
                                                     server->file("publish.out"), server->file("publish.err"));
        const std::string onDisk = server->file("data/live/tv/stream.m3u8");
        if (!testsupport::eventually([&] { return !segmentsOf(readWholeFile(onDisk)).empty(); },
                                     std::chrono::seconds(60))) {
            ADD_FAILURE() << "no HLS written\n" << server->log();
            return false;
        }
        server->signal(SIGUSR2);
        // Served from memory, the playlist goes three segments past the last one that reaches the disk.
        if (!testsupport::eventually(
                [&] {
                    std::string playlist;
                    testsupport::runProgram({"curl", "-s", "--max-time", "5", server->httpUrl("/hls/live/tv/stream.m3u8")},
                                            playlist);
                    const std::vector<long> served = segmentsOf(playlist);
                    const std::vector<long> written = segmentsOf(readWholeFile(onDisk));
                    return !served.empty() && !written.empty() && served.back() >= written.back() + 3;
                },
                std::chrono::seconds(60))) {
            ADD_FAILURE() << "the disk writer was not held, or no playlist served\n" << server->log();
            return false;
        }
        return true;
    }

    std::unique_ptr<RtmpTestServer> server;
    std::unique_ptr<SpawnedProgram> publisher;
    Figures before;
};

TEST(StalledDiskEndToEnd, AStreamClosingWhileItsHlsFileIsHeldDelaysNoNewConnectionOfAnyPort) {
    StalledHlsDisk disk;
    ASSERT_TRUE(disk.stall());
    RtmpTestServer& server = *disk.server;

    // The publisher leaves: its stream closes on the one loop, which then serves every port.
    disk.publisher->signal(SIGKILL);
    disk.publisher->wait(60000);
    ASSERT_TRUE(server.waitForLog("Close ClientBroadcastStream: live:tv", 60000)) << server.log();
    expectClose(measure(server), disk.before);
    EXPECT_TRUE(server.waitForLog("Exist Close ClientBroadcastStream: live:tv", 30000)) << "the close waited";

    // The stop's bound holds with the file still held, and the folder it leaves is named.
    const auto signalled = Clock::now();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(30000), 0) << server.log();
    EXPECT_LT(msSince(signalled), 25000);
    EXPECT_NE(server.log().find("stopping: HLS segments in " + server.file("data/live/tv") + ": "), std::string::npos)
        << server.log();
    EXPECT_NE(server.log().find(" writes are not written within the stop's time limit; they are dropped"),
              std::string::npos)
        << server.log();
    // The channel has no delay: its close hands no delay buffer files to the held writers.
    EXPECT_EQ(server.log().find("stopping: buffer files in"), std::string::npos) << server.log();
}

// The stop closes the stream itself, while the publisher still sends and the disk holds the file.
TEST(StalledDiskEndToEnd, SigtermWhileAnHlsFileIsHeldEndsTheServerWithZeroWithinItsBound) {
    StalledHlsDisk disk;
    ASSERT_TRUE(disk.stall());
    RtmpTestServer& server = *disk.server;
    const auto signalled = Clock::now();
    server.signal(SIGTERM);
    // The server's own limit is 8 s; the wait allows for a busy machine, under the sanitizers.
    EXPECT_EQ(server.wait(30000), 0) << server.log();
    EXPECT_LT(msSince(signalled), 25000);
    EXPECT_NE(server.log().find("stopping: closed 1 streams"), std::string::npos) << server.log();
    EXPECT_NE(server.log().find("stopping: done, the server exits"), std::string::npos) << server.log();
}

// The codecs ffprobe finds in the stream at `url`, one a line; "" when it finds none.
std::string probedCodecs(RtmpTestServer& server, const std::string& url, const std::string& tag) {
    SpawnedProgram probe({"ffprobe", "-v", "error", "-rw_timeout", "10000000", "-show_entries", "stream=codec_name",
                          "-of", "csv=p=0", url},
                         server.file(tag + ".out"), server.file(tag + ".err"));
    probe.wait(60000);
    return readWholeFile(server.file(tag + ".out"));
}

// The segments of the HLS playlist the server serves for live/held.
std::vector<long> servedSegments(RtmpTestServer& server) {
    std::string playlist;
    testsupport::runProgram({"curl", "-s", "--max-time", "5", server.httpUrl("/hls/live/held/stream.m3u8")}, playlist);
    return segmentsOf(playlist);
}

// A channel whose data folder does not answer from before its publish: the publish is answered at once
// and its players play it live over RTMP and HTTP-FLV, while the other users of the one event loop are
// answered as usual; its HLS, whose folder is made on the disk writers, starts once the disk answers.
TEST(StalledDiskEndToEnd, APublishWhoseChannelFolderIsHeldIsPlayedLiveAndItsHlsStartsOnceTheDiskAnswers) {
    RtmpTestServer::Options options;
    options.extraStartup = "<event_loops>1</event_loops><hls duration=\"1\" slicenum=\"3\" />";
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"held\" enableHLS=\"true\" />";
    options.environment.push_back("ZELK_TEST_STALLED_WRITES=/data/live/held");
    options.environment.push_back("ZELK_TEST_STALLED_WRITES_SIGNAL=1");
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const Figures before = measure(server);
    server.signal(SIGUSR2);  // the folder holds from here

    testsupport::TestMedia media;
    media.seconds = 120;
    SpawnedProgram publisher(testsupport::publishCommand(media, server.url("live/held")), server.file("publish.out"),
                             server.file("publish.err"));
    ASSERT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes live/held", 60000)) << server.log();
    const std::string heldFolder = server.file("data/live/held");
    ASSERT_TRUE(server.waitForLog("disk-writers: a job on HLS segments in " + heldFolder + " has not returned", 60000))
        << server.log();
    for (const auto& [tag, url] : {std::pair<std::string, std::string>{"rtmp", server.url("live/held")},
                                   {"flv", server.httpUrl("/flv/live/held")}}) {
        const std::string codecs = probedCodecs(server, url, tag);
        EXPECT_NE(codecs.find("h264"), std::string::npos) << tag << ": " << codecs << readWholeFile(server.file(tag + ".err"));
        EXPECT_NE(codecs.find("aac"), std::string::npos) << tag << ": " << codecs;
    }
    expectClose(measure(server), before);
    EXPECT_TRUE(servedSegments(server).empty()) << "HLS started before its folder was made";
    struct stat info {};
    EXPECT_NE(::stat(heldFolder.c_str(), &info), 0) << "the folder was made while the disk held it";

    server.signal(SIGUSR2);  // the disk answers again
    EXPECT_TRUE(testsupport::eventually([&] { return !servedSegments(server).empty(); }, std::chrono::seconds(60)))
        << server.log();
    EXPECT_TRUE(testsupport::eventually([&] { return !segmentsOf(readWholeFile(heldFolder + "/stream.m3u8")).empty(); },
                                        std::chrono::seconds(60)))
        << server.log();
    EXPECT_TRUE(server.running());
}

// Five HLS folders whose writes do not return, more than the disk writers' four threads, and two
// recordings on a healthy disk: the held jobs' threads are counted as held and others take their place,
// so the recordings are written as they go and hold all their media; the log names the held disk.
TEST(StalledDiskEndToEnd, FiveStalledHlsFoldersTakeNoThreadFromTwoRecordingsOnAHealthyDisk) {
    constexpr int kHeld = 5;
    constexpr int kRecordedSeconds = 12;
    RtmpTestServer::Options options;
    options.extraStartup = "<hls duration=\"1\" slicenum=\"3\" />";
    for (int n = 1; n <= kHeld; ++n) {
        options.extraChannels += "<live id=\"" + std::to_string(10 + n) + "\" appname=\"live\" livename=\"held" +
                                 std::to_string(n) + "\" enableHLS=\"true\" />";
    }
    for (int n = 1; n <= 2; ++n) {
        options.extraChannels += "<live id=\"" + std::to_string(20 + n) + "\" appname=\"live\" livename=\"rec" +
                                 std::to_string(n) + "\" recordType=\"2\" format=\"flv\" flvKeyframe=\"0\" />";
    }
    options.environment.push_back("ZELK_TEST_STALLED_WRITES=/data/live/held");
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();

    testsupport::TestMedia held;
    held.seconds = 120;
    std::vector<std::unique_ptr<SpawnedProgram>> publishers;
    for (int n = 1; n <= kHeld; ++n) {
        const std::string name = "held" + std::to_string(n);
        publishers.push_back(std::make_unique<SpawnedProgram>(testsupport::publishCommand(held, server.url("live/" + name)),
                                                              server.file(name + ".out"), server.file(name + ".err")));
    }
    // The held folders stand for one disk that does not answer (the hook's part): it holds its share of the
    // threads, as many as the pool started with, and the log names it; its fifth folder waits without one.
    const std::string silent = "disk-writers: the file system at " + server.file("data/live/held") + " does not answer";
    EXPECT_TRUE(server.waitForLog(silent, 60000)) << server.log();

    testsupport::TestMedia recorded;
    recorded.seconds = kRecordedSeconds;
    std::vector<std::unique_ptr<SpawnedProgram>> recordings;
    for (int n = 1; n <= 2; ++n) {
        const std::string name = "rec" + std::to_string(n);
        recordings.push_back(std::make_unique<SpawnedProgram>(
            testsupport::publishCommand(recorded, server.url("live/" + name)), server.file(name + ".out"),
            server.file(name + ".err")));
    }
    for (int n = 1; n <= 2; ++n) {
        const std::string name = "rec" + std::to_string(n);
        EXPECT_EQ(recordings[n - 1]->wait(120000), 0) << readWholeFile(server.file(name + ".err"));
        ASSERT_TRUE(server.waitForLog("recording of live/" + name + " stops: ", 60000)) << server.log();
    }
    for (int n = 1; n <= 2; ++n) {
        const std::string channel = "live/rec" + std::to_string(n);
        const std::string file = testsupport::recordingFileInLog(server.log(), channel);
        ASSERT_FALSE(file.empty()) << server.log();
        // Its last tags are on disk once the writer has closed the file, behind nothing of the held ones.
        double seconds = 0;
        EXPECT_TRUE(testsupport::eventually([&] {
            seconds = testsupport::probedSeconds(file);
            return std::abs(seconds - kRecordedSeconds) <= 1.0;
        }, std::chrono::seconds(60)))
            << channel << ": " << seconds << " s of " << kRecordedSeconds << " s\n"
            << server.log();
    }
    EXPECT_TRUE(server.running());
}

// One channel's data folder does not answer (the test hook holds every disk job named by it): its
// recording never starts, and its close does not wait for the recording steps that wait for the folder.
// Beside it a recorded channel, a delayed recorded channel (whose recorder gets its media from the
// delayed-live sender) and a time-shift channel go on: the recordings hold what was published, and the
// hour's time-shift file fills. The server's stop keeps its bound.
TEST(StalledDiskEndToEnd, AHeldChannelFolderHoldsOnlyItsOwnRecordingWhileTheOtherChannelsRecord) {
    constexpr int kRecordedSeconds = 12;
    constexpr int kDelaySeconds = 2;
    RtmpTestServer::Options options;
    const std::string recorded = "recordType=\"2\" format=\"flv\" flvKeyframe=\"0\"";
    options.extraChannels = "<live id=\"11\" appname=\"live\" livename=\"held\" " + recorded + " />" +
                            "<live id=\"12\" appname=\"live\" livename=\"rec\" " + recorded + " />" +
                            "<live id=\"13\" appname=\"live\" livename=\"late\" " + recorded + " delaySeconds=\"" +
                            std::to_string(kDelaySeconds) + "\" />" +
                            "<live id=\"14\" appname=\"live\" livename=\"shift\" playback=\"true\" />";
    options.environment.push_back("ZELK_TEST_STALLED_WRITES=/data/live/held");
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();

    testsupport::TestMedia endless;
    endless.seconds = 120;
    SpawnedProgram heldPublisher(testsupport::publishCommand(endless, server.url("live/held")),
                                 server.file("held.out"), server.file("held.err"));
    ASSERT_TRUE(server.waitForLog("disk-calls: a job on " + server.file("data/live/held") + " has not returned within",
                                  60000))
        << "the held channel's recording monitor waits for its folder\n"
        << server.log();

    testsupport::TestMedia media;
    media.seconds = kRecordedSeconds;
    std::vector<std::unique_ptr<SpawnedProgram>> publishers;
    for (const char* name : {"rec", "late", "shift"}) {
        publishers.push_back(std::make_unique<SpawnedProgram>(
            testsupport::publishCommand(media, server.url(std::string("live/") + name)),
            server.file(std::string(name) + ".out"), server.file(std::string(name) + ".err")));
    }
    for (const auto& publisher : publishers) EXPECT_EQ(publisher->wait(120000), 0) << server.log();
    for (const char* name : {"rec", "late"}) {
        ASSERT_TRUE(server.waitForLog(std::string("recording of live/") + name + " stops: ", 60000)) << server.log();
    }
    const std::string recordedFile = testsupport::recordingFileInLog(server.log(), "live/rec");
    const std::string lateFile = testsupport::recordingFileInLog(server.log(), "live/late");
    ASSERT_FALSE(recordedFile.empty()) << server.log();
    ASSERT_FALSE(lateFile.empty()) << server.log();
    // Their last tags are on disk once the writers have closed the files.
    double seconds = 0;
    EXPECT_TRUE(testsupport::eventually([&] {
        seconds = testsupport::probedSeconds(recordedFile);
        return std::abs(seconds - kRecordedSeconds) <= 1.0;
    }, std::chrono::seconds(60)))
        << seconds << " s of " << kRecordedSeconds << " s\n" << server.log();
    // The delayed channel's close drops what it had not replayed yet: its queue and its last buffer file,
    // up to twice the delay.
    EXPECT_TRUE(testsupport::eventually([&] {
        seconds = testsupport::probedSeconds(lateFile);
        return seconds >= kRecordedSeconds - 2 * kDelaySeconds - 1 && seconds <= kRecordedSeconds + 1;
    }, std::chrono::seconds(60)))
        << seconds << " s of " << kRecordedSeconds << " s delayed by " << kDelaySeconds << " s\n" << server.log();
    EXPECT_TRUE(server.waitForLog("recording of live/shift starts", 60000)) << "the time-shift pass's hourly recording";
    std::error_code error;
    uintmax_t timeShiftBytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server.file("data/live/shift"), error)) {
        if (entry.path().filename() == "playback.dat") timeShiftBytes += entry.file_size(error);
    }
    EXPECT_GT(timeShiftBytes, 0u);

    EXPECT_EQ(server.log().find("recording of live/held starts"), std::string::npos) << server.log();
    // Its publisher leaves: the stream closes at once, its recording's stop waiting for the folder.
    heldPublisher.signal(SIGKILL);
    heldPublisher.wait(60000);
    EXPECT_TRUE(server.waitForLog("Exist Close ClientBroadcastStream: live:held", 60000)) << server.log();

    const auto signalled = Clock::now();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(30000), 0) << server.log();
    EXPECT_LT(msSince(signalled), 25000);
}

// A FIFO where the next segment file goes would hold a disk writer for ever; it is refused with an
// ERROR that names it, and the stream goes on: later segments reach the disk, and players go on.
TEST(StalledDiskEndToEnd, AFifoInPlaceOfASegmentFileIsRefusedAndTheStreamGoesOn) {
    RtmpTestServer::Options options;
    options.extraStartup = "<hls duration=\"1\" slicenum=\"3\" />";
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"tv\" enableHLS=\"true\" />";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    testsupport::TestMedia media;
    media.seconds = 120;
    SpawnedProgram publisher(testsupport::publishCommand(media, server.url("live/tv")), server.file("publish.out"),
                             server.file("publish.err"));
    const std::string folder = server.file("data/live/tv/");
    std::vector<long> written;
    ASSERT_TRUE(testsupport::eventually(
        [&] { return !(written = segmentsOf(readWholeFile(folder + "stream.m3u8"))).empty(); },
        std::chrono::seconds(60)))
        << server.log();
    // Two segments on: the one after the last on disk may be being written already.
    long fifo = 0;
    for (long number = written.back() + 2; fifo == 0 && number <= written.back() + 4; ++number) {
        if (::mkfifo((folder + "out-" + std::to_string(number) + ".ts").c_str(), 0644) == 0) fifo = number;
    }
    ASSERT_NE(fifo, 0);
    const std::string path = folder + "out-" + std::to_string(fifo) + ".ts";
    ASSERT_TRUE(server.waitForLog("[ERROR] " + path + " is a FIFO, not a regular file: it is not opened for writing",
                                  60000))
        << server.log();
    // The stream goes on past it: a later segment is written whole, and the players' playlist moves on.
    const std::string later = folder + "out-" + std::to_string(fifo + 2) + ".ts";
    EXPECT_TRUE(testsupport::eventually([&] {
        struct stat info {};
        return ::stat(later.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
               segmentsOf(readWholeFile(folder + "stream.m3u8")).back() >= fifo + 2;
    }, std::chrono::seconds(60)))
        << server.log();
    std::string playlist;
    testsupport::runProgram({"curl", "-s", "--max-time", "5", server.httpUrl("/hls/live/tv/stream.m3u8")}, playlist);
    ASSERT_FALSE(segmentsOf(playlist).empty()) << playlist;
    EXPECT_GE(segmentsOf(playlist).back(), fifo + 2) << playlist;
    std::string segment;
    EXPECT_EQ(testsupport::runProgram({"curl", "-s", "-f", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                                       server.httpUrl("/hls/live/tv/out-" + std::to_string(segmentsOf(playlist).back()) +
                                                      ".ts")},
                                      segment),
              0);
    EXPECT_EQ(segment, "200");
    EXPECT_TRUE(server.running());
}

}  // namespace
