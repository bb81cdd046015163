// The MP4 check and repair on files that ffmpeg writes: the printed verdicts, the rewritten file and
// what is left on disk when a repair cannot go through.
#include "admin/AdminHandler.h"
#include "admin/Mp4CheckResult.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

using testsupport::Mp4Fixture;
using testsupport::ProbedPacket;

namespace {

// Collects the bare names of the folder's direct entries. A set lets a test compare the whole
// folder at once, in any order, and show that a repair left no backup or temporary file behind.
std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// The check's code and what it printed.
std::pair<int, std::string> check(const std::string& path) {
    // Stdout is captured because the check prints its verdict as JSON as well as returning the
    // code. A fresh AdminHandler is used for each call.
    testing::internal::CaptureStdout();
    int code = AdminHandler().CheckMp4File(path);
    return {code, testing::internal::GetCapturedStdout()};
}

// Hands back the printed progress through `printed` even when the repair fails, so callers can
// look for the failure message. Each call overwrites `printed`, so a reused string holds only the
// latest call's output.
bool repair(const std::string& path, std::string& printed) {
    testing::internal::CaptureStdout();
    bool repaired = AdminHandler().RepairMp4File(path);
    printed = testing::internal::GetCapturedStdout();
    return repaired;
}

// The size is asserted first so the loop never indexes past the shorter vector. Each expectation
// streams the index `i` so a failure names the packet that differs.
void expectSamePackets(const std::vector<ProbedPacket>& actual, const std::vector<ProbedPacket>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].stream, expected[i].stream) << i;
        EXPECT_EQ(actual[i].pts, expected[i].pts) << i;
        EXPECT_EQ(actual[i].dts, expected[i].dts) << i;
        EXPECT_EQ(actual[i].size, expected[i].size) << i;
        EXPECT_EQ(actual[i].key, expected[i].key) << i;
        EXPECT_EQ(actual[i].hash, expected[i].hash) << i;
    }
}

class AdminMp4 : public ::testing::Test {
protected:
    // A failed build is recorded with EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT
    // macros cannot be used in a function that returns a value. The path is returned either way.
    std::string make(Mp4Fixture fixture, const std::string& name) {
        std::string path = folder_.file(name);
        EXPECT_TRUE(testsupport::makeMp4(fixture, path));
        return path;
    }
    const std::string& folder() const { return folder_.path(); }

private:
    testsupport::TempFolder folder_;
};

}  // namespace

TEST(Mp4CheckResult, JsonHasTheCodeAndTheMessage) {
    // The JSON always ends in a newline, and the message key is present even when the message is
    // empty.
    EXPECT_EQ((Mp4CheckResult{2, "Need sort atom"}.toJson()), "{\"code\":2,\"message\":\"Need sort atom\"}\n");
    EXPECT_EQ((Mp4CheckResult{0, ""}.toJson()), "{\"code\":0,\"message\":\"\"}\n");
}

TEST_F(AdminMp4, CheckTellsWhatAFileNeeds) {
    // Codes seen here: 0 needs nothing, 1 cannot be read, 2 needs the movie box moved, 3 is not
    // H.264, and 4 is both of 2 and 3.
    EXPECT_EQ(check(make(Mp4Fixture::DefaultLayout, "default.mp4")),
              std::make_pair(2, std::string("{\"code\":2,\"message\":\"Need sort atom\"}\n")));
    EXPECT_EQ(check(make(Mp4Fixture::FastStart, "fast.mp4")),
              std::make_pair(0, std::string("{\"code\":0,\"message\":\"\"}\n")));
    EXPECT_EQ(check(make(Mp4Fixture::AudioOnly, "audio.mp4")).first, 2);  // counts as H.264
    EXPECT_EQ(check(folder() + "missing.mp4"),
              std::make_pair(1, std::string("{\"code\":1,\"message\":\"fail to open file\"}\n")));

    // The MPEG-4 file shows that repair fixes only the layout. Code 4 drops to 3 and the codec
    // complaint stays.
    std::string visual = make(Mp4Fixture::Mpeg4Video, "visual.mp4");
    EXPECT_EQ(check(visual).second, "{\"code\":4,\"message\":\"Need sort atom and is not H264 codec\"}\n");
    std::string printed;
    ASSERT_TRUE(repair(visual, printed)) << printed;
    EXPECT_EQ(check(visual).second, "{\"code\":3,\"message\":\"Is not H264 codec\"}\n");

    // A file cut short has lost its movie box: it cannot be streamed, whatever its last box is.
    std::string cut = make(Mp4Fixture::DefaultLayout, "cut.mp4");
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 100);
    // A cut file gets the same code as a missing one.
    EXPECT_EQ(check(cut).first, 1);
}

TEST_F(AdminMp4, RepairPutsTheMovieBoxFirstAndKeepsThePackets) {
    std::string path = make(Mp4Fixture::DefaultLayout, "movie.mp4");
    // The packets are probed before the repair so the rewritten file can be checked to keep every
    // packet's stream, timestamps, size, key flag and hash.
    std::vector<ProbedPacket> before = testsupport::probeFile(path).packets;
    std::string printed;
    ASSERT_TRUE(repair(path, printed)) << printed;
    // Progress lines end with "\r\n". The new file is written in the same folder under a name
    // starting "movie_".
    EXPECT_NE(printed.find("Reading mp4 file ...\r\ngenerating new mp4 file " + folder() + "movie_"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("finish generating new mp4 file "), std::string::npos);
    EXPECT_EQ(testsupport::boxOrder(path), "ftyp free moov mdat");
    EXPECT_EQ(filesIn(folder()), std::set<std::string>({"movie.mp4"}));  // no backup, no new file left
    EXPECT_EQ(check(path).first, 0);
    expectSamePackets(testsupport::probeFile(path).packets, before);
}

TEST_F(AdminMp4, RepairLeavesEverythingAsItWasWhenItCannotGoThrough) {
    // An existing backup is never replaced.
    std::string path = make(Mp4Fixture::DefaultLayout, "movie.mp4");
    testsupport::writeWholeFile(path + ".bak", "an older backup");
    std::string original = testsupport::readWholeFile(path);
    std::string printed;
    EXPECT_FALSE(repair(path, printed));
    // The existing .bak blocks the rename, so the repair stops there with the full path in its
    // message. Both files are then compared byte for byte.
    EXPECT_NE(printed.find("Can't rename the file " + path + "\r\n"), std::string::npos) << printed;
    EXPECT_EQ(testsupport::readWholeFile(path), original);
    EXPECT_EQ(testsupport::readWholeFile(path + ".bak"), "an older backup");
    EXPECT_EQ(filesIn(folder()), std::set<std::string>({"movie.mp4", "movie.mp4.bak"}));

    // A truncated file: its movie box is gone, nothing is written or renamed.
    std::string cut = make(Mp4Fixture::DefaultLayout, "cut.mp4");
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 100);
    std::string truncated = testsupport::readWholeFile(cut);
    EXPECT_FALSE(repair(cut, printed));
    EXPECT_NE(printed.find("is not a complete mp4 file"), std::string::npos) << printed;
    EXPECT_EQ(testsupport::readWholeFile(cut), truncated);

    // A missing file.
    EXPECT_FALSE(repair(folder() + "missing.mp4", printed));
    // A missing file fails at the same rename step. The folder listing then shows that no file was
    // created for it.
    EXPECT_NE(printed.find("Can't rename the file " + folder() + "missing.mp4"), std::string::npos) << printed;
    EXPECT_EQ(filesIn(folder()), std::set<std::string>({"movie.mp4", "movie.mp4.bak", "cut.mp4"}));
}
