// Recordings of the built zelkhub on a small disk of the test's own (a tmpfs) that fills up, is freed and
// fills again, as a NAS whose clean-up runs now and then does: every outage is said, each time the disk
// refuses the recording's writes after it had taken them again, and a recording that starts on a disk
// with no room to make its folder says that the disk is full rather than that the folder is missing.
#include "tests/support/Eventually.h"
#include "tests/support/LogLines.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RecordedFiles.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using testsupport::eventually;
using testsupport::occurrences;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int kWaitMs = 90000;
constexpr int kDiskBytes = 2 * 1024 * 1024;

const char kChannels[] =
    R"(<live id="61" appname="full" livename="flv" recordType="2" format="flv" flvKeyframe="0" />)"
    R"(<live id="62" appname="full" livename="mp4" recordType="2" format="mp4" timeToApend="1" />)";

// A publication of two minutes, longer than any test below waits, with its progress in `progressFile`.
std::vector<std::string> publishTwoMinutes(const std::string& url, const std::string& progressFile) {
    testsupport::TestMedia media;
    media.seconds = 120;
    return testsupport::publishCommand(media, url, progressFile);
}

// Waits until the publisher has sent `seconds` more of media.
bool publishedMore(const std::string& progressFile, double seconds) {
    const double target = testsupport::publishedSeconds(progressFile) + seconds;
    return eventually([&] { return testsupport::publishedSeconds(progressFile) >= target; },
                      std::chrono::milliseconds(kWaitMs));
}

class FullDiskOutagesEndToEnd : public ::testing::TestWithParam<const char*> {};

}  // namespace

// Two outages: each says the disk refused the recording's writes (the ERROR with the error, and the WARN
// of the frames dropped with the room left and the bytes waiting), and each ends with the line of what it
// lost once the disk takes the writes again; the recording is finished whole at the end.
TEST_P(FullDiskOutagesEndToEnd, EveryFillOfTheDiskIsSaidOnceAndEveryFreeingEndsIt) {
    const std::string name = GetParam();
    const std::string channel = "full/" + name;
    RtmpTestServer::Options options;
    options.extraChannels = kChannels;
    RtmpTestServer server(options);
    testsupport::SmallDisk disk(server.file("data/" + channel), kDiskBytes);
    if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (not root?): " << std::strerror(errno);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string progress = server.file("publish.progress");
    SpawnedProgram publisher(publishTwoMinutes(server.url(channel), progress), server.file("publish.out"),
                             server.file("publish.err"));
    ASSERT_TRUE(server.waitForLog("recording of " + channel + " starts: ", kWaitMs)) << server.log();
    const std::string file = testsupport::recordingFileInLog(server.log(), channel);
    ASSERT_FALSE(file.empty()) << server.log();
    const std::string refused = "recording " + file + ": the disk refused a write (No space left on device)";
    const std::string dropped = "[WARN] recording " + file + ": the disk refused a write; frames are dropped";
    const std::string writtenAgain = "[INFO] recording " + file + ": written again; ";

    for (size_t outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        // The disk takes the recording's writes for a while first.
        ASSERT_TRUE(publishedMore(progress, 3)) << server.log();
        ASSERT_TRUE(disk.fill()) << std::strerror(errno);
        ASSERT_TRUE(eventually([&] { return occurrences(server.log(), refused) >= outage; },
                               std::chrono::milliseconds(kWaitMs)))
            << server.log();
        disk.free();
        ASSERT_TRUE(eventually([&] { return occurrences(server.log(), writtenAgain) >= outage; },
                               std::chrono::milliseconds(kWaitMs)))
            << server.log();
    }
    ASSERT_TRUE(publishedMore(progress, 3)) << server.log();
    publisher.signal(SIGKILL);
    publisher.wait(kWaitMs);
    EXPECT_TRUE(eventually([&] { return testsupport::indexRecordOf(server.file("recordIndex"), file)["status"] == "1"; },
                           std::chrono::milliseconds(kWaitMs)))
        << readWholeFile(server.file("recordIndex/recordIndex.xml")) << "\n" << server.log();

    const std::string log = server.log();
    EXPECT_EQ(occurrences(log, refused), 2u) << log;
    EXPECT_EQ(occurrences(log, dropped), 2u) << log;
    // With the figures the recording has as the outage begins: the room its disk has left, what waits.
    EXPECT_EQ(testsupport::linesWith(log, {dropped, " up to the next key frame (its disk has ", " free; ", " bytes wait)"})
                  .size(),
              2u)
        << log;
    EXPECT_EQ(occurrences(log, writtenAgain), 2u) << log;
    EXPECT_EQ(log.find("closed before the disk took its writes again"), std::string::npos) << log;
    EXPECT_GT(testsupport::probedSeconds(file), 0) << file;
}

INSTANTIATE_TEST_SUITE_P(Formats, FullDiskOutagesEndToEnd, ::testing::Values("flv", "mp4"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

// A recording that starts on a full disk, one with no inode left for the folder of the day: its line says
// the disk is full, the error of the folder it could not make, not that of the file it then could not
// open in the missing folder.
TEST(FullDiskOpeningEndToEnd, ARecordingStartedOnAFullDiskSaysTheDiskIsFull) {
    RtmpTestServer::Options options;
    options.extraChannels = kChannels;
    RtmpTestServer server(options);
    for (const char* name : {"flv", "mp4"}) {
        SCOPED_TRACE(name);
        const std::string channel = std::string("full/") + name;
        testsupport::SmallDisk disk(server.file("data/" + channel), kDiskBytes, 16);
        if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (not root?): " << std::strerror(errno);
        ASSERT_TRUE(disk.useEveryInode()) << std::strerror(errno);
        ASSERT_TRUE(server.started()) << server.log();
        testsupport::TestMedia media;
        media.seconds = 4;
        SpawnedProgram publisher(testsupport::publishCommand(media, server.url(channel)),
                                 server.file(std::string(name) + ".out"), server.file(std::string(name) + ".err"));
        const std::string opening = "[ERROR] recording of " + channel + ": ";
        ASSERT_TRUE(eventually([&] { return testsupport::hasLineWith(server.log(), {opening, " cannot be opened ("}); },
                               std::chrono::milliseconds(kWaitMs)))
            << server.log();
        EXPECT_TRUE(testsupport::hasLineWith(server.log(), {opening, " cannot be opened (No space left on device)"}))
            << server.log();
        EXPECT_EQ(publisher.wait(kWaitMs), 0) << readWholeFile(server.file(std::string(name) + ".err"));
    }
    EXPECT_TRUE(server.running());
}
