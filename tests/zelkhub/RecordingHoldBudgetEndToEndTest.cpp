// The built zelkhub with a small memory budget for what its recordings hold while their media waits, and
// channels recorded at publish while another program holds the record index's lock file (flock, as the
// recording manager does), so that no recording can begin and every channel holds what is published.
//
// Ten channels of one address (recording_hold_memory_mb of 16 MB), each published at 2 Mbit/s: what they
// hold stays within the budget, as the server's own figure says and its resident memory shows (the oldest
// media of the channel holding the most goes), the figure is back at nothing once the lock is let go and the
// recordings have written what they held, and every channel has its file. Under the sanitizer the
// quarantine is off, so that resident memory shows what the server holds.
//
// Ten channels of one address (127.0.0.2) beside one of another (recording_hold_memory_mb of 64 MB, so a
// share of 32 MB an address): the ten drop among themselves, and the single channel, which holds more
// than any one of them, is recorded whole from its publish.
#include "tests/support/Eventually.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/HeldLockFile.h"
#include "tests/support/LogLines.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RecordedFiles.h"
#include "tests/support/RtmpLoadClients.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int64_t kMiB = 1024 * 1024;
constexpr int kBudgetMb = 16;
constexpr int kChannels = 10;
// Seconds of media each publisher sends while the lock is held: some 100 MB in all without the budget.
constexpr double kHeldSeconds = 40;
constexpr int kPublishedSeconds = 55;
constexpr int kWaitMs = 180000;

// The channels, pub/c0 ... pub/c9, every third one recorded as MP4.
std::string channelsXml() {
    std::string xml;
    for (int i = 0; i < kChannels; ++i) {
        xml += "<live id=\"" + std::to_string(70 + i) + "\" appname=\"pub\" livename=\"c" + std::to_string(i) +
               "\" recordType=\"2\" format=\"" + (i % 3 == 2 ? "mp4" : "flv") + "\" flvKeyframe=\"0\" />";
    }
    return xml;
}

// Pictures that keep 2 Mbit/s, with a key frame every second.
testsupport::TestMedia twoMegabits() {
    testsupport::TestMedia media;
    media.seconds = kPublishedSeconds;
    media.size = "640x360";
    media.pattern = "testsrc2";
    media.videoOptions = {"-preset", "ultrafast", "-b:v", "2M", "-minrate", "2M", "-maxrate", "2M", "-bufsize", "2M"};
    return media;
}

// The bytes of the figure of the line that says the recordings hold nothing more ("they held at most … (N
// bytes)"), of its last such line; -1 when there is none.
long long heldAtMostInLastLine(const std::string& log) {
    const std::vector<std::string> lines = testsupport::linesWith(
        log, {"recordings hold nothing more in memory for their disks: they held at most ", " bytes) of their bound"});
    if (lines.empty()) return -1;
    const std::string& line = lines.back();
    const size_t open = line.find(" (", line.find("they held at most "));
    return open == std::string::npos ? -1 : std::atoll(line.c_str() + open + 2);
}

}  // namespace

