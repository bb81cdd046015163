// The built zelkhub with recordings whose next file (a split by size, a rollover by time) waits for its
// record while the record index's lock file is held by another program (flock) or its disk is frozen
// (fsfreeze), when the publishers leave and the server is stopped (SIGTERM) before the index answers: each
// next file is removed, none is left empty or unlisted; each recording's file is written, and the next
// start lists it, finished, and says when its media ends.
#include "tests/support/Eventually.h"
#include "tests/support/FrozenDisk.h"
#include "tests/support/HeldLockFile.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/RecordedFiles.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

struct Channel {
    const char* name;
    const char* settings;
};
// FLV by size and by time; an MP4's target does not grow while it records (its segments do), so it is
// cut by time.
const Channel kChannels[] = {
    {"flvsplit", R"(format="flv" flvKeyframe="0" splitFileSize="1")"},
    {"flvroll", R"(format="flv" flvKeyframe="0" intervalTime="1")"},
    {"mp4roll", R"(format="mp4" intervalTime="1")"},
};

std::string channelsXml() {
    std::string xml;
    int id = 61;
    for (const Channel& channel : kChannels) {
        xml += R"(<live id=")" + std::to_string(id++) + R"(" appname="edge" livename=")" + channel.name +
               R"(" recordType="2" )" + channel.settings + " />";
    }
    return xml;
}

// The file name without its folder and extension: what the names of a recording's side files (MP4
// segments, notes) begin with.
std::string stemOf(const std::string& path) { return std::filesystem::path(path).stem().string(); }

// The files in the folder of `first` that belong to another recording than `first`'s.
std::vector<std::string> othersBeside(const std::string& first) {
    std::vector<std::string> others;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(first).parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(stemOf(first) + ".", 0) != 0) others.push_back(entry.path().string());
    }
    return others;
}

std::map<std::string, std::string> recordOf(RtmpTestServer& server, const std::string& file) {
    for (const auto& record : testsupport::indexRecords(server.file("recordIndex"))) {
        if (record.at("file") == file) return record;
    }
    return {};
}

// The seconds of media that the recovery's line says a file holds ("… after its record's start").
double secondsInRecoveryLine(const std::string& log, const std::string& file) {
    const std::string finished = "is finished: " + file + "; its media ends at ";
    const size_t at = log.find(finished);
    if (at == std::string::npos) return -1;
    const size_t open = log.find('(', at + finished.size());
    return open == std::string::npos ? -1 : std::atof(log.c_str() + open + 1);
}

// What holds the record index up: its lock file held by flock, or its own file system frozen.
class IndexHold {
public:
    IndexHold(RtmpTestServer& server, bool frozen) : server_(server) {
        if (frozen) disk_ = std::make_unique<testsupport::FrozenDisk>(server.folder(), server.file("recordIndex"));
    }
    // Before anything records: "" when the test can go on, else why not.
    std::string prepare() { return disk_ && !disk_->usable() ? "no file system to freeze: " + disk_->why() : ""; }
    bool hold() {
        if (disk_) return disk_->freeze();
        lock_ = std::make_unique<testsupport::HeldLockFile>(server_.file("recordIndex/recordIndex_lock"),
                                                            server_.file("flock"));
        return lock_->waitHeld().empty();
    }
    bool release() { return disk_ ? disk_->thaw() : lock_->release(); }

private:
    RtmpTestServer& server_;
    std::unique_ptr<testsupport::FrozenDisk> disk_;
    std::unique_ptr<testsupport::HeldLockFile> lock_;
};

class SplitMeetsStopEndToEnd : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(SplitMeetsStopEndToEnd, TheNextFilesOfSplitsAwaitingTheIndexAreRemovedAndTheRecordingsListedByTheNextStart) {
    RtmpTestServer::Options options;
    options.extraChannels = channelsXml();
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    IndexHold index(server, GetParam());
    const std::string why = index.prepare();
    if (!why.empty()) GTEST_SKIP() << why;

