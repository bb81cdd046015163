// The built zelkhub with one folder of channels whose disk does not answer, held two ways: by the test hook
// (every disk job named by a file or folder under it waits), and for real, by freezing a file system
// mounted there. A publish, a recording's start on request and by the channel's settings, a split and a
// stop go to that folder while another user's web page, RTMP play and admin command are
// answered at once on the one event loop, a recording on a healthy disk keeps every second published,
// the log names the held folder, and SIGTERM ends the server within its bound. And a record index that
// does not answer for a while loses no recording's start: once it answers, every publication has its
// file and its record.
#include "common/RecordIndexFile.h"
#include "tests/support/AdminPortClient.h"
#include "tests/support/Elapsed.h"
#include "tests/support/Eventually.h"
#include "tests/support/FrozenDisk.h"
#include "tests/support/LogLines.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RecordedFiles.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"
#include "tests/zelkhub/LibrtmpPlayer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <tinyxml.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::eventually;
using testsupport::msSince;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

// How long another user may wait for an answer while the folder is held: its usual time, with room for
// a busy machine and the sanitizers.
constexpr int64_t kAnswerMs = 2000;
// The server's bound for its stop, from the signal to its exit (zelkhub/ServerStop.h), and what the
// sanitizers' leak check at the exit may add on a busy machine.
constexpr int64_t kStopLimitMs = 8000;
constexpr int64_t kLeakCheckMs = 10000;
// The length of the healthy channel's publication.
constexpr int kRecordedSeconds = 12;

// Milliseconds each of another user's requests took to be answered; -1 for one that was not.
struct OtherUser {
    int64_t pageMs = -1;   // a web page, over HTTP
    int64_t playMs = -1;   // an RTMP play of a live channel, to its first video frame
    int64_t adminMs = -1;  // an admin command
};

OtherUser timeOtherUser(RtmpTestServer& server, const std::string& liveChannel) {
    OtherUser user;
    std::string page;
    auto asked = Clock::now();
    if (testsupport::runProgram({"curl", "-s", "-f", "--max-time", "30", server.httpUrl("/index.html")}, page) == 0 &&
        page.find("zelkhub") != std::string::npos) {
        user.pageMs = msSince(asked);
    }
    asked = Clock::now();
    LibrtmpPlayer player(server.url(liveChannel), true, 30);
    LibrtmpPlayer::Packet packet;
    if (player.play() &&
        player.until([](const LibrtmpPlayer::Packet& p) { return p.type == 9 && !isSequenceHeader(p); }, &packet)) {
        user.playMs = msSince(asked);
    }
    asked = Clock::now();
    testsupport::AdminPortClient admin(server.adminPort());
    admin.send(testsupport::AdminPortClient::request("Ping", ""));
    if (admin.reply(30000)) user.adminMs = msSince(asked);
    return user;
}

void expectAnsweredAtOnce(const OtherUser& user, const char* when) {
    const std::pair<const char*, int64_t> figures[] = {
        {"web page", user.pageMs}, {"RTMP play", user.playMs}, {"admin command", user.adminMs}};
    for (const auto& [what, ms] : figures) {
        EXPECT_GE(ms, 0) << what << " not answered " << when;
        EXPECT_LE(ms, kAnswerMs) << what << " took " << ms << " ms " << when;
    }
}

// An admin command sent on a connection of its own, whose reply may wait for the held folder.
std::future<std::optional<std::string>> askLater(const RtmpTestServer& server, const std::string& command,
                                                 const std::string& body) {
    const int port = server.adminPort();
    return std::async(std::launch::async,
                      [port, command, body] { return testsupport::adminRequest(port, command, body); });
}

std::unique_ptr<SpawnedProgram> publish(RtmpTestServer& server, const testsupport::TestMedia& media,
                                        const std::string& channel, const std::string& progressFile = "") {
    const std::string tag = channel.substr(channel.find('/') + 1);
    return std::make_unique<SpawnedProgram>(testsupport::publishCommand(media, server.url(channel), progressFile),
                                            server.file(tag + ".out"), server.file(tag + ".err"));
}

int64_t sizeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

// held/split records on request and splits at each megabyte, held/manual records on request, held/auto
// records while it is published; live/rec records on a healthy disk.
const char kChannels[] =
    R"(<live id="11" appname="held" livename="split" recordType="0" format="flv" splitFileSize="1" />)"
    R"(<live id="12" appname="held" livename="manual" recordType="0" format="flv" />)"
    R"(<live id="13" appname="held" livename="auto" recordType="2" format="flv" />)"
    R"(<live id="14" appname="live" livename="rec" recordType="2" format="flv" flvKeyframe="0" />)";