TEST(RecordingHoldBudgetEndToEnd, TenChannelsHeldWhileTheIndexIsLockedStayWithinTheBudgetAndAllAreRecorded) {
    RtmpTestServer::Options options;
    options.extraStartup = "<recording_hold_memory_mb>" + std::to_string(kBudgetMb) + "</recording_hold_memory_mb>";
    options.extraChannels = channelsXml();
    options.environment.push_back(testsupport::asanOptionsForMemoryBounds());
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    testsupport::HeldLockFile lock(server.file("recordIndex/recordIndex_lock"), server.file("flock"));
    const std::string why = lock.waitHeld();
    ASSERT_EQ(why, "");
    const testsupport::TestMedia media = twoMegabits();
    ASSERT_FALSE(testsupport::encodedClip(media, "flv").empty());

    const int pid = server.pid();
    const int64_t start = testsupport::processStatusBytes(pid, "VmRSS");
    testsupport::PeakRss peak(pid);
    std::vector<std::unique_ptr<SpawnedProgram>> publishers;
    for (int i = 0; i < kChannels; ++i) {
        const std::string name = "c" + std::to_string(i);
        publishers.push_back(std::make_unique<SpawnedProgram>(
            testsupport::publishCommand(media, server.url("pub/" + name), server.file(name + ".progress")),
            server.file(name + ".out"), server.file(name + ".err")));
    }
    for (int i = 0; i < kChannels; ++i) {
        ASSERT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes pub/c" + std::to_string(i), 60000))
            << server.log();
    }
    for (int i = 0; i < kChannels; ++i) {
        const std::string progress = server.file("c" + std::to_string(i) + ".progress");
        ASSERT_TRUE(eventually([&] { return testsupport::publishedSeconds(progress) >= kHeldSeconds; },
                               std::chrono::milliseconds(kWaitMs)))
            << server.log();
    }
    // The budget was reached, and the channel holding the most said it drops its oldest media for it.
    EXPECT_TRUE(testsupport::hasLineWith(server.log(), {"[WARN] recording of pub/c", ": what recordings hold in memory "
                                                        "for their disks, ", "has reached its bound of 16 MB "
                                                        "(recording_hold_memory_mb in conf/startup.xml), and of them "
                                                        "this one holds the most without getting to its disk"}))
        << server.log();
    const int64_t grown = peak.stop() - start;
    std::printf("resident memory grew by %lld MiB at most while the index was locked\n",
                static_cast<long long>(grown / kMiB));
    // The budget, and room for what else the server holds (the channels' catch-up caches, their input, the
    // log) on a loaded machine; without the budget the holds alone would take some 100 MB.
    EXPECT_LT(grown, (kBudgetMb + 64) * kMiB) << "the server's resident memory grew by " << grown / kMiB << " MiB";
    ASSERT_TRUE(lock.release());

    // Once the recordings have begun and written what they held, the figure is back at nothing, and the most
    // it was stays within the budget.
    EXPECT_TRUE(eventually([&] { return heldAtMostInLastLine(server.log()) >= 0; }, std::chrono::milliseconds(kWaitMs)))
        << server.log();
    const long long heldAtMost = heldAtMostInLastLine(server.log());
    EXPECT_GT(heldAtMost, (kBudgetMb - 4) * kMiB) << server.log();
    EXPECT_LE(heldAtMost, kBudgetMb * kMiB) << server.log();

    for (int i = 0; i < kChannels; ++i) {
        const std::string channel = "pub/c" + std::to_string(i);
        SCOPED_TRACE(channel);
        EXPECT_EQ(publishers[i]->wait(kWaitMs), 0) << readWholeFile(server.file("c" + std::to_string(i) + ".err"));
        ASSERT_TRUE(server.waitForLog("recording of " + channel + " stops: ", 60000)) << server.log();
        const std::string file = testsupport::recordingFileInLog(server.log(), channel);
        ASSERT_FALSE(file.empty()) << server.log();
        EXPECT_TRUE(eventually(
            [&] { return testsupport::indexRecordOf(server.file("recordIndex"), file)["status"] == "1"; },
            std::chrono::milliseconds(kWaitMs)))
            << readWholeFile(server.file("recordIndex/recordIndex.xml"));
        // What it held when the lock was let go, and what was published after.
        EXPECT_GE(testsupport::probedSeconds(file), 5) << file;
    }
    EXPECT_EQ(server.log().find("cannot be opened"), std::string::npos) << server.log();
    EXPECT_TRUE(server.running());
}

namespace {

constexpr int kSharedBudgetMb = 64;  // a share of 32 MB an address
constexpr int kCrowd = 10;
// Seconds of media the single channel's publisher sends: it holds some 20 MB of them before the lock is let
// go, below its share and below what one recording may hold.
constexpr int kSingleSeconds = 50;
constexpr double kSingleAloneSeconds = 12;  // before the crowd comes: it then holds more than any of them
constexpr double kSingleHeldSeconds = 40;

// The single channel pub/one, and the crowd's pub/m0 ... pub/m9.
std::string sharedChannelsXml() {
    std::string xml = "<live id=\"90\" appname=\"pub\" livename=\"one\" recordType=\"2\" format=\"flv\" "
                      "flvKeyframe=\"0\" />";
    for (int i = 0; i < kCrowd; ++i) {
        xml += "<live id=\"" + std::to_string(91 + i) + "\" appname=\"pub\" livename=\"m" + std::to_string(i) +
               "\" recordType=\"2\" format=\"flv\" flvKeyframe=\"0\" />";
    }
    return xml;
}

}  // namespace

