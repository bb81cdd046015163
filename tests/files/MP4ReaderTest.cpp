// The MP4 reader against files that ffmpeg writes, with ffprobe as the oracle: the tags, the frame
// index side file, seeking.
#include "Mp4TagList.h"
#include "tests/support/BindMount.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogLines.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace mp4test;
using testsupport::Mp4Fixture;

namespace {

// Returns 0 when stat fails. An inode that stays the same shows the side file was not replaced by
// a new file.
ino_t inodeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The name becomes the test suffix. video and audio say which sequence-header tags must come
// before the samples.
struct FixtureCase {
    const char* name;
    Mp4Fixture fixture;
    bool video;
    bool audio;
};

class MP4ReaderFixture : public ::testing::TestWithParam<FixtureCase> {};

// onMetaData, then the sequence headers of the tracks there are.
size_t expectHeaderTags(const std::vector<ReadTag>& tags, bool video, bool audio) {
    size_t next = 0;
    EXPECT_EQ(tags.at(next).type, 18);
    EXPECT_NE(tags.at(next).body.find("onMetaData"), std::string::npos);
    EXPECT_NE(tags.at(next).body.find("canSeekToEnd"), std::string::npos);
    ++next;
    if (video) {
        EXPECT_EQ(tags.at(next).type, 9);
        // The first five bytes are a key AVC frame with packet type 0 and a composition time of
        // zero, which marks a sequence header.
        EXPECT_EQ(tags.at(next).body.substr(0, 5), std::string("\x17\x00\x00\x00\x00", 5));
        EXPECT_EQ(tags.at(next).body[5], 1);  // configurationVersion of the avcC record
        ++next;
    }
    if (audio) {
        EXPECT_EQ(tags.at(next).type, 8);
        EXPECT_EQ(tags.at(next).body.substr(0, 2), std::string("\xAF\x00", 2));
        EXPECT_EQ(tags.at(next).body.back(), 0x06);
        ++next;
    }
    return next;
}

}  // namespace

TEST_P(MP4ReaderFixture, TagsMatchFfprobeAndASecondOpenUsesTheFrameIndex) {
    const FixtureCase& param = GetParam();
    testsupport::TempFolder folder;
    const std::string path = folder.file("movie.mp4");
    ASSERT_TRUE(testsupport::makeMp4(param.fixture, path));
    testsupport::ProbedFile probed = testsupport::probeFile(path);

    std::vector<ReadTag> tags;
    {
        MP4Reader reader(path);
        ASSERT_TRUE(reader.isOpen());
        EXPECT_TRUE(reader.isFullyParsed());
        tags = readTags(reader);
    }
    size_t media = expectHeaderTags(tags, param.video, param.audio);
    std::vector<ReadTag> samples(tags.begin() + static_cast<long>(media), tags.end());
    // Timestamps must never decrease, including across the interleaved audio and video tags.
    for (size_t i = 1; i < samples.size(); ++i) ASSERT_LE(samples[i - 1].timestamp, samples[i].timestamp) << i;
    EXPECT_EQ(samples.size(), probed.packets.size());
    if (param.video) expectTagsMatchPackets(samples, probed, "video");
    if (param.audio) expectTagsMatchPackets(samples, probed, "audio");

    const std::string sidePath = path + "f.meta";
    ASSERT_TRUE(std::filesystem::exists(sidePath));
    // The side file holds a 4-byte count and a 40-byte record for each sample; for example, 100
    // samples give 4004 bytes.
    EXPECT_EQ(std::filesystem::file_size(sidePath), 4 + 40 * samples.size());
    ino_t sideFile = inodeOf(sidePath);
    MP4Reader again(path);
    // freeAtoms runs before any tag is read, so the second read has to work from the frame index
    // on disk.
    again.freeAtoms();
    std::vector<ReadTag> second = readTags(again);
    EXPECT_EQ(inodeOf(sidePath), sideFile);  // read, not written again
    ASSERT_EQ(second.size(), tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(second[i].timestamp, tags[i].timestamp) << i;
        EXPECT_EQ(second[i].body, tags[i].body) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ffmpeg, MP4ReaderFixture,
    ::testing::Values(FixtureCase{"DefaultLayout", Mp4Fixture::DefaultLayout, true, true},
                      FixtureCase{"FastStart", Mp4Fixture::FastStart, true, true},
                      FixtureCase{"AudioOnly", Mp4Fixture::AudioOnly, false, true},
                      FixtureCase{"VideoOnly", Mp4Fixture::VideoOnly, true, false},
                      FixtureCase{"AllKeyFrames", Mp4Fixture::AllKeyFrames, true, false},
                      FixtureCase{"BFrames", Mp4Fixture::BFrames, true, true}),
    [](const ::testing::TestParamInfo<FixtureCase>& row) { return std::string(row.param.name); });

TEST(MP4Reader, SeekLandsOnTheKeyFrameAtOrBefore) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("movie.mp4");
    ASSERT_TRUE(testsupport::makeMp4(Mp4Fixture::DefaultLayout, path));
    MP4Reader reader(path);
    readTags(reader, 3);  // onMetaData and the sequence headers
    // Key frames every second (25 frames at 25 fps).
    const std::vector<std::pair<int, int>> landings = {{0, 0}, {999, 0}, {1000, 1000}, {1500, 1000}, {2960, 2000}};
    for (const auto& [target, landing] : landings) {
        EXPECT_EQ(reader.seek(target), landing) << target;
        std::vector<ReadTag> next = readTags(reader, 1);
        ASSERT_EQ(next.size(), 1u) << target;
        EXPECT_EQ(next[0].type, 9) << target;
        EXPECT_TRUE(next[0].keyFrame()) << target;
        EXPECT_EQ(next[0].timestamp, landing) << target;
    }
    // The clip is 75 frames at 25 fps, which is 3000 ms, so seeks to 3000 or later find no more
    // tags.
    for (int pastEnd : {3000, 3100, 100000}) {
        reader.seek(pastEnd);
        EXPECT_TRUE(readTags(reader).empty()) << pastEnd;
    }
    reader.seek(500);
    EXPECT_FALSE(readTags(reader).empty());  // a seek back after the end plays again
}

