// The built zelkhub with channels recorded at publish whose recording cannot begin when their publishers
// come: the channel's data folder is a bind mount of a file system frozen with fsfreeze (a disk that does
// not answer), or another program holds the record index's lock file (flock, as the recording manager
// does). What is published meanwhile waits for the recording, which, once the disk or the lock is free,
// holds the whole publication, also one that ended meanwhile, and is listed in the record index.
#include "tests/support/Eventually.h"
#include "tests/support/FrozenDisk.h"
#include "tests/support/HeldLockFile.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RecordedFiles.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

// How much the publishers send while the recording cannot begin, in seconds of media.
constexpr double kHeldSeconds = 6;

const char kChannels[] =
    R"(<live id="51" appname="pub" livename="flv" recordType="2" format="flv" flvKeyframe="0" />)"
    R"(<live id="52" appname="pub" livename="mp4" recordType="2" format="mp4" />)"
    R"(<live id="53" appname="pub" livename="short" recordType="2" format="flv" flvKeyframe="0" />)"
    R"(<live id="54" appname="pub" livename="a" recordType="2" format="flv" flvKeyframe="0" />)"
    R"(<live id="55" appname="pub" livename="b" recordType="2" format="flv" flvKeyframe="0" />)"
    R"(<live id="56" appname="pub" livename="c" recordType="2" format="flv" flvKeyframe="0" />)";

// What keeps the recording from beginning, from hold() until release().
class Obstacle {
public:
    virtual ~Obstacle() = default;
    // Empty when the machine cannot make it (the test is then skipped), else "".
    virtual std::string hold() = 0;
    virtual bool release() = 0;
};

// The channels' data folders on a frozen file system, reached through a bind mount.
class FrozenDataFolder : public Obstacle {
public:
    explicit FrozenDataFolder(RtmpTestServer& server) : server_(server) {}
    ~FrozenDataFolder() override {
        if (!bound_.empty()) {
            std::string ignored;
            (void)disk_->thaw();
            (void)testsupport::runProgram({"umount", "-l", bound_}, ignored);
        }
    }
    std::string hold() override {
        disk_ = std::make_unique<testsupport::FrozenDisk>(server_.folder(), server_.file("disk"));
        if (!disk_->usable()) return "no file system to freeze: " + disk_->why();
        std::filesystem::create_directories(server_.file("disk/pub"));
        std::filesystem::create_directories(server_.file("data/pub"));
        std::string output;
        if (testsupport::runProgram({"mount", "--bind", server_.file("disk/pub"), server_.file("data/pub")}, output) != 0) {
            return "no bind mount: " + output;
        }
        bound_ = server_.file("data/pub");
        return disk_->freeze() ? "" : "the file system does not freeze";
    }
    bool release() override { return disk_->thaw(); }

private:
    RtmpTestServer& server_;
    std::unique_ptr<testsupport::FrozenDisk> disk_;
    std::string bound_;
};

// The record index's lock file held by another program.
class HeldIndexLock : public Obstacle {
public:
    explicit HeldIndexLock(RtmpTestServer& server)
        : lock_(server.file("recordIndex/recordIndex_lock"), server.file("flock")) {}
    std::string hold() override { return lock_.waitHeld(); }
    bool release() override { return lock_.release(); }

private:
    testsupport::HeldLockFile lock_;
};

struct Case {
    const char* name;
    std::function<std::unique_ptr<Obstacle>(RtmpTestServer&)> make;
    const char* waitsFor;  // as the waiting line names it; "" when no line is sure to come while it waits
};

const Case kCases[] = {
    // Which line a channel on the frozen folder says, and when, is the disk threads' order: the
    // recorder's comes from the monitor's step, which the held share of the disk threads holds too.
    {"AFrozenDataFolder", [](RtmpTestServer& server) { return std::make_unique<FrozenDataFolder>(server); }, ""},
    {"TheIndexLockHeldByAnotherProgram",
     [](RtmpTestServer& server) { return std::make_unique<HeldIndexLock>(server); }, "the record index"},
};

