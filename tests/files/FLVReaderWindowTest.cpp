// The FLV reader's small read-ahead window: bodies larger than it, and bodies that cross its end, come
// back whole, also after seeks into the middle of the file; the readers of one unchanged file share one
// key-frame index, and a rewritten file gets its own.
#include "files/FLVReader.h"
#include "media/Tag.h"
#include "tests/files/FlvBytes.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Expected {
    int type;
    int timestamp;
    std::string body;
};

class FLVReaderWindowTest : public ::testing::Test {
protected:
    // Tags whose bodies are tiny, near the window's size, several times it, and of sizes that make
    // later tags cross the window's end at different places; a key frame every 1000 ms.
    void write(const std::string& name) {
        const size_t window = FLVReader::kReadAheadSize;
        const std::vector<size_t> sizes = {3, window - 20, window, window + 1, 3 * window + 7, 11, 5000, 1};
        std::string file = flvbytes::fileHeader();
        expected.clear();
        for (int i = 0; i < 40; ++i) {
            const int t = i * 250;
            const bool key = t % 1000 == 0;
            std::string payload(sizes[static_cast<size_t>(i) % sizes.size()], static_cast<char>('A' + i % 26));
            std::string body = flvbytes::avcBody(key, 1, payload);
            file += flvbytes::tag(9, static_cast<uint32_t>(t), body);
            expected.push_back({9, t, body});
            std::string audio = flvbytes::aacBody(1, std::string(static_cast<size_t>(i % 7), 'a'));
            file += flvbytes::tag(8, static_cast<uint32_t>(t + 10), audio);
            expected.push_back({8, t + 10, audio});
        }
        path = folder.file(name);
        testsupport::writeWholeFile(path, file);
    }
    // What the reader gives from where it stands to the end, checked against the expected tags from
    // `from` on.
    void expectRestFrom(FLVReader& reader, size_t from) {
        for (size_t i = from; i < expected.size(); ++i) {
            std::unique_ptr<Tag> tag(reader.readTag());
            ASSERT_TRUE(tag) << "tag " << i;
            EXPECT_EQ(tag->getDataType(), expected[i].type) << "tag " << i;
            EXPECT_EQ(tag->getTimestamp(), expected[i].timestamp) << "tag " << i;
            EXPECT_EQ(flvbytes::bodyOf(*tag), expected[i].body) << "tag " << i;
        }
        EXPECT_EQ(reader.readTag(), nullptr);
    }

    testsupport::TempFolder folder;
    std::string path;
    std::vector<Expected> expected;
};

TEST_F(FLVReaderWindowTest, BodiesOfAnySizeAgainstTheWindowComeBackWholeAlsoAfterSeeks) {
    write("sizes.flv");
    {
        FLVReader reader(path, false, false);
        expectRestFrom(reader, 0);
    }
    // Seeks land on key frames (2000, 5000 and back to 1000) from wherever the window stands.
    FLVReader reader(path, false, true);
    for (int target : {2100, 5999, 1000}) {
        SCOPED_TRACE(target);
        const int reached = reader.seek(target);
        const int keyTime = target / 1000 * 1000;
        EXPECT_EQ(reached, keyTime - 4);
        const size_t index = static_cast<size_t>(keyTime / 250) * 2;
        for (size_t i = index; i < index + 9; ++i) {
            std::unique_ptr<Tag> tag(reader.readTag());
            ASSERT_TRUE(tag);
            EXPECT_EQ(tag->getTimestamp(), expected[i].timestamp);
            EXPECT_EQ(flvbytes::bodyOf(*tag), expected[i].body);
        }
    }
    reader.seek(9000);
    expectRestFrom(reader, 72);
}

TEST_F(FLVReaderWindowTest, ReadersOfOneFileShareItsKeyFrameIndexUntilTheFileChanges) {
    write("shared.flv");
    FLVReader first(path, true, true);
    FLVReader second(path, true, true);
    const KeyFrameMeta* index = first.analyzeKeyFrames();
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(second.analyzeKeyFrames(), index) << "one index in memory for both";
    EXPECT_EQ(index->times, (std::vector<uint32_t>{0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000}));

    // The file is written again (other content, a later time): a new reader indexes it anew, while the
    // readers of before keep theirs.
    std::string file = flvbytes::fileHeader() + flvbytes::tag(9, 0, flvbytes::avcBody(true, 1, "x")) +
                       flvbytes::tag(9, 500, flvbytes::avcBody(true, 1, "y"));
    testsupport::writeWholeFile(path, file);
    timeval later[2] = {{2000000000, 0}, {2000000000, 0}};
    ASSERT_EQ(utimes(path.c_str(), later), 0);
    FLVReader third(path, true, true);
    ASSERT_NE(third.analyzeKeyFrames(), nullptr);
    EXPECT_NE(third.analyzeKeyFrames(), index);
    EXPECT_EQ(third.analyzeKeyFrames()->times, (std::vector<uint32_t>{0, 500}));
    EXPECT_EQ(first.analyzeKeyFrames()->times.size(), 10u);
}

}  // namespace
