// The built zelkhub with its record index on a file system frozen with fsfreeze (a disk that does not
// answer) while recordings on a healthy disk start, then stopped with SIGTERM: the recordings say that they
// wait for the record index, not for their disk; what they queued while their records were not open is
// written at the stop, with a note beside each file naming its record; and after the thaw the next start
// lists each file that exists, finished, and none that does not. With the lock file held by another
// program instead, the stop's line names that program, however long the recordings waited before it.
#include "tests/support/AdminPortClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/FrozenDisk.h"
#include "tests/support/HeldLockFile.h"
#include "tests/support/LogLines.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RecordedFiles.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::occurrences;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

const char kChannels[] =
    R"(<live id="41" appname="idx" livename="a" recordType="0" format="flv" flvKeyframe="0" />)"
    R"(<live id="42" appname="idx" livename="b" recordType="0" format="flv" flvKeyframe="0" />)";

std::unique_ptr<SpawnedProgram> publish(RtmpTestServer& server, const std::string& channel,
                                        const std::string& progressFile) {
    testsupport::TestMedia media;
    media.seconds = 60;
    const std::string tag = channel.substr(channel.find('/') + 1);
    return std::make_unique<SpawnedProgram>(testsupport::publishCommand(media, server.url(channel), progressFile),
                                            server.file(tag + ".out"), server.file(tag + ".err"));
}

std::map<std::string, std::string> recordOf(const std::vector<std::map<std::string, std::string>>& records,
                                            const std::string& file) {
    for (const auto& record : records) {
        if (record.at("file") == file) return record;
    }
    return {};
}

}  // namespace

TEST(RecordIndexStopEndToEnd, RecordingsWaitingForAFrozenIndexKeepTheirMediaAcrossAStopAndAreListedAfter) {
    RtmpTestServer::Options options;
    options.extraChannels = kChannels;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    testsupport::FrozenDisk disk(server.folder(), server.file("recordIndex"));
    if (!disk.usable()) GTEST_SKIP() << "no file system to freeze: " << disk.why();
    ASSERT_TRUE(disk.freeze());
    const auto frozenAt = std::chrono::steady_clock::now();

    const std::vector<std::string> channels = {"idx/a", "idx/b"};
    std::vector<std::unique_ptr<SpawnedProgram>> publishers;
    for (const std::string& channel : channels) {
        const std::string tag = channel.substr(channel.find('/') + 1);
        publishers.push_back(publish(server, channel, server.file(tag + ".progress")));
    }
    std::vector<std::string> files;
    for (const std::string& channel : channels) {
        ASSERT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes " + channel, 60000)) << server.log();
        // Asked by the operator: a start reads nothing of the index first.
        const std::string name = channel.substr(channel.find('/') + 1);
        const std::optional<std::string> asked = testsupport::adminRequest(
            server.adminPort(), "StartRecord", R"({"appName":"idx","name":")" + name + R"(","recordFile":"asked"})");
        ASSERT_TRUE(asked.has_value());
        ASSERT_TRUE(server.waitForLog("recording of " + channel + " starts: ", 60000)) << server.log();
        files.push_back(testsupport::recordingFileInLog(server.log(), channel));
        EXPECT_TRUE(server.waitForLog("[WARN] recording of " + channel + " waits for the record index", 60000))
            << server.log();
    }
    for (const std::string& channel : channels) {
        const std::string progress = server.file(channel.substr(channel.find('/') + 1) + ".progress");
        ASSERT_TRUE(eventually([&] { return testsupport::publishedSeconds(progress) >= 4; }, std::chrono::seconds(120)))
            << server.log();
    }
    for (const std::string& file : files) EXPECT_FALSE(std::filesystem::exists(file)) << "it waits for its record";

    server.signal(SIGTERM);
    // The process itself ends only once the frozen file system lets its thread go (see the README).
    ASSERT_TRUE(server.waitForLog("stopping: done, the server exits", 30000)) << server.log();
    publishers.clear();
    const std::string stopLog = server.log();
    EXPECT_NE(stopLog.find("edits of the record index wait for its lock file"), std::string::npos) << stopLog;
    // Every queued edit waits behind the one whose turn it is: one line a minute for that holder, not one
    // for each waiter.
    const auto frozenMinutes =
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - frozenAt).count();
    EXPECT_LE(occurrences(stopLog, "[ERROR] record index: waiting "), static_cast<size_t>(frozenMinutes) + 1)
        << stopLog;
    EXPECT_NE(stopLog.find("stopping: 2 recordings are written without their records"), std::string::npos)
        << stopLog;
    EXPECT_EQ(stopLog.find("are not written within the stop's time limit"), std::string::npos) << stopLog;
    for (const std::string& file : files) {
        EXPECT_TRUE(std::filesystem::exists(file + ".recordnote")) << file;
        EXPECT_GE(testsupport::probedSeconds(file), 2.0) << file << "\n" << stopLog;
    }

    ASSERT_TRUE(disk.thaw());
    EXPECT_EQ(server.wait(30000), 0) << server.log();
    server.restart();
    ASSERT_TRUE(server.started()) << server.log();
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_TRUE(server.waitForLog("record index: the record of " + channels[i] + " for " + files[i], 60000))
            << server.log();
        EXPECT_TRUE(eventually(
            [&] {
                return recordOf(testsupport::indexRecords(server.file("recordIndex")), files[i])["status"] == "1";
            },
            std::chrono::seconds(60)))
            << readWholeFile(server.file("recordIndex/recordIndex.xml")) << "\n" << server.log();
        EXPECT_FALSE(std::filesystem::exists(files[i] + ".recordnote"));
        EXPECT_GE(testsupport::probedSeconds(files[i]), 2.0) << files[i];
    }
    // Every file the index lists exists.
    for (const auto& record : testsupport::indexRecords(server.file("recordIndex"))) {
        EXPECT_TRUE(std::filesystem::exists(record.at("file"))) << record.at("file");
    }
    EXPECT_EQ(server.log().find("Open flv file for reading error"), std::string::npos) << server.log();
}