TEST(MP4Reader, SeekInAudioOnlyFileLandsOnTheLastSampleAtOrBefore) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("audio.mp4");
    ASSERT_TRUE(testsupport::makeMp4(Mp4Fixture::AudioOnly, path));
    MP4Reader reader(path);
    std::vector<ReadTag> all = readTags(reader);
    for (int target : {0, 1, 1500, 2500}) {
        int expected = 0;
        for (const ReadTag& tag : all) {
            // Body byte 1 equal to 1 marks an AAC raw frame. The expected landing is the last such
            // frame at or before the target, or 0 if there is none.
            if (tag.type == 8 && tag.body[1] == 1 && tag.timestamp <= target) expected = tag.timestamp;
        }
        EXPECT_EQ(reader.seek(target), expected) << target;
        std::vector<ReadTag> next = readTags(reader, 1);
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(next[0].timestamp, expected);
    }
}

TEST(MP4Reader, AStaleOrDamagedFrameIndexIsBuiltAgain) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("movie.mp4");
    const std::string sidePath = path + "f.meta";
    ASSERT_TRUE(testsupport::makeMp4(Mp4Fixture::FastStart, path));
    std::vector<ReadTag> expected;
    {
        MP4Reader reader(path);
        expected = readTags(reader);
    }
    const std::string index = testsupport::readWholeFile(sidePath);

    // A count that does not fit the file's size.
    testsupport::writeWholeFile(sidePath, index.substr(0, index.size() - 40));
    {
        MP4Reader reader(path);
        EXPECT_EQ(readTags(reader).size(), expected.size());
    }
    EXPECT_EQ(testsupport::readWholeFile(sidePath), index);

    // An index older than its media file (the file was replaced since).
    testsupport::writeWholeFile(sidePath, std::string("\x01\x00\x00\x00", 4) + std::string(40, '\0'));
    // Keeps the access time (UTIME_OMIT) and sets the modification time 1000 s after the epoch,
    // making the index older than the MP4.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, sidePath.c_str(), times, 0), 0);
    {
        MP4Reader reader(path);
        EXPECT_EQ(readTags(reader).size(), expected.size());
    }
    EXPECT_EQ(testsupport::readWholeFile(sidePath), index);
}

