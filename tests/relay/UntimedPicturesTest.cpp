// A picture that FFmpeg gives without any time (an FLV tag whose composition offset is beyond 15
// minutes, as a damaged or cut file has) in a pull, a split piece and an item's pieces: it takes the time
// of the picture before it, the pictures after it keep their own, and a picture before any time is
// dropped and counted. The sanitizers stop the test at an overflow of the times.
#include "tests/relay/MediaTestTools.h"
#include "tests/relay/RelayJobTools.h"

#include "common/IniFile.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using relaytest::RunningTask;

constexpr uint8_t kVideoTag = 9;
constexpr uint8_t kAvcPicture = 1;  // AVC packet type: a NAL unit, not the sequence header

// The FLV clip at `source` written to `path` with the composition offset of its `nth` picture (from 1)
// set beyond FFmpeg's 15-minute limit, and with `cut` ending right after that picture, as a file cut
// off; the times (ms) of its pictures as the file gives them.
std::vector<int64_t> withUntimedPicture(const std::string& source, int nth, const std::string& path,
                                        bool cut = false) {
    std::string bytes = testsupport::readWholeFile(source);
    std::vector<int64_t> times;
    size_t at = 9 + 4;  // the file header, then the first "previous tag size"
    while (at + 11 <= bytes.size()) {
        const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
        const size_t size = static_cast<size_t>(byte(1)) << 16 | byte(2) << 8 | byte(3);
        if (byte(0) == kVideoTag && size >= 5 && byte(12) == kAvcPicture) {
            times.push_back(static_cast<int64_t>(byte(7)) << 24 | byte(4) << 16 | byte(5) << 8 | byte(6));
            if (static_cast<int>(times.size()) == nth) {
                // 0x7FFFFF ms: 2.3 hours, a positive offset FFmpeg takes for impossible.
                bytes[at + 13] = '\x7F';
                bytes[at + 14] = '\xFF';
                bytes[at + 15] = '\xFF';
                if (cut) {
                    bytes.resize(at + 11 + size + 4);
                    break;
                }
            }
        }
        at += 11 + size + 4;
    }
    testsupport::writeWholeFile(path, bytes);
    return times;
}

// What the job should give the pictures from the `first`th on (from 0): the file's times, the untimed
// one (`untimed`, from 0) with the time of the one before, all from the first one's.
std::vector<int64_t> expectedTimes(std::vector<int64_t> times, size_t untimed, size_t first) {
    times[untimed] = times[untimed - 1];
    std::vector<int64_t> relative;
    for (size_t i = first; i < times.size(); ++i) relative.push_back(times[i] - times[first]);
    return relative;
}

std::vector<int64_t> fromFirst(const std::vector<int64_t>& times) {
    std::vector<int64_t> relative;
    for (int64_t time : times) relative.push_back(time - times.front());
    return relative;
}

// The presentation times (ms) of the pictures of a written piece, and the number of its pictures.
std::vector<int64_t> pictureTimes(const std::string& path) {
    const testsupport::ProbedFile probed = testsupport::probeFile(path);
    std::vector<int64_t> times;
    for (const testsupport::ProbedPacket& packet : probed.packetsOf("video")) times.push_back(probed.ms(packet, packet.pts));
    return times;
}

// The untimed picture of a piece may take one millisecond more than the one before: a piece's decoding
// times rise, and a picture is never presented before it is decoded.
void expectTimes(std::vector<int64_t> got, const std::vector<int64_t>& expected, size_t untimed) {
    ASSERT_EQ(got.size(), expected.size());
    if (untimed < got.size() && got[untimed] == expected[untimed] + 1) --got[untimed];
    EXPECT_EQ(got, expected);
}

class UntimedPicture : public testing::Test {
protected:
    static constexpr int kUntimed = 30;  // the picture without times, from 1: in the second second

    void SetUp() override {
        source_ = folder_.file("cam.flv");
        times_ = withUntimedPicture(relaytest::clip(3, "flv"), kUntimed, source_);
        ASSERT_EQ(times_.size(), 75u);
    }