// Seconds of media each channel's publisher sends: pub/short's ends while the recording cannot begin. So
// many channels on the frozen folder that the calls its disk holds (each one's folder made) take the
// file system's whole share of the disk threads: the recording of one at least cannot begin until it
// answers.
const std::map<std::string, int> kPublished = {{"pub/flv", 14}, {"pub/mp4", 14}, {"pub/short", 4},
                                               {"pub/a", 14},   {"pub/b", 14},   {"pub/c", 14}};

class PublishRecordingWaitsEndToEnd : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(PublishRecordingWaitsEndToEnd, AChannelRecordedAtPublishKeepsWhatWasPublishedWhileItsRecordingCouldNotBegin) {
    const Case& test = kCases[GetParam()];
    RtmpTestServer::Options options;
    options.extraChannels = kChannels;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    std::unique_ptr<Obstacle> obstacle = test.make(server);
    const std::string why = obstacle->hold();
    if (!why.empty()) GTEST_SKIP() << why;

    std::map<std::string, std::unique_ptr<SpawnedProgram>> publishers;
    for (const auto& [channel, seconds] : kPublished) {
        testsupport::TestMedia media;
        media.seconds = seconds;
        const std::string tag = channel.substr(4);
        publishers[channel] = std::make_unique<SpawnedProgram>(
            testsupport::publishCommand(media, server.url(channel), server.file(tag + ".progress")),
            server.file(tag + ".out"), server.file(tag + ".err"));
    }
    for (const auto& [channel, publisher] : publishers) {
        ASSERT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes " + channel, 60000)) << server.log();
    }
    // The short publication ends before its recording can begin; the others go on past the release.
    EXPECT_EQ(publishers["pub/short"]->wait(120000), 0) << readWholeFile(server.file("short.err"));
    for (const char* channel : {"pub/flv", "pub/mp4"}) {
        const std::string progress = server.file(std::string(channel).substr(4) + ".progress");
        ASSERT_TRUE(eventually([&] { return testsupport::publishedSeconds(progress) >= kHeldSeconds; },
                               std::chrono::seconds(120)))
            << server.log();
        if (*test.waitsFor != '\0') {
            EXPECT_TRUE(server.waitForLog(
                "[WARN] recording of " + std::string(channel) + " waits for " + test.waitsFor, 60000))
                << server.log();
        }
    }
    ASSERT_TRUE(obstacle->release());

    for (const auto& [channel, publisher] : publishers) {
        SCOPED_TRACE(channel);
        const std::string tag = channel.substr(4);
        EXPECT_EQ(publisher->wait(180000), 0) << readWholeFile(server.file(tag + ".err"));
        ASSERT_TRUE(server.waitForLog("recording of " + channel + " stops: ", 60000)) << server.log();
        const std::string file = testsupport::recordingFileInLog(server.log(), channel);
        ASSERT_FALSE(file.empty()) << server.log();
        // Listed, and finished once its publisher has gone (an MP4 once merged).
        EXPECT_TRUE(eventually(
            [&] { return testsupport::indexRecordOf(server.file("recordIndex"), file)["status"] == "1"; },
            std::chrono::seconds(90)))
            << readWholeFile(server.file("recordIndex/recordIndex.xml")) << "\n" << server.log();
        const double published = testsupport::publishedSeconds(server.file(tag + ".progress"));
        const double recorded = testsupport::probedSeconds(file);
        // The recording starts at the first key frame, within a second of the publish's start.
        EXPECT_GE(recorded, published - 1.5) << file << ": " << recorded << " s of " << published << " s\n"
                                             << server.log();
        EXPECT_LE(recorded, published + 1.0) << file;
    }
    const std::string log = server.log();
    EXPECT_EQ(log.find("dropped"), std::string::npos) << "within the bound\n" << log;
    EXPECT_TRUE(server.running());
}

INSTANTIATE_TEST_SUITE_P(Obstacles, PublishRecordingWaitsEndToEnd, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& param) { return std::string(kCases[param.param].name); });