// On a share mounted read-only the frame index cannot be written (EROFS, which stops root too): the play
// tables stay in memory, so that the players after the first, each beginning once the one before has
// ended, neither walk the sample tables nor try to write the index again, until the file changes.
TEST(MP4Reader, AFrameIndexThatCannotBeWrittenIsKeptInMemoryUntilTheFileChanges) {
    testsupport::TempFolder folder;
    const std::string share = folder.file("share");
    std::filesystem::create_directory(share);
    ASSERT_TRUE(testsupport::makeMp4(Mp4Fixture::DefaultLayout, share + "/movie.mp4"));
    testsupport::BindMount readOnly(share, folder.file("ro"), true);
    // The test is skipped rather than failed when the bind mount cannot be made, and the reason is
    // reported.
    if (!readOnly.usable()) GTEST_SKIP() << readOnly.why();
    const std::string path = folder.file("ro/movie.mp4");
    // Every index built is offered to the side file, so the refused writes count the walks.
    const std::string refused = "mp4 frame index " + path + "f.meta cannot be written; it is kept in memory";
    const auto playedTags = [&] {
        std::unique_ptr<MP4Reader> reader = MP4Reader::openForPlay(path);
        return readTags(*reader);
    };

    testsupport::LogCapture log;
    const std::vector<ReadTag> first = playedTags();
    EXPECT_EQ(tagsOfType(first, 9).size(), 76u);  // 75 frames and the sequence header
    for (int play = 0; play < 3; ++play) {
        const std::vector<ReadTag> again = playedTags();
        ASSERT_EQ(again.size(), first.size()) << play;
        EXPECT_EQ(again.back().timestamp, first.back().timestamp) << play;
    }
    // The first play plus three more plays log the refusal only once, which shows the later
    // players reused the index held in memory.
    EXPECT_EQ(testsupport::occurrences(log.text(), refused), 1u) << log.text();

    // Rewritten through a writable path: the next player builds the index of what the file holds now.
    ASSERT_TRUE(testsupport::makeMp4(Mp4Fixture::AudioOnly, folder.file("audio.mp4")));
    std::filesystem::copy_file(folder.file("audio.mp4"), share + "/movie.mp4",
                               std::filesystem::copy_options::overwrite_existing);
    // After the copy, the file holds audio only, so the next players read no video tags, and the
    // one rebuild adds a second refusal line.
    for (int play = 0; play < 2; ++play) EXPECT_TRUE(tagsOfType(playedTags(), 9).empty()) << play;
    EXPECT_EQ(testsupport::occurrences(log.text(), refused), 2u) << log.text();
    // The side file is never created through the writable share either, since the readers only
    // ever open the read-only path.
    EXPECT_FALSE(std::filesystem::exists(share + "/movie.mp4f.meta"));
}

TEST(MP4Reader, TheToolReaderWritesNoFrameIndexAndStillReads) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("movie.mp4");
    ASSERT_TRUE(testsupport::makeMp4(Mp4Fixture::DefaultLayout, path));
    // The second argument false selects the reader that writes no frame index.
    MP4Reader reader(path, false);
    EXPECT_EQ(tagsOfType(readTags(reader), 9).size(), 76u);  // 75 frames and the sequence header
    EXPECT_FALSE(std::filesystem::exists(path + "f.meta"));
}

TEST(MP4Reader, AFileCutShortAfterOpeningEndsTheStream) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("movie.mp4");
    ASSERT_TRUE(testsupport::makeMp4(Mp4Fixture::FastStart, path));
    MP4Reader reader(path);
    // The file is cut after the reader has opened it, so the tables still describe samples that
    // are now gone.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    testsupport::LogCapture log;
    std::vector<ReadTag> tags = readTags(reader);
    EXPECT_GT(tags.size(), 10u);
    EXPECT_LT(tags.size(), 100u);
    EXPECT_TRUE(log.contains("the file ends inside its sample")) << log.text();
    // Once the stream has ended, a further read gives nothing.
    EXPECT_TRUE(readTags(reader).empty());
}

TEST(MP4Reader, ATruncatedFileReadsTheSamplesItHolds) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("movie.mp4");
    ASSERT_TRUE(testsupport::makeMp4(Mp4Fixture::FastStart, path));
    // This time the file is cut before opening, so the reader notices during parsing and still
    // plays what remains.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) * 2 / 3);
    testsupport::LogCapture log;
    MP4Reader reader(path);
    EXPECT_TRUE(reader.isOpen());
    EXPECT_FALSE(reader.isFullyParsed());  // the media data runs past the end
    std::vector<ReadTag> tags = readTags(reader);
    EXPECT_GT(tags.size(), 50u);
    EXPECT_TRUE(log.contains("lies past the end of the file")) << log.text();
}