    testsupport::TempFolder folder_;
    std::string source_;
    std::vector<int64_t> times_;
};

TEST_F(UntimedPicture, APullSendsItAtThePreviousPicturesTimeAndTheNextOnesAtTheirOwn) {
    RunningTask task(TransferTaskType::PullStream, R"({"url":")" + source_ + "\"}");
    relaytest::RecordReceiver receiver(task.peer());
    receiver.receive(60000);
    std::vector<int64_t> sent;
    for (const MediaFrameRecord& record : receiver.records()) {
        if (record.type == kMediaFrameVideo && record.body.size() > 1 && record.body[1] == kAvcPicture) {
            sent.push_back(record.timestamp);
        }
    }
    EXPECT_EQ(fromFirst(sent), expectedTimes(times_, kUntimed - 1, 0));
}

// The piece of a file cut off right after the picture: its listed duration runs to the picture before.
TEST_F(UntimedPicture, ASplitPieceKeepsItBetweenItsNeighboursAndListsItsDurationToThePictureBefore) {
    const std::string cut = folder_.file("cut.flv");
    (void)withUntimedPicture(relaytest::clip(3, "flv"), kUntimed, cut, true);
    RunningTask task(TransferTaskType::StartSplit,
                     R"({"url":")" + cut + R"(","subDir":".vsplit","format":"flv","index":1,"async":false})");
    ASSERT_EQ(task.waitForEnd(), "finish");
    const std::string split = cut + ".vsplit/";
    std::vector<int64_t> expected = expectedTimes(times_, kUntimed - 1, 0);
    expected.resize(kUntimed);
    expectTimes(fromFirst(pictureTimes(split + "1.ada")), expected, kUntimed - 1);
    IniFile list;
    ASSERT_EQ(list.load(split + "cut.flv.ini"), 0);
    std::string value;
    std::string comment;
    ASSERT_EQ(list.getValue("Files", "1", value, comment), 0);
    EXPECT_NEAR(std::atoll(comment.c_str() + 1), times_[kUntimed - 2], 100) << comment;
}

TEST_F(UntimedPicture, AnItemsPiecesKeepItBetweenItsNeighbours) {
    RunningTask task(TransferTaskType::SplitPlayItemLive,
                     R"({"items":[{"url":")" + source_ + R"("}],"subDir":".split","format":"flv","cliplength":1})");
    ASSERT_EQ(task.waitForEnd(), "finish");
    // Cut at the key frames of each second: the untimed picture is the fifth of the second piece.
    const std::string split = source_ + ".split/";
    const std::vector<int64_t> second = pictureTimes(split + "2.flv");
    ASSERT_EQ(second.size(), 25u);
    std::vector<int64_t> expected = expectedTimes(times_, kUntimed - 1, 25);
    expected.resize(25);
    expectTimes(fromFirst(second), expected, kUntimed - 1 - 25);
    EXPECT_EQ(pictureTimes(split + "1.flv").size() + pictureTimes(split + "3.flv").size(), 50u);
}

// Nothing before it gives the picture a time: it is dropped, and the job's line counts it.
TEST_F(UntimedPicture, AFirstPictureWithoutATimeIsDroppedAndCounted) {
    testsupport::LogCapture log;
    const std::string first = folder_.file("first.flv");
    const std::vector<int64_t> times = withUntimedPicture(relaytest::clip(3, "flv"), 1, first);
    const std::string out = folder_.file("out.flv");
    RunningTask task(TransferTaskType::Transfer, R"({"url":")" + first + R"(","outFile":")" + out + "\"}");
    ASSERT_EQ(task.waitForEnd(), "finish");
    // The pictures wait for the next key frame, at the second second.
    const std::vector<int64_t> written = pictureTimes(out);
    ASSERT_EQ(written.size(), 50u);
    EXPECT_EQ(fromFirst(written), fromFirst(std::vector<int64_t>(times.begin() + 25, times.end())));
    EXPECT_TRUE(log.contains("transfer job of " + first +
                             ": packets without a time before any of their stream's were dropped: 1"))
        << log.text();
}

}  // namespace