// How a test holds the folder data/held/ of its server.
class FolderHold {
public:
    virtual ~FolderHold() = default;
    virtual void hold() = 0;
    // After the server's stop: whatever the hold keeps of the process is let go.
    virtual void letGo() = 0;
    // Whether the process's end waits for the hold to be let go.
    virtual bool holdsTheExit() const = 0;
    // Whether what only reads the folder is answered (a frozen file system holds writes, not reads): a
    // recording then starts, and its writer keeps what is published until the folder answers.
    virtual bool answersReads() const = 0;
};

// The test hook holds every disk job named under the folder from a SIGUSR2 on.
class HookHold : public FolderHold {
public:
    explicit HookHold(RtmpTestServer& server) : server_(server) {}
    void hold() override { server_.signal(SIGUSR2); }
    void letGo() override {}
    bool holdsTheExit() const override { return false; }
    bool answersReads() const override { return false; }

private:
    RtmpTestServer& server_;
};

// A file system frozen with fsfreeze: every call that changes it waits in the kernel, and so does the
// process's end, until it is thawed.
class FrozenHold : public FolderHold {
public:
    explicit FrozenHold(testsupport::FrozenDisk& disk) : disk_(disk) {}
    void hold() override { EXPECT_TRUE(disk_.freeze()); }
    void letGo() override { EXPECT_TRUE(disk_.thaw()); }
    bool holdsTheExit() const override { return true; }
    bool answersReads() const override { return true; }

private:
    testsupport::FrozenDisk& disk_;
};

// With `hook`, the test hook holds the folder from a SIGUSR2 on.
RtmpTestServer::Options heldFolderServer(bool hook) {
    RtmpTestServer::Options options;
    // Every connection of every port on one loop: a loop that waited for the disk would hold them all.
    options.extraStartup = "<event_loops>1</event_loops>";
    options.extraChannels = kChannels;
    // The shipped level: the test times the server's answers.
    options.debugLog = false;
    if (hook) options.environment = {"ZELK_TEST_STALLED_WRITES=/data/held/", "ZELK_TEST_STALLED_WRITES_SIGNAL=1"};
    return options;
}

