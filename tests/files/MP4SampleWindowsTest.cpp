// The per-track sample windows of the MP4 reader: every sample's bytes are the file's, and runs of
// samples cost one read of the file.
#include "Mp4TagList.h"
#include "common/File64.h"
#include "files/MP4SampleWindows.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mp4test;

namespace {

constexpr uint64_t kFileBytes = 100000;

std::string patternedBytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

struct SampleRead {
    const char* what;
    bool video;
    uint64_t offset;
    uint32_t size;
    uint64_t readsAfter;  // the reads of the file so far, this one's included
};

// A file interleaved sample by sample (8000-byte frames, 400-byte audio), then a seek back, large
// samples of either track and the file's last sample.
const std::vector<SampleRead> kReads = {
    {"first frame fills the video window", true, 0, 8000, 1},
    {"audio between frames", false, 8000, 400, 1},
    {"next frame", true, 8400, 8000, 1},
    {"audio", false, 16400, 400, 1},
    {"frame ending inside the window", true, 16800, 8000, 1},
    {"audio", false, 24800, 400, 1},
    {"frame crossing the window's end", true, 25200, 8000, 2},
    {"audio from the refilled video window", false, 33200, 400, 2},
    {"frame larger than the video window", true, 33600, 40000, 3},
    {"audio past both windows fills the audio window", false, 73600, 400, 4},
    {"frame from the audio window", true, 74000, 8000, 4},
    {"frame ending exactly at the audio window's end", true, 82000, 7984, 4},
    {"a seek back to a frame the video window holds", true, 25200, 8000, 4},
    {"audio larger than the audio window", false, 40000, 20000, 5},
    {"the last sample, its window cut at the end of the file", false, kFileBytes - 400, 400, 6},
};

}  // namespace

TEST(MP4SampleWindows, SamplesAreTheFilesBytesAndRunsCostOneRead) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("samples.bin");
    const std::string content = patternedBytes(kFileBytes);
    testsupport::writeWholeFile(path, content);
    File64 file;
    ASSERT_TRUE(file.open(path.c_str(), true, false));
    MP4SampleWindows windows;
    for (const SampleRead& step : kReads) {
        std::vector<uint8_t> sample(step.size);
        ASSERT_TRUE(windows.read(file, kFileBytes, step.video, step.offset, step.size, sample.data())) << step.what;
        EXPECT_EQ(std::string(sample.begin(), sample.end()), content.substr(step.offset, step.size)) << step.what;
        EXPECT_EQ(windows.fileReads(), step.readsAfter) << step.what;
    }
}

TEST(MP4SampleWindows, ASamplePastTheEndOfTheFileIsNotRead) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("short.bin");
    testsupport::writeWholeFile(path, patternedBytes(1000));
    File64 file;
    ASSERT_TRUE(file.open(path.c_str(), true, false));
    MP4SampleWindows windows;
    std::vector<uint8_t> sample(600);
    EXPECT_FALSE(windows.read(file, 1000, true, 500, 600, sample.data())) << "past the length it was opened with";
    EXPECT_EQ(windows.fileReads(), 0u);
    // The file was cut after the length was taken: the window gets fewer bytes than the sample has.
    EXPECT_FALSE(windows.read(file, 2000, true, 500, 600, sample.data()));
    sample.resize(20000);
    EXPECT_FALSE(windows.read(file, 200000, false, 900, 20000, sample.data())) << "read straight, cut short";
    ASSERT_TRUE(windows.read(file, 2000, false, 100, 400, sample.data()));
    EXPECT_EQ(std::string(sample.begin(), sample.begin() + 400), patternedBytes(1000).substr(100, 400));
}

// An interleaved file with frames larger and smaller than the video window, read by a player's reader:
// every sample, the last one included, is what ffprobe reads.
TEST(MP4SampleWindows, APlayersReaderReadsEverySampleOfAFileWithLargeFrames) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("large.mp4");
    std::string output;
    ASSERT_EQ(testsupport::runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                       "-i", "testsrc2=size=640x360:rate=25:duration=2", "-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=44100:duration=2", "-c:v", "libx264", "-preset",
                                       "ultrafast", "-crf", "4", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                       "-b:a", "64k", path},
                                      output),
              0);
    testsupport::ProbedFile probed = testsupport::probeFile(path);
    size_t large = 0;
    for (const testsupport::ProbedPacket& packet : probed.packetsOf("video")) {
        large += packet.size > static_cast<int>(MP4SampleWindows::kVideoBytes);
    }
    ASSERT_GT(large, 0u);
    ASSERT_LT(large, probed.packetsOf("video").size());

    std::unique_ptr<MP4Reader> reader = MP4Reader::openForPlay(path);
    std::vector<ReadTag> tags = readTags(*reader);
    ASSERT_GT(tags.size(), 3u);
    tags.erase(tags.begin(), tags.begin() + 3);  // onMetaData and the two sequence headers
    expectTagsMatchPackets(tags, probed, "video");
    expectTagsMatchPackets(tags, probed, "audio");
}
