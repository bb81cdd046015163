// The built zelkhub with a small memory budget for what its recordings hold while their media waits
// (recording_hold_memory_mb of 16 MB) and ten channels recorded at publish, each published at 2 Mbit/s while
// another program holds the record index's lock file (flock, as the recording manager does): no recording
// can begin, and all ten hold what is published. What they hold stays within the budget, as the server's
// own figure says and its resident memory shows (the oldest media of the channel holding the most goes), the
// figure is back at nothing once the lock is let go and the recordings have written what they held, and
// every channel has its file. Under the sanitizer the quarantine is off, so that resident memory shows what
// the server holds.
#include "tests/support/Eventually.h"
#include "tests/support/HeldLockFile.h"
#include "tests/support/LogLines.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RecordedFiles.h"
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