// The scenario both holds go through, on a started server whose folder data/held/ is not held yet.
void holdTheFolderWhileOthersGoOn(RtmpTestServer& server, FolderHold& folder) {
    std::filesystem::create_directories(server.file("web"));
    testsupport::writeWholeFile(server.file("web/index.html"), "<!DOCTYPE html><html><body>zelkhub</body></html>\n");
    const std::string held = server.file("data/held/");
    // A megabyte every four seconds, so that held/split's recording passes its split size within the test.
    testsupport::TestMedia heavy;
    heavy.seconds = 300;
    heavy.pattern = "testsrc2";
    heavy.videoOptions = {"-preset", "ultrafast", "-b:v", "2M"};
    testsupport::TestMedia endless;
    endless.seconds = 120;
    testsupport::TestMedia recorded;
    recorded.seconds = kRecordedSeconds;

    // Before the hold: another user publishes live/stream; held/split records and nears its split size;
    // held/manual is published.
    std::vector<std::unique_ptr<SpawnedProgram>> publishers;
    publishers.push_back(publish(server, endless, "live/stream"));
    publishers.push_back(publish(server, heavy, "held/split"));
    publishers.push_back(publish(server, endless, "held/manual"));
    for (const char* channel : {"live/stream", "held/split", "held/manual"}) {
        ASSERT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes " + std::string(channel), 60000))
            << server.log();
    }
    const std::optional<std::string> started = testsupport::adminRequest(
        server.adminPort(), "StartRecord", R"({"appName":"held","name":"split","recordFile":"split"})");
    ASSERT_TRUE(started && started->find("split") != std::string::npos) << started.value_or("<none>");
    ASSERT_TRUE(server.waitForLog("recording of held/split starts: ", 60000)) << server.log();
    // Held as its file passes the split size, before the next monitor pass (each second) splits it:
    // that split then waits for the held folder. Once held, the file grows no more.
    std::string splitFile;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            splitFile = testsupport::latestRecordingFileInLog(server.log(), "held/split");
            return sizeOf(splitFile) > 1048576;
        },
        std::chrono::seconds(120)))
        << sizeOf(splitFile) << " bytes in " << splitFile << "\n" << server.log();
    folder.hold();

    // In the held folder: a publish of a recorded channel, a recording asked for, and a stop.
    publishers.push_back(publish(server, endless, "held/auto"));
    auto startRecord = askLater(server, "StartRecord", R"({"appName":"held","name":"manual","recordFile":"asked"})");
    auto stopRecord = askLater(server, "StopRecord", R"({"appName":"held","name":"split"})");
    EXPECT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes held/auto", 60000)) << server.log();
    // Beside it, a recorded channel on a healthy disk.
    const std::string progress = server.file("rec.progress");
    auto healthy = publish(server, recorded, "live/rec", progress);
    ASSERT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes live/rec", 60000)) << server.log();

    // The log says a job has not returned, naming a folder under the held one (on a frozen file system,
    // whose reads answer, only the recordings' writes wait for it).
    EXPECT_TRUE(eventually(
        [&] {
            const std::string log = server.log();
            return log.find(": a job on " + held) != std::string::npos ||
                   (folder.answersReads() && log.find(": a job on recording " + held) != std::string::npos);
        },
        std::chrono::seconds(60)))
        << server.log();
    EXPECT_NE(server.log().find("; its thread counts as held"), std::string::npos) << server.log();
    expectAnsweredAtOnce(timeOtherUser(server, "live/rec"), "while the folder is held");

    EXPECT_EQ(healthy->wait(120000), 0) << readWholeFile(server.file("rec.err"));
    ASSERT_TRUE(server.waitForLog("recording of live/rec stops: ", 60000)) << server.log();
    const std::string recordedFile = testsupport::recordingFileInLog(server.log(), "live/rec");
    // All of it from the first key frame (one a second) after the recording's start.
    const double published = testsupport::publishedSeconds(progress);
    double seconds = 0;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            seconds = testsupport::probedSeconds(recordedFile);
            return seconds >= published - 1.5 && seconds <= published + 0.5;
        },
        std::chrono::seconds(60)))
        << seconds << " s recorded of " << published << " s published\n" << server.log();
    if (folder.answersReads()) {
        EXPECT_TRUE(server.waitForLog("[WARN] recording of held/auto waits for its disk: ", 60000)) << server.log();
    } else {
        EXPECT_EQ(server.log().find("recording of held/auto starts"), std::string::npos) << server.log();
    }
    for (const auto& publisher : publishers) EXPECT_TRUE(publisher->running());
    expectAnsweredAtOnce(timeOtherUser(server, "live/stream"), "after the healthy recording");

    // The stop keeps its bound, naming what it leaves in the held folder.
    const auto signalled = Clock::now();
    server.signal(SIGTERM);
    EXPECT_TRUE(server.waitForLog("stopping: done, the server exits", kStopLimitMs)) << server.log();
    const std::string log = server.log();
    const std::string recording = testsupport::latestRecordingFileInLog(log, "held/split");
    EXPECT_NE(log.find("stopping: " + recording + " is not finished within the stop's time limit"), std::string::npos)
        << log;
    EXPECT_TRUE(log.find(" disk calls on " + held) != std::string::npos ||
                (folder.answersReads() && log.find("stopping: recording " + held) != std::string::npos))
        << log;
    folder.letGo();
    EXPECT_EQ(server.wait(testsupport::ProgramUnderTest::kStopMs), 0) << log;
    if (!folder.holdsTheExit()) {
        EXPECT_LE(msSince(signalled), kStopLimitMs + kLeakCheckMs) << "to the exit";
    }
    // The replies the held folder kept waiting end with the server.
    startRecord.wait();
    stopRecord.wait();
}

// The disk hook holds every call under data/held/ from the signal on; the server's exit, which waits for
// none of them, then keeps the bound too.
TEST(HeldFolderEndToEnd, AHeldFolderHoldsItsOwnPublishRecordingsSplitAndStopOnlyAndTheStopKeepsItsBound) {
    RtmpTestServer server(heldFolderServer(true));
    ASSERT_TRUE(server.httpStarted()) << server.log();
    HookHold hold(server);
    holdTheFolderWhileOthersGoOn(server, hold);
}

// The same on a real disk that does not answer: an ext4 image frozen with fsfreeze, mounted on
// data/held. Threads in the frozen calls cannot end before the thaw, and neither can the process: the
// stop's bound is seen in its last line, and the test thaws the disk then.
TEST(HeldFolderEndToEnd, AFrozenFileSystemHoldsItsOwnPublishRecordingsSplitAndStopOnlyAndTheStopKeepsItsBound) {
    RtmpTestServer server(heldFolderServer(false));
    ASSERT_TRUE(server.httpStarted()) << server.log();
    std::filesystem::create_directories(server.file("data"));
    testsupport::FrozenDisk disk(server.folder(), server.file("data/held"));
    if (!disk.usable()) GTEST_SKIP() << "no file system to freeze: " << disk.why();
    FrozenHold hold(disk);
    holdTheFolderWhileOthersGoOn(server, hold);
}