// The sample tables are held against the media data: one-byte samples that fill it play, a count far
// beyond it is refused with one line before any frame record is made.
TEST(MP4Reader, RefusesSampleTablesThatDeclareMoreThanTheMediaData) {
    testsupport::TempFolder folder;
    const std::string fits = folder.file("fits.mp4");
    // 1000 one-byte samples exactly fill 1000 bytes of media data.
    testsupport::writeWholeFile(fits, testsupport::oneByteSamplesMp4(1000, 1000));
    MP4Reader whole(fits, false);
    EXPECT_TRUE(whole.isOpen());
    EXPECT_EQ(readTags(whole).size(), 1001u);  // onMetaData and every sample

    const std::string crafted = folder.file("crafted.mp4");
    // The same media data with a declared count of 0xFFFFFFFF samples must be refused while the
    // file is being opened.
    testsupport::writeWholeFile(crafted, testsupport::oneByteSamplesMp4(0xFFFFFFFFu, 1000));
    testsupport::LogCapture log;
    MP4Reader refused(crafted, false);
    EXPECT_FALSE(refused.isOpen());
    EXPECT_TRUE(readTags(refused).empty());
    EXPECT_TRUE(log.contains("crafted.mp4 is refused: its video track declares 4294967295 samples of 4294967295 "
                             "bytes in media data of 1000 bytes"))
        << log.text();
}

TEST(MP4Reader, NamesTheCodecsAndRefusesWhatIsNoFile) {
    testsupport::TempFolder folder;
    ASSERT_TRUE(testsupport::makeMp4(Mp4Fixture::Mpeg4Video, folder.file("mp4v.mp4")));
    MP4Reader visual(folder.file("mp4v.mp4"));
    EXPECT_EQ(visual.getVideoCodecName(), "mp4v");
    EXPECT_GT(visual.getMovieTimescale(), 0);
    EXPECT_NEAR(static_cast<double>(visual.getMovieDuration()) / visual.getMovieTimescale(), 3.0, 0.1);

    testsupport::LogCapture log;
    MP4Reader missing(folder.file("missing.mp4"));
    EXPECT_FALSE(missing.isOpen());
    EXPECT_EQ(missing.readTag(), nullptr);
    // A reader that is not open returns the seek target unchanged.
    EXPECT_EQ(missing.seek(1000), 1000);
    EXPECT_TRUE(log.contains("Open mp4 file for reading error"));

    testsupport::writeWholeFile(folder.file("text.mp4"), "this is not an mp4 file at all");
    MP4Reader text(folder.file("text.mp4"));
    EXPECT_TRUE(text.isOpen());
    EXPECT_FALSE(text.isFullyParsed());
    // A file with no boxes still opens and yields onMetaData, but it is marked as not fully
    // parsed.
    EXPECT_EQ(readTags(text).size(), 1u);  // onMetaData only
    EXPECT_TRUE(log.contains("Invalid MP4 file"));
}

namespace {

// Compares type, timestamp and body in order, and returns false as soon as a length or any tag
// differs.
bool sameTags(const std::vector<ReadTag>& a, const std::vector<ReadTag>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].type != b[i].type || a[i].timestamp != b[i].timestamp || a[i].body != b[i].body) return false;
    }
    return true;
}

}  // namespace

// Players open a file through openForPlay: the first parses it, the others of the unchanged file take
// its tables without parsing, and all read the same tags as a reader of the whole file.
TEST(MP4Reader, PlayersOfOneFileShareItsTablesAndReadTheSameTags) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("movie.mp4");
    ASSERT_TRUE(testsupport::makeMp4(Mp4Fixture::BFrames, path));
    MP4Reader whole(path);
    const std::vector<ReadTag> expected = readTags(whole);
    ASSERT_GT(expected.size(), 10u);

    std::unique_ptr<MP4Reader> first;
    {
        testsupport::LogCapture log;
        first = MP4Reader::openForPlay(path);
        // This capture exists only inside the block, so the success line it sees comes from the
        // first openForPlay alone.
        EXPECT_TRUE(log.contains("Open file successfully")) << "the first reader parses the file";
    }
    testsupport::LogCapture log;
    std::unique_ptr<MP4Reader> second = MP4Reader::openForPlay(path);
    std::unique_ptr<MP4Reader> third = MP4Reader::openForPlay(path);
    EXPECT_FALSE(log.contains("Open file successfully")) << "the others take its tables without parsing";
    EXPECT_TRUE(sameTags(readTags(*first), expected));
    MP4Reader wholeAgain(path);
    // Both readers are compared after the same seek, because the tags that follow depend on where
    // the seek landed.
    EXPECT_EQ(second->seek(1500), wholeAgain.seek(1500));
    EXPECT_TRUE(sameTags(readTags(*second), readTags(wholeAgain))) << "a seek lands where the whole reader's does";
    EXPECT_TRUE(sameTags(readTags(*third), expected));
}