TEST(RecordingHoldBudgetEndToEnd, ManyChannelsOfOneAddressDropAmongThemselvesAndAnotherAddresssChannelIsWhole) {
    RtmpTestServer::Options options;
    options.extraStartup =
        "<recording_hold_memory_mb>" + std::to_string(kSharedBudgetMb) + "</recording_hold_memory_mb>";
    options.extraChannels = sharedChannelsXml();
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    testsupport::HeldLockFile lock(server.file("recordIndex/recordIndex_lock"), server.file("flock"));
    ASSERT_EQ(lock.waitHeld(), "");

    // The single channel, at 4 Mbit/s, from 127.0.0.1.
    testsupport::TestMedia single = twoMegabits();
    single.seconds = kSingleSeconds;
    single.videoOptions = {"-preset", "ultrafast", "-b:v", "4M", "-minrate", "4M", "-maxrate", "4M", "-bufsize", "4M"};
    // The crowd's channels loop a clip of 2 Mbit/s, from 127.0.0.2.
    testsupport::TestMedia crowdMedia = twoMegabits();
    crowdMedia.seconds = 10;
    const std::string crowdClip = testsupport::encodedClip(crowdMedia, "flv");
    ASSERT_FALSE(crowdClip.empty());
    const std::vector<FlvTag> crowdTags = readFlvTags(crowdClip);
    ASSERT_FALSE(crowdTags.empty());
    const std::string progress = server.file("one.progress");
    SpawnedProgram publisher(testsupport::publishCommand(single, server.url("pub/one"), progress),
                             server.file("one.out"), server.file("one.err"));
    ASSERT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes pub/one", 60000)) << server.log();
    ASSERT_TRUE(eventually([&] { return testsupport::publishedSeconds(progress) >= kSingleAloneSeconds; },
                           std::chrono::milliseconds(kWaitMs)))
        << server.log();

    testsupport::rtmpload::Url crowdUrl;
    crowdUrl.host = "127.0.0.1";
    crowdUrl.from = "127.0.0.2";
    crowdUrl.port = server.port();
    crowdUrl.app = "pub";
    auto crowd = std::make_unique<testsupport::RtmpLoadClients>(
        crowdUrl, 10000, [](int, int64_t, const testsupport::rtmpload::FrameStamp*) {});
    for (int i = 0; i < kCrowd; ++i) crowd->addPublisher("m" + std::to_string(i), static_cast<uint32_t>(i), crowdTags);
    ASSERT_TRUE(eventually([&] { return crowd->publishing() == kCrowd || crowd->failed() > 0; },
                           std::chrono::seconds(60)) &&
                crowd->publishing() == kCrowd)
        << crowd->firstFailure() << "\n" << server.log();
    ASSERT_TRUE(server.waitForLog("[INFO] client 127.0.0.2 publishes pub/m0", 60000)) << server.log();

    // The budget is reached while the lock is held, and the crowd's channels drop for it: their address holds
    // more than its share.
    const std::vector<std::string> crowdDrops = {
        "[WARN] recording of pub/m", ": what recordings hold in memory for their disks, ",
        "has reached its bound of 64 MB (recording_hold_memory_mb in conf/startup.xml); the recordings of "
        "127.0.0.2 hold more than their share of it, 32.00 MB, and of them this one holds the most"};
    EXPECT_TRUE(eventually([&] { return testsupport::hasLineWith(server.log(), crowdDrops); },
                           std::chrono::milliseconds(kWaitMs)))
        << server.log();
    ASSERT_TRUE(eventually([&] { return testsupport::publishedSeconds(progress) >= kSingleHeldSeconds; },
                           std::chrono::milliseconds(kWaitMs)))
        << server.log();
    ASSERT_TRUE(lock.release());

    EXPECT_EQ(publisher.wait(kWaitMs), 0) << readWholeFile(server.file("one.err"));
    crowd.reset();
    ASSERT_TRUE(server.waitForLog("recording of pub/one stops: ", 60000)) << server.log();
    const std::string file = testsupport::recordingFileInLog(server.log(), "pub/one");
    ASSERT_FALSE(file.empty()) << server.log();
    EXPECT_TRUE(eventually(
        [&] { return testsupport::indexRecordOf(server.file("recordIndex"), file)["status"] == "1"; },
        std::chrono::milliseconds(kWaitMs)))
        << readWholeFile(server.file("recordIndex/recordIndex.xml"));
    const double published = testsupport::publishedSeconds(progress);
    const double recorded = testsupport::probedSeconds(file);
    // From its first key frame, within a second of the publish's start, to its end.
    EXPECT_GE(recorded, published - 1.5) << file << ": " << recorded << " s of " << published << " s\n"
                                         << server.log();
    // Neither its hold nor its writer (whose lines name its file, in its channel's folder) dropped anything.
    EXPECT_EQ(testsupport::linesWith(server.log(), {"pub/one", "dropped"}), std::vector<std::string>());
    EXPECT_TRUE(server.running());
}
