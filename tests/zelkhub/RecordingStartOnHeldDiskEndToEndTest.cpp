// The built zelkhub with a channel folder on a file system frozen with fsfreeze (a disk that does not
// answer) when its publishers start: the recordings start at once, their frames wait in their writers
// and reach the files once the disk answers. A recording started by the channel's settings keeps what was
// published during the freeze, StartRecord answers as for any start, and a recording whose publisher
// leaves during the freeze is finished, playable, once the disk answers.
#include "tests/support/AdminPortClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/FrozenDisk.h"
#include "tests/support/LogLines.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RecordedFiles.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

using testsupport::eventually;
using testsupport::occurrences;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

// What the publishers send while the disk is frozen, in seconds of media.
constexpr double kFrozenSeconds = 8;

// held/auto records while it is published; held/short as well, and its publisher leaves during the
// freeze; held/manual records on request.
const char kChannels[] =
    R"(<live id="31" appname="held" livename="auto" recordType="2" format="flv" flvKeyframe="0" />)"
    R"(<live id="32" appname="held" livename="short" recordType="2" format="flv" flvKeyframe="0" />)"
    R"(<live id="33" appname="held" livename="manual" recordType="0" format="flv" flvKeyframe="0" />)";

std::unique_ptr<SpawnedProgram> publish(RtmpTestServer& server, int seconds, const std::string& channel,
                                        const std::string& progressFile) {
    testsupport::TestMedia media;
    media.seconds = seconds;
    const std::string tag = channel.substr(channel.find('/') + 1);
    return std::make_unique<SpawnedProgram>(testsupport::publishCommand(media, server.url(channel), progressFile),
                                            server.file(tag + ".out"), server.file(tag + ".err"));
}

// The record of `file` in the server's record index ("" when there is none).
std::string recordOf(RtmpTestServer& server, const std::string& file) {
    const std::string index = readWholeFile(server.file("recordIndex/recordIndex.xml"));
    const size_t at = index.find(">" + file + "</record>");
    if (at == std::string::npos) return "";
    const size_t start = index.rfind("<record ", at);
    return index.substr(start, at - start);
}

bool finishedInIndex(RtmpTestServer& server, const std::string& file) {
    return recordOf(server, file).find("status=\"1\"") != std::string::npos;
}

}  // namespace

TEST(RecordingStartOnHeldDiskEndToEnd, RecordingsStartedWhileTheirDiskIsFrozenKeepWhatWasPublishedMeanwhile) {
    RtmpTestServer::Options options;
    options.extraChannels = kChannels;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    std::filesystem::create_directories(server.file("data"));
    testsupport::FrozenDisk disk(server.folder(), server.file("data/held"));
    if (!disk.usable()) GTEST_SKIP() << "no file system to freeze: " << disk.why();
    ASSERT_TRUE(disk.freeze());

    const std::string autoProgress = server.file("auto.progress");
    const std::string shortProgress = server.file("short.progress");
    auto autoPublisher = publish(server, 20, "held/auto", autoProgress);
    auto shortPublisher = publish(server, 4, "held/short", shortProgress);
    auto manualPublisher = publish(server, 20, "held/manual", server.file("manual.progress"));
    for (const char* channel : {"held/auto", "held/short", "held/manual"}) {
        ASSERT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes " + std::string(channel), 60000))
            << server.log();
    }
    // The recordings start without the disk, and say that they wait for it.
    ASSERT_TRUE(server.waitForLog("recording of held/auto starts: ", 60000)) << server.log();
    const std::string autoFile = testsupport::recordingFileInLog(server.log(), "held/auto");
    const std::optional<std::string> asked = testsupport::adminRequest(
        server.adminPort(), "StartRecord", R"({"appName":"held","name":"manual","recordFile":"asked"})");
    ASSERT_TRUE(asked.has_value());
    EXPECT_NE(asked->find("asked.flv"), std::string::npos) << "the start's reply names the file: " << *asked;
    ASSERT_TRUE(server.waitForLog("recording of held/manual starts: ", 60000)) << server.log();
    const std::string manualFile = testsupport::recordingFileInLog(server.log(), "held/manual");
    EXPECT_NE(asked->find(manualFile), std::string::npos) << *asked;
    const std::string waits = "[WARN] recording of held/auto waits for its disk: " + autoFile;
    EXPECT_TRUE(server.waitForLog(waits, 60000)) << server.log();

    // held/short's publisher leaves while the disk is frozen; the others go on sending.
    EXPECT_EQ(shortPublisher->wait(120000), 0) << readWholeFile(server.file("short.err"));
    ASSERT_TRUE(server.waitForLog("recording of held/short stops: ", 60000)) << server.log();
    const std::string shortFile = testsupport::recordingFileInLog(server.log(), "held/short");
    ASSERT_TRUE(eventually([&] { return testsupport::publishedSeconds(autoProgress) >= kFrozenSeconds; },
                           std::chrono::seconds(120)))
        << server.log();
    EXPECT_FALSE(std::filesystem::exists(autoFile)) << "nothing reached the frozen disk";
    const double publishedWhileFrozen = testsupport::publishedSeconds(autoProgress);
    ASSERT_TRUE(disk.thaw());

    // Once the disk answers, the publication that left has its whole recording, finished and playable.
    ASSERT_TRUE(eventually([&] { return finishedInIndex(server, shortFile); }, std::chrono::seconds(60)))
        << recordOf(server, shortFile) << "\n" << server.log();
    const double shortPublished = testsupport::publishedSeconds(shortProgress);
    const double shortRecorded = testsupport::probedSeconds(shortFile);
    // As for held/auto below, the recording's start (its decision, a step after the publish) may miss
    // the first second, on a loaded machine too; what the freeze held is the rest.
    EXPECT_GE(shortRecorded, 0.9 * shortPublished - 1.0) << shortRecorded << " s of " << shortPublished << " s";

    // The recording by the channel's settings holds what was sent while its disk was frozen, and after.
    EXPECT_EQ(autoPublisher->wait(120000), 0) << readWholeFile(server.file("auto.err"));
    ASSERT_TRUE(server.waitForLog("recording of held/auto stops: ", 60000)) << server.log();
    const double published = testsupport::publishedSeconds(autoProgress);
    double recorded = 0;
    EXPECT_TRUE(eventually(
        [&] {
            recorded = testsupport::probedSeconds(autoFile);
            return recorded >= published - 0.1 * publishedWhileFrozen - 1.0;
        },
        std::chrono::seconds(60)))
        << recorded << " s recorded of " << published << " s published, " << publishedWhileFrozen
        << " s of it while the disk was frozen\n"
        << server.log();
    EXPECT_TRUE(server.waitForLog("recording of held/auto: its disk answers, " + autoFile + " is open", 60000))
        << server.log();

    const std::string log = server.log();
    EXPECT_EQ(occurrences(log, waits), 1u) << log;
    EXPECT_EQ(log.find("dropped"), std::string::npos) << "the stream stays under the writers' bound\n" << log;
    EXPECT_NE(log.find("[WARN] recording of held/manual waits for its disk: " + manualFile), std::string::npos)
        << log;
    manualPublisher.reset();
    EXPECT_TRUE(server.running());
}