    std::vector<std::unique_ptr<SpawnedProgram>> publishers;
    for (const Channel& channel : kChannels) {
        testsupport::TestMedia media;
        media.seconds = 240;  // past the rollover at a minute, on a loaded machine too
        const std::string name = channel.name;
        publishers.push_back(std::make_unique<SpawnedProgram>(
            testsupport::publishCommand(media, server.url("edge/" + name)), server.file(name + ".out"),
            server.file(name + ".err")));
    }
    // Each recording's first file is listed before the index is held up.
    std::map<std::string, std::string> firstFiles;
    for (const Channel& channel : kChannels) {
        const std::string key = std::string("edge/") + channel.name;
        ASSERT_TRUE(server.waitForLog("recording of " + key + " starts: ", 60000)) << server.log();
        firstFiles[channel.name] = testsupport::recordingFileInLog(server.log(), key);
        ASSERT_TRUE(eventually([&] { return !recordOf(server, firstFiles[channel.name]).empty(); },
                               std::chrono::seconds(60)))
            << server.log();
    }
    ASSERT_TRUE(index.hold());

    // Each split begins its next file, whose record waits.
    for (const Channel& channel : kChannels) {
        EXPECT_TRUE(eventually([&] { return !othersBeside(firstFiles[channel.name]).empty(); },
                               std::chrono::seconds(150)))
            << channel.name << "\n" << server.log();
    }
    // The publishers leave, then the server is stopped, before the index answers.
    for (auto& publisher : publishers) publisher->signal(SIGKILL);
    publishers.clear();
    server.signal(SIGTERM);
    ASSERT_TRUE(server.waitForLog("stopping: done, the server exits", 60000)) << server.log();
    const std::string stopLog = server.log();
    for (const Channel& channel : kChannels) {
        const std::string& first = firstFiles[channel.name];
        EXPECT_NE(stopLog.find(std::string("recording of edge/") + channel.name +
                               ": the record index has not opened the record of its next file"),
                  std::string::npos)
            << stopLog;
        EXPECT_TRUE(eventually([&] { return othersBeside(first).empty(); }, std::chrono::seconds(30)))
            << channel.name << ": " << othersBeside(first).front();
    }

    ASSERT_TRUE(index.release());
    EXPECT_EQ(server.wait(60000), 0) << server.log();
    server.restart();
    ASSERT_TRUE(server.started()) << server.log();
    for (const Channel& channel : kChannels) {
        const std::string& first = firstFiles[channel.name];
        SCOPED_TRACE(first);
        EXPECT_TRUE(eventually([&] { return recordOf(server, first)["status"] == "1"; }, std::chrono::seconds(90)))
            << readWholeFile(server.file("recordIndex/recordIndex.xml")) << "\n" << server.log();
        const double recorded = testsupport::probedSeconds(first);
        EXPECT_GE(recorded, 5.0);
        // The line says when the file's media ends, as the file holds it.
        ASSERT_TRUE(server.waitForLog("record index: the unfinished recording of edge/" + std::string(channel.name) +
                                          " is finished: " + first + "; its media ends at ",
                                      60000))
            << server.log();
        EXPECT_NEAR(secondsInRecoveryLine(server.log(), first), recorded, 1.5) << server.log();
        EXPECT_TRUE(othersBeside(first).empty());
    }
    // Every recording on the disk is listed (with its side files: the key-frame index of a finished FLV),
    // none is left with a note, and every record lists a file that is there and not empty.
    const auto records = testsupport::indexRecords(server.file("recordIndex"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server.file("data/edge"))) {
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path().string();
        bool listed = false;
        for (const auto& record : records) {
            listed = listed || (path.rfind(record.at("file"), 0) == 0 && entry.path().extension() != ".recordnote");
        }
        EXPECT_TRUE(listed) << path << " is not listed\n" << readWholeFile(server.file("recordIndex/recordIndex.xml"));
    }
    for (const auto& record : records) {
        std::error_code error;
        EXPECT_GT(std::filesystem::file_size(record.at("file"), error), 0u) << record.at("file");
    }
}

INSTANTIATE_TEST_SUITE_P(IndexHeldBy, SplitMeetsStopEndToEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("ItsFrozenDisk") : std::string("AnotherProgramsLock");
                         });
