// The built zelkhub recording 30 channels of 2 Mbit/s on a small ext4 image, loop-mounted on the channels'
// folder, with a recordings' budget of 4 MB: with a key frame every 4 s, a recorder's share of the budget is
// an eighth of its pictures from one key frame to the next, so that its drops leave no key frame in its queue.
// The disk is frozen with fsfreeze, as a hung network disk would be, until the disk threads have found it
// does not answer and every recording drops for the budget, then thawed; three times. Each thaw finds
// recorders' queues in the disk's line that dropped every frame they held: the server lives on, no job of the
// disk threads ends on an error, every recording says it writes again after each thaw, and every file
// decodes, each of its gaps followed by a key frame, since a recording that dropped its key frame takes no
// picture until the next one.
#include "tests/support/Eventually.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/FrozenDisk.h"
#include "tests/support/LogLines.h"
#include "tests/support/RecordedFiles.h"
#include "tests/support/RtmpLoadClients.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::RtmpLoadClients;

constexpr int kChannels = 30;
constexpr int kBudgetMb = 4;
constexpr int kFreezes = 3;
// What a busy machine may take for a step that a quiet one takes in seconds.
constexpr auto kStepLimit = std::chrono::seconds(120);
// The clip's pictures are 40 ms apart; its loop's first comes 72 ms after its last, a key frame.
constexpr int32_t kLongestStepMs = 80;

std::string channelName(int n) { return "ch" + std::to_string(n); }

RtmpTestServer::Options frozenChannelsServer() {
    RtmpTestServer::Options options;
    options.extraStartup = "<recording_hold_memory_mb>" + std::to_string(kBudgetMb) + "</recording_hold_memory_mb>";
    for (int n = 0; n < kChannels; ++n) {
        options.extraChannels += "<live id=\"" + std::to_string(100 + n) + "\" appname=\"frozen\" livename=\"" +
                                 channelName(n) + "\" recordType=\"2\" format=\"flv\" />";
    }
    // The shipped level: a DEBUG line per frame of 30 channels would load the machine more than the server.
    options.debugLog = false;
    return options;
}

// 2 Mbit/s of pictures with a key frame every 4 s.
testsupport::TestMedia twoMegabits() {
    testsupport::TestMedia media;
    media.size = "640x360";
    media.pattern = "testsrc2";
    media.keyFrameSeconds = 4;
    media.videoOptions = {"-preset", "ultrafast", "-b:v", "2M", "-minrate", "2M", "-maxrate", "2M", "-bufsize", "2M"};
    return media;
}

// The part of each recording's lines in the log.
std::string linesOf(const std::string& file) { return "recording " + file + ": "; }

// Whether each recording drops for the budget now: its latest line of a drop is later than its latest line
// that it writes again (a drop begun before the disk froze goes on while it is frozen, without a line).
bool eachDrops(const std::string& log, const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        const size_t dropped = log.rfind(linesOf(file) + "what recordings hold in memory for their disks");
        const size_t written = log.rfind(linesOf(file) + "written again; ");
        if (dropped == std::string::npos || (written != std::string::npos && written > dropped)) return false;
    }
    return true;
}

// Whether each recording has said it writes again since `from` in `log`.
bool eachWritesAgainSince(const std::string& log, size_t from, const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        if (log.find(linesOf(file) + "written again; ", from) == std::string::npos) return false;
    }
    return true;
}

// The times of the recorded pictures that follow a gap (frames dropped) and are not key frames.
std::vector<int32_t> picturesWithoutTheirKeyFrame(const std::string& file) {
    std::vector<int32_t> found;
    int32_t previous = -1;
    for (const FlvTag& tag : readFlvTags(file)) {
        // Video tags of H.264 pictures: the sequence header (AVC packet type 0) is none.
        if (tag.type != 9 || tag.body.size() < 2 || tag.body[1] != 1) continue;
        const bool key = (tag.body[0] >> 4) == 1;
        if (!key && previous >= 0 && tag.timestamp - previous > kLongestStepMs) found.push_back(tag.timestamp);
        previous = tag.timestamp;
    }
    return found;
}

