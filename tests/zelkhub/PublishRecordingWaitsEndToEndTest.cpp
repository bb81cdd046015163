// The built zelkhub with channels recorded at publish whose recording cannot begin when their publishers
// come: the channel's data folder is a bind mount of a file system frozen with fsfreeze (a disk that does
// not answer), or another program holds the record index's lock file (flock, as the recording manager
// does). What is published meanwhile waits for the recording, which, once the disk or the lock is free,
// holds the whole publication, also one that ended meanwhile, and is listed in the record index.
#include "tests/support/Eventually.h"
#include "tests/support/FrozenDisk.h"
#include "tests/support/HeldLockFile.h"
#include "tests/support/LogLines.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RecordedFiles.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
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

namespace {

// The times (seconds since the epoch) of the log's lines that say the channel was published, in order.
std::vector<long long> publishTimes(const std::string& log, const std::string& channel) {
    std::vector<long long> times;
    for (const std::string& line : testsupport::linesWith(log, {"[INFO] client ", " publishes " + channel})) {
        const std::string end = " publishes " + channel;
        if (line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0) {
            times.push_back(testsupport::localDateSeconds(line));
        }
    }
    return times;
}

// The index's record of the file once it is finished (an MP4 once merged); empty when it is not within the
// time given.
std::map<std::string, std::string> finishedRecord(RtmpTestServer& server, const std::string& file) {
    std::map<std::string, std::string> record;
    (void)eventually(
        [&] {
            for (const auto& listed : testsupport::indexRecords(server.file("recordIndex"))) {
                if (listed.at("file") == file) record = listed;
            }
            return record["status"] == "1";
        },
        std::chrono::seconds(90));
    return record["status"] == "1" ? record : std::map<std::string, std::string>();
}

// A recording's file and record are named and dated by its publish, within `bound` seconds of its line.
void expectDatedByThePublish(const std::string& file, const std::map<std::string, std::string>& record,
                             long long published, long long bound) {
    EXPECT_NEAR(testsupport::recordingNameSeconds(file), published, bound) << file;
    const auto created = record.find("createDate");
    ASSERT_NE(created, record.end()) << file;
    EXPECT_NEAR(testsupport::localDateSeconds(created->second), published, bound) << file << ": " << created->second;
}

// A publisher of the media's `seconds`: at its pace, or, as a `burst`, all at once (a publication that
// begins within a second of the one before it).
std::unique_ptr<SpawnedProgram> publisher(RtmpTestServer& server, const std::string& channel, int seconds, bool burst,
                                          const std::string& tag) {
    testsupport::TestMedia media;
    media.seconds = seconds;
    std::vector<std::string> command =
        testsupport::publishCommand(media, server.url(channel), server.file(tag + ".progress"));
    if (burst) command.erase(std::find(command.begin(), command.end(), "-re"));
    return std::make_unique<SpawnedProgram>(command, server.file(tag + ".out"), server.file(tag + ".err"));
}

}  // namespace

// An encoder that publishes a channel again and again while another program holds the record index's
// lock, two of its publications begun within a second: once the lock is free, every publication is
// recorded in publish order into a file of its own, holding what was published, listed, and named and
// dated by its publish rather than by the release. A channel that may not record says that what it held
// is let go.
TEST(PublishRecordingWaitsEndToEndAgain, EveryPublicationHeldWhileTheIndexIsLockedIsRecordedInAFileOfItsOwn) {
    RtmpTestServer::Options options;
    options.extraChannels =
        R"(<live id="61" appname="pub" livename="again" recordType="2" format="flv" flvKeyframe="0" />)"
        R"(<live id="62" appname="pub" livename="again4" recordType="2" format="mp4" />)"
        R"(<live id="63" appname="pub" livename="norec" recordType="2" format="flv" liveProperty="1" />)";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    HeldIndexLock lock(server);
    const std::string why = lock.hold();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::vector<std::string> channels = {"pub/again", "pub/again4"};
    // Each channel's publications: two short ones sent at once, one after the other, then one at its pace
    // that goes on past the release.
    constexpr int kBurstSeconds = 3;
    constexpr int kPacedSeconds = 10;
    std::map<std::string, std::vector<std::string>> tags;
    for (int n = 1; n <= 2; ++n) {
        std::vector<std::unique_ptr<SpawnedProgram>> bursts;
        for (const std::string& channel : channels) {
            tags[channel].push_back(channel.substr(4) + std::to_string(n));
            bursts.push_back(publisher(server, channel, kBurstSeconds, true, tags[channel].back()));
        }
        if (n == 1) bursts.push_back(publisher(server, "pub/norec", kBurstSeconds, true, "norec"));
        for (const auto& burst : bursts) EXPECT_EQ(burst->wait(60000), 0);
    }
    std::vector<std::unique_ptr<SpawnedProgram>> paced;
    for (const std::string& channel : channels) {
        tags[channel].push_back(channel.substr(4) + "3");
        paced.push_back(publisher(server, channel, kPacedSeconds, false, tags[channel].back()));
    }
    for (const std::string& channel : channels) {
        const std::string progress = server.file(tags[channel][2] + ".progress");
        ASSERT_TRUE(eventually([&] { return testsupport::publishedSeconds(progress) >= 4; }, std::chrono::seconds(120)))
            << server.log();
        EXPECT_TRUE(server.waitForLog(
            "[WARN] recording of " + channel + " waits for the channel's earlier publication", 60000))
            << server.log();
    }
    ASSERT_TRUE(lock.release());
    for (const auto& publication : paced) EXPECT_EQ(publication->wait(180000), 0);

    for (const std::string& channel : channels) {
        SCOPED_TRACE(channel);
        const std::string stops = "recording of " + channel + " stops: ";
        ASSERT_TRUE(eventually([&] { return testsupport::occurrences(server.log(), stops) >= 3; },
                               std::chrono::seconds(60)))
            << server.log();
        const std::string log = server.log();
        const std::vector<std::string> files = testsupport::everyRecordingFileInLog(log, channel);
        const std::vector<long long> published = publishTimes(log, channel);
        ASSERT_EQ(files.size(), 3u) << log;
        ASSERT_EQ(published.size(), 3u) << log;
        EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), 3u) << "a file of its own each\n" << log;
        EXPECT_FALSE(testsupport::hasLineWith(log, {"recording of " + channel + " starts", "first media"}))
            << "each had its media\n" << log;
        for (size_t n = 0; n < files.size(); ++n) {
            SCOPED_TRACE(files[n]);
            const std::map<std::string, std::string> record = finishedRecord(server, files[n]);
            ASSERT_FALSE(record.empty()) << readWholeFile(server.file("recordIndex/recordIndex.xml")) << "\n" << log;
            const double sent = testsupport::publishedSeconds(server.file(tags[channel][n] + ".progress"));
            const double recorded = testsupport::probedSeconds(files[n]);
            EXPECT_GE(recorded, sent - 1.5) << recorded << " s of " << sent << " s";
            EXPECT_LE(recorded, sent + 1.0) << recorded << " s of " << sent << " s";
            // The release came well after the publish: a file named by it would be late.
            expectDatedByThePublish(files[n], record, published[n], 3);
        }
    }
    const std::string log = server.log();
    EXPECT_TRUE(testsupport::hasLineWith(log, {"[WARN] recording of pub/norec does not begin (the channel's live "
                                               "property 1 does not allow recording)"}))
        << log;
    EXPECT_EQ(log.find("recording of pub/again does not begin"), std::string::npos) << log;
    EXPECT_EQ(log.find("recording of pub/again4 does not begin"), std::string::npos) << log;
    EXPECT_EQ(log.find("dropped"), std::string::npos) << "within the bound\n" << log;
    EXPECT_TRUE(server.running());
}