// The files of the records of app/name in the server's record index, in index order.
std::vector<std::string> indexedFiles(RtmpTestServer& server, const std::string& app, const std::string& name) {
    std::vector<std::string> files;
    readRecordIndexFile(recordIndexPathsIn(server.file("recordIndex")), "a test's look at the records", [&](TiXmlElement& root) {
        forEachRecordElement(root, [&](TiXmlElement& record) {
            const char* recordApp = record.Attribute("appname");
            const char* recordName = record.Attribute("livename");
            if (recordApp != nullptr && recordName != nullptr && app == recordApp && name == recordName) {
                files.push_back(record.GetText() != nullptr ? record.GetText() : "");
            }
            return true;
        });
    });
    return files;
}

// The record index does not answer (the hook holds its file) while channels start publishing: their
// recordings' starts queue for it, for longer than the server's first complaint about the wait. Once it
// answers, each publication records and has its record.
TEST(HeldFolderEndToEnd, ARecordIndexThatDoesNotAnswerForAWhileLosesNoRecordingStart) {
    constexpr int kChannelsHeld = 4;
    RtmpTestServer::Options options;
    for (int n = 1; n <= kChannelsHeld; ++n) {
        options.extraChannels += "<live id=\"" + std::to_string(20 + n) + "\" appname=\"live\" livename=\"ch" +
                                 std::to_string(n) + "\" recordType=\"2\" format=\"flv\" flvKeyframe=\"0\" />";
    }
    options.environment = {"ZELK_TEST_STALLED_WRITES=/recordIndex/recordIndex.xml",
                           "ZELK_TEST_STALLED_WRITES_SIGNAL=1"};
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    server.signal(SIGUSR2);  // the index holds from here

    testsupport::TestMedia media;
    media.seconds = 120;
    std::vector<std::unique_ptr<SpawnedProgram>> publishers;
    for (int n = 1; n <= kChannelsHeld; ++n) {
        const std::string channel = "live/ch" + std::to_string(n);
        publishers.push_back(publish(server, media, channel, server.file("ch" + std::to_string(n) + ".progress")));
    }
    for (int n = 1; n <= kChannelsHeld; ++n) {
        EXPECT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes live/ch" + std::to_string(n), 60000))
            << server.log();
    }
    // The recordings' starts wait behind the held one for longer than the server lets pass unsaid.
    ASSERT_TRUE(server.waitForLog("[ERROR] record index: waiting ", 60000)) << server.log();
    // None starts meanwhile; each holds what is published for its recording and says what it waits for.
    EXPECT_FALSE(testsupport::hasLineWith(server.log(), {"recording of live/ch", " starts: "})) << server.log();
    EXPECT_TRUE(server.waitForLog("[WARN] recording of live/ch1 waits for the record index", 60000)) << server.log();
    server.signal(SIGUSR2);  // the index answers again

    for (int n = 1; n <= kChannelsHeld; ++n) {
        EXPECT_TRUE(server.waitForLog("recording of live/ch" + std::to_string(n) + " starts: ", 60000)) << server.log();
    }
    // A few seconds recorded, then the publishers leave and the recordings stop.
    for (int n = 1; n <= kChannelsHeld; ++n) {
        const std::string progress = server.file("ch" + std::to_string(n) + ".progress");
        const double before = testsupport::publishedSeconds(progress);
        EXPECT_TRUE(testsupport::eventually([&] { return testsupport::publishedSeconds(progress) >= before + 3; },
                                            std::chrono::seconds(60)));
    }
    for (auto& publisher : publishers) {
        publisher->signal(SIGINT);
        publisher->wait(60000);
    }
    for (int n = 1; n <= kChannelsHeld; ++n) {
        const std::string channel = "live/ch" + std::to_string(n);
        ASSERT_TRUE(server.waitForLog("recording of " + channel + " stops: ", 60000)) << server.log();
        const std::string file = testsupport::recordingFileInLog(server.log(), channel);
        EXPECT_EQ(indexedFiles(server, "live", "ch" + std::to_string(n)), std::vector<std::string>{file}) << channel;
        EXPECT_TRUE(testsupport::eventually([&] { return testsupport::probedSeconds(file) >= 3; },
                                            std::chrono::seconds(60)))
            << channel << ": " << testsupport::probedSeconds(file) << " s in " << file;
    }
}

}  // namespace