// What the decoders say of the whole file: nothing for a file that decodes. (The null output's complaints of
// two packets of one time are not the decoders'.)
std::string decodeErrors(const std::string& file, const testsupport::TempFolder& folder) {
    testsupport::SpawnedProgram decode({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"},
                                       folder.file("decode.out"), folder.file("decode.err"));
    const int status = decode.wait(600000);
    std::istringstream said(testsupport::readWholeFile(folder.file("decode.err")));
    std::string errors;
    for (std::string line; std::getline(said, line);) {
        if (line.rfind("[null @", 0) != 0) errors += line + "\n";
    }
    return status == 0 ? errors : "ffmpeg ended with " + std::to_string(status) + ": " + errors;
}

}  // namespace

TEST(RecordingHoldBudgetThawsEndToEnd, RecordingsThatDropAllTheyHoldWhileTheirDiskIsFrozenGoOnAtEachThawAndDecode) {
    RtmpTestServer server(frozenChannelsServer());
    std::filesystem::create_directories(server.file("data"));
    // Room for a few minutes of the channels, should a loaded machine stretch the test so.
    testsupport::FrozenDisk disk(server.folder(), server.file("data/frozen"), "4G");
    if (!disk.usable()) GTEST_SKIP() << "no file system to freeze: " << disk.why();
    ASSERT_TRUE(server.started()) << server.log();
    const std::string clip = testsupport::encodedClip(twoMegabits(), "flv");
    ASSERT_FALSE(clip.empty());
    const std::vector<FlvTag> tags = readFlvTags(clip);
    ASSERT_FALSE(tags.empty());

    testsupport::rtmpload::Url url;
    url.host = "127.0.0.1";
    url.port = server.port();
    url.app = "frozen";
    auto publishers =
        std::make_unique<RtmpLoadClients>(url, 10000, [](int, int64_t, const testsupport::rtmpload::FrameStamp*) {});
    for (int n = 0; n < kChannels; ++n) publishers->addPublisher(channelName(n), static_cast<uint32_t>(n), tags);
    std::vector<std::string> files;
    for (int n = 0; n < kChannels; ++n) {
        const std::string channel = "frozen/" + channelName(n);
        ASSERT_TRUE(server.waitForLog("recording of " + channel + " starts: ", 120000)) << server.log();
        files.push_back(testsupport::recordingFileInLog(server.log(), channel));
    }

    // Until the disk threads have said `what` of the frozen disk since `from`, and `recordings` holds of the log.
    const auto until = [&](size_t from, const std::string& what,
                           const std::function<bool(const std::string&)>& recordings) {
        const std::string line = "disk-writers: the file system at " + server.file("data/frozen") + " " + what;
        return eventually(
            [&] {
                const std::string log = server.log();
                return log.find(line, from) != std::string::npos && recordings(log);
            },
            kStepLimit);
    };
    for (int freeze = 0; freeze < kFreezes; ++freeze) {
        SCOPED_TRACE("freeze " + std::to_string(freeze + 1));
        const size_t frozenAt = server.log().size();
        ASSERT_TRUE(disk.freeze());
        ASSERT_TRUE(until(frozenAt, "does not answer", [&](const std::string& log) { return eachDrops(log, files); }))
            << server.log().substr(frozenAt);
        const size_t thawedAt = server.log().size();
        ASSERT_TRUE(disk.thaw());
        ASSERT_TRUE(until(thawedAt, "answers again",
                          [&](const std::string& log) { return eachWritesAgainSince(log, thawedAt, files); }))
            << (server.running() ? "" : "zelkhub has ended\n") << server.log().substr(thawedAt);
    }
    EXPECT_EQ(publishers->failed(), 0) << publishers->firstFailure();
    publishers.reset();
    for (int n = 0; n < kChannels; ++n) {
        ASSERT_TRUE(server.waitForLog("recording of frozen/" + channelName(n) + " stops: ", 120000)) << server.log();
    }
    const std::string log = server.log();
    EXPECT_EQ(log.find("a job ended on an"), std::string::npos) << log;
    testsupport::TempFolder decoding;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        EXPECT_EQ(picturesWithoutTheirKeyFrame(file), std::vector<int32_t>{});
        EXPECT_EQ(decodeErrors(file, decoding), "");
    }
    EXPECT_TRUE(server.running());
}