// A channel recorded at publish whose data folder's root lies on a disk frozen when its publisher comes:
// the recording's decision waits for the disk (it makes the root there), the recording monitor says so
// while the disk is frozen, within the time a disk is taken as held plus a margin, and once it is thawed
// the recording holds the publication and is named and dated by its publish, not by the thaw.
TEST(PublishRecordingWaitsEndToEndAgain, ARecordingWhoseDiskIsFrozenAtThePublishIsNamedAndDatedByThePublish) {
    testsupport::TempFolder diskFolder;
    testsupport::FrozenDisk disk(diskFolder.path(), diskFolder.file("mnt"));
    if (!disk.usable()) GTEST_SKIP() << "no file system to freeze: " << disk.why();
    RtmpTestServer::Options options;
    options.extraChannels = R"(<live id="71" appname="pub" livename="frozen" recordType="2" format="flv" )"
                            R"(flvKeyframe="0" datapath=")" +
                            diskFolder.file("mnt/root") + R"(" />)";
    RtmpTestServer server(options);
    // Thawed before the server stops, should the test end early.
    struct ThawFirst {
        testsupport::FrozenDisk& disk;
        ~ThawFirst() { (void)disk.thaw(); }
    } thawFirst{disk};
    ASSERT_TRUE(server.started()) << server.log();
    ASSERT_TRUE(disk.freeze());

    std::unique_ptr<SpawnedProgram> publication = publisher(server, "pub/frozen", 12, false, "frozen");
    ASSERT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes pub/frozen", 60000)) << server.log();
    EXPECT_TRUE(server.waitForLog("[WARN] recording of pub/frozen waits for its disk", 20000)) << server.log();
    // Thawed well after the publish: a recording named by the thaw would be late by more than the bound.
    ASSERT_TRUE(eventually([&] { return testsupport::publishedSeconds(server.file("frozen.progress")) >= 8; },
                           std::chrono::seconds(120)))
        << server.log();
    ASSERT_TRUE(disk.thaw());
    EXPECT_EQ(publication->wait(180000), 0) << readWholeFile(server.file("frozen.err"));

    ASSERT_TRUE(server.waitForLog("recording of pub/frozen stops: ", 60000)) << server.log();
    const std::string log = server.log();
    const std::string file = testsupport::recordingFileInLog(log, "pub/frozen");
    const std::vector<long long> published = publishTimes(log, "pub/frozen");
    ASSERT_EQ(published.size(), 1u) << log;
    const std::map<std::string, std::string> record = finishedRecord(server, file);
    ASSERT_FALSE(record.empty()) << readWholeFile(server.file("recordIndex/recordIndex.xml")) << "\n" << log;
    expectDatedByThePublish(file, record, published[0], 3);
    const double sent = testsupport::publishedSeconds(server.file("frozen.progress"));
    const double recorded = testsupport::probedSeconds(file);
    EXPECT_GE(recorded, sent - 1.5) << recorded << " s of " << sent << " s";
    EXPECT_LE(recorded, sent + 1.0) << recorded << " s of " << sent << " s";
    EXPECT_TRUE(server.running());
}
