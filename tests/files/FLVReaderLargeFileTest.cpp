// Recordings above 4 GiB: a sparse file of 16 MB video tags whose bodies are holes after their first
// byte, so that it costs almost no disk.
#include "files/FLVReader.h"

#include "media/Tag.h"
#include "netlib/IoBuffer.h"
#include "tests/files/FlvBytes.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr uint32_t kBodySize = 0xFFFFF0;  // just under the 24-bit limit
constexpr int kTagCount = 270;            // about 4.5 GiB
constexpr int kKeyFrameEvery = 10;
constexpr int kFrameMilliseconds = 40;

bool writeAt(int fd, const std::string& bytes, uint64_t offset) {
    return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
}

// Header, tag header and first two body bytes (frame type and codec, AVC packet type) of each tag, its
// trailing size; everything else is a hole.
// Returns the file's length, 0 on failure.
uint64_t writeSparseFlv(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    bool ok = writeAt(fd, flvbytes::fileHeader(), 0);
    uint64_t offset = 13;
    for (int i = 0; ok && i < kTagCount; ++i) {
        const std::string full = flvbytes::tag(9, static_cast<uint32_t>(i * kFrameMilliseconds),
                                               std::string(i % kKeyFrameEvery == 0 ? "\x17\x01" : "\x27\x01", 2));
        // The two-byte tag's header with the large size, its first body bytes, then the trailing size.
        std::string head = full.substr(0, 13);
        head[1] = static_cast<char>(kBodySize >> 16);
        head[2] = static_cast<char>((kBodySize >> 8) & 0xFF);
        head[3] = static_cast<char>(kBodySize & 0xFF);
        const uint32_t trailing = kBodySize + 11;
        const std::string tail = {static_cast<char>(trailing >> 24), static_cast<char>((trailing >> 16) & 0xFF),
                                  static_cast<char>((trailing >> 8) & 0xFF), static_cast<char>(trailing & 0xFF)};
        ok = writeAt(fd, head, offset) && writeAt(fd, tail, offset + 11 + kBodySize);
        offset += 11 + kBodySize + 4;
    }
    ok = ::close(fd) == 0 && ok;
    return ok ? offset : 0;
}

}  // namespace

TEST(FLVReaderLargeFileTest, ScansIndexesAndSeeksPastFourGigabytes) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("large.flv");
    const uint64_t length = writeSparseFlv(path);
    ASSERT_GT(length, 0x1'0000'0000ULL);

    FLVReader reader(path, false, true);
    EXPECT_EQ(reader.getLength(), length);
    const KeyFrameMeta* index = reader.analyzeKeyFrames();
    ASSERT_NE(index, nullptr);
    ASSERT_EQ(index->positions.size(), static_cast<size_t>(kTagCount / kKeyFrameEvery));
    EXPECT_EQ(index->duration, static_cast<uint32_t>((kTagCount - 1) * kFrameMilliseconds));
    const uint64_t tagSize = 11 + kBodySize + 4;
    for (size_t k = 0; k < index->positions.size(); ++k) {
        EXPECT_EQ(index->positions[k], 13 + k * kKeyFrameEvery * tagSize);
    }
    EXPECT_GT(index->positions.back(), 0x1'0000'0000ULL);

    // The last key frame lies beyond 4 GiB.
    const uint32_t keyTime = index->times.back();
    EXPECT_EQ(reader.seek(static_cast<int>(keyTime) + 15), static_cast<int>(keyTime) - 4);
    EXPECT_EQ(reader.getPosition(), index->positions.back() - 4);
    std::unique_ptr<Tag> tag(reader.readTag());
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->getTimestamp(), static_cast<int>(keyTime));
    EXPECT_EQ(tag->getBodySize(), static_cast<int>(kBodySize));
    ASSERT_EQ(tag->getBody()->limit(), static_cast<int>(kBodySize));
    EXPECT_EQ(tag->getBody()->array()[0], 0x17);
    EXPECT_EQ(reader.getPosition(), index->positions.back() + 11 + kBodySize);

    // The saved index keeps the 64-bit positions.
    std::unique_ptr<KeyFrameMeta> saved = LoadKeyFrameMeta(path);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->positions, index->positions);

    uint64_t endOffset = 0;
    EXPECT_EQ(FLVReader::getDuration(path, &endOffset), (kTagCount - 1) * kFrameMilliseconds);
    EXPECT_EQ(endOffset, length);
}