// The index's lock held by another program (flock standing in for the recording manager) while recordings
// wait for their records: the stop waits for them to the end of its time, and its last line still names the
// holder; the disk answers, so nothing says it does not.
TEST(RecordIndexStopEndToEnd, TheStopNamesTheProgramThatHoldsTheIndexLockAfterWaitingForRecordings) {
    RtmpTestServer::Options options;
    options.extraChannels = kChannels;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string lockFile = server.file("recordIndex/recordIndex_lock");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(lockFile); })) << lockFile;
    testsupport::HeldLockFile holder(lockFile, server.file("flock"));
    ASSERT_EQ(holder.waitHeld(), "");

    const std::vector<std::string> channels = {"idx/a", "idx/b"};
    std::vector<std::unique_ptr<SpawnedProgram>> publishers;
    for (const std::string& channel : channels) {
        const std::string tag = channel.substr(channel.find('/') + 1);
        publishers.push_back(publish(server, channel, server.file(tag + ".progress")));
    }
    for (const std::string& channel : channels) {
        ASSERT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes " + channel, 60000)) << server.log();
        const std::string name = channel.substr(channel.find('/') + 1);
        const std::optional<std::string> asked = testsupport::adminRequest(
            server.adminPort(), "StartRecord", R"({"appName":"idx","name":")" + name + R"(","recordFile":"held"})");
        ASSERT_TRUE(asked.has_value());
        ASSERT_TRUE(server.waitForLog("[WARN] recording of " + channel + " waits for the record index", 60000))
            << server.log();
    }

    server.signal(SIGTERM);
    ASSERT_TRUE(server.waitForLog("stopping: done, the server exits", 30000)) << server.log();
    publishers.clear();
    const std::string stopLog = server.log();
    const size_t said = stopLog.find("edits of the record index wait for its lock file ");
    ASSERT_NE(said, std::string::npos) << stopLog;
    const std::string line = stopLog.substr(said, stopLog.find('\n', said) - said);
    const std::string named = "recordIndex_lock, held by process " + std::to_string(holder.pid()) + " (flock);";
    EXPECT_NE(line.find(named + " they are not made"), std::string::npos) << line;
    EXPECT_EQ(stopLog.find("whose disk does not answer"), std::string::npos) << stopLog;
    EXPECT_EQ(server.wait(30000), 0) << server.log();
}
