/*
 * Tests of FLVWriter driven through Recording, which opens a File64, builds the writer over it,
 * feeds it tags made by flvbytes, and at its end calls finish before closing the file. The tests
 * check the exact bytes of a new file's header and onMetaData, that finish rewrites that
 * onMetaData in place, and that short or empty bodies are rejected. They also check the 32-bit
 * timestamp encoding, the side files kept in key-frame mode 1, the key-frame index read back with
 * LoadKeyFrameMeta, and appending, which patches only the stored duration.
 */
#include "files/FLVWriter.h"

#include "common/File64.h"
#include "files/KeyFrameMeta.h"
#include "media/BooleanObject.h"
#include "media/IntegerObject.h"
#include "media/Tag.h"
#include "tests/files/FlvBytes.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

using testsupport::readWholeFile;
using testsupport::TempFolder;
using testsupport::writeWholeFile;

namespace {

// The writer's onMetaData of a new file, before `finish`: header, the 126-byte body, trailing size.
const unsigned char kFirst154Bytes[] = {
    'F', 'L', 'V', 0x01, 0x05, 0x00, 0x00, 0x00, 0x09,  // signature, version 1, audio+video, header size 9
    0x00, 0x00, 0x00, 0x00,                             // first previous-tag size
    0x12, 0x00, 0x00, 0x7E,                             // script data, body 126 bytes
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,           // time 0, stream id 0
    0x02, 0x00, 0x0A, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a',
    0x08, 0x00, 0x00, 0x00, 0x00,  // ECMA array, count 0
    0x00, 0x0C, 'a', 'u', 'd', 'i', 'o', 'c', 'o', 'd', 'e', 'c', 'i', 'd',
    0x00, 0xBF, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // -1
    0x00, 0x0C, 'c', 'a', 'n', 'S', 'e', 'e', 'k', 'T', 'o', 'E', 'n', 'd',
    0x01, 0x01,  // true
    0x00, 0x08, 'd', 'u', 'r', 'a', 't', 'i', 'o', 'n',
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0
    0x00, 0x0C, 'v', 'i', 'd', 'e', 'o', 'c', 'o', 'd', 'e', 'c', 'i', 'd',
    0x00, 0xBF, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // -1
    0x00, 0x0D, 'v', 'i', 'd', 'e', 'o', 'd', 'a', 't', 'a', 'r', 'a', 't', 'e',
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0
    0x00, 0x00, 0x09,        // end of the array
    0x00, 0x00, 0x00, 0x89,  // previous-tag size 137
};

// Packet type 0 makes this a sequence header; in key-frame mode 1 it is what the writer copies
// into the .dec side file.
const std::string kAvcConfig = flvbytes::avcBody(true, 0, std::string("\x01\x64\x00\x0D\xFF\xE1", 6));
// The AAC counterpart, with packet type 0; in mode 1 it ends up in the .adc side file.
const std::string kAacConfig = flvbytes::aacBody(0, std::string("\x12\x10", 2));

// One recording as the recorder drives it: the file opened, the writer, its tags, finish, destruction.
class Recording {
public:
    // The writer keeps a pointer to file_, so file_ must stay open until the writer has finished;
    // ownership of the optional index moves into the writer, and it is null for a new file.
    Recording(const std::string& path, bool append, int keyFrameMode, std::unique_ptr<KeyFrameMeta> index = nullptr) {
        EXPECT_TRUE(file_.open(path.c_str(), false, append));
        writer_ = std::make_unique<FLVWriter>(&file_, append, path, keyFrameMode, std::move(index));
    }
    // Closing a test's scope finishes the recording, which is why the side files and the index are
    // checked only after the inner braces.
    ~Recording() { end(); }

    // The temporary tag dies at the end of this statement, right after writeTag returns.
    bool write(int type, int timestamp, const std::string& body) {
        return writer_->writeTag(flvbytes::makeTag(type, timestamp, body).get());
    }
    FLVWriter& writer() { return *writer_; }
    File64& file() { return file_; }
    // A null writer_ means end already ran, so tests that finish early still get a single close.
    // The order matters: finish needs the open file to rewrite the header, so reset and close come
    // after it.
    void end() {
        if (!writer_) return;
        writer_->finish();
        writer_.reset();
        file_.close();
    }

private:
    File64 file_;
    std::unique_ptr<FLVWriter> writer_;
};

// A few seconds of a recording with both kinds: configurations first, then frames.
void recordAudioAndVideo(Recording& recording) {
    EXPECT_TRUE(recording.write(9, 0, kAvcConfig));
    EXPECT_TRUE(recording.write(8, 0, kAacConfig));
    // Video at 0, 500, … 3500 is keyed only at 0 and 2000, and the last audio lands at 3510; tests
    // rely on these numbers for a duration of 3 and index times {0, 2000}.
    for (int time = 0; time <= 3500; time += 500) {
        EXPECT_TRUE(recording.write(9, time, flvbytes::avcBody(time % 2000 == 0, 1, std::string(40, 'v'))));
        EXPECT_TRUE(recording.write(8, time + 10, flvbytes::aacBody(1, std::string(20, 'a'))));
    }
}

PropertyMap metaDataAt13(const std::string& file) {
    // The onMetaData body starts at byte 24: 9 header bytes, the 4-byte first previous-tag size,
    // then the 11-byte tag header.
    return flvbytes::readOnMetaData(file.substr(13 + 11, FLVWriter::kMetaDataBodySize));
}

}  // namespace

TEST(FLVWriterTest, NewFileBeginsWithHeaderAndItsOwnOnMetaData) {
    TempFolder folder;
    const std::string path = folder.file("a.flv");
    Recording recording(path, false, 0);
    ASSERT_TRUE(recording.write(9, 0, kAvcConfig));
    const std::string file = readWholeFile(path);
    // The 154 fixed bytes plus exactly one tag: 11 header bytes, the body, and a 4-byte trailing
    // size.
    ASSERT_EQ(file.size(), 154 + 11 + kAvcConfig.size() + 4);
    EXPECT_EQ(file.substr(0, 154), std::string(reinterpret_cast<const char*>(kFirst154Bytes), sizeof(kFirst154Bytes)));
    EXPECT_EQ(file.substr(154), flvbytes::tag(9, 0, kAvcConfig));
}

TEST(FLVWriterTest, FinishRewritesTheOnMetaDataInPlace) {
    TempFolder folder;
    const std::string path = folder.file("a.flv");
    Recording recording(path, false, 0);
    recordAudioAndVideo(recording);
    const std::string before = readWholeFile(path);
    const int64_t end = recording.file().getPosition();
    recording.writer().setVideoDataRate(500);
    recording.writer().finish();
    // finish seeks back to rewrite the onMetaData, then must return to the end so that later
    // writes append.
    EXPECT_EQ(recording.file().getPosition(), end);
    const std::string after = readWholeFile(path);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(154), before.substr(154));
    EXPECT_EQ(after.substr(0, 24), before.substr(0, 24));
    const PropertyMap map = metaDataAt13(after);
    EXPECT_EQ(flvbytes::numberIn(map, "duration"), 3.0);  // last time 3510 ms, whole seconds
    EXPECT_EQ(flvbytes::numberIn(map, "videocodecid"), 7.0);
    EXPECT_EQ(flvbytes::numberIn(map, "audiocodecid"), 10.0);
    EXPECT_EQ(flvbytes::numberIn(map, "videodatarate"), 500.0);
    EXPECT_EQ(map.count("canSeekToEnd"), 1u);
}

TEST(FLVWriterTest, DataTagGivenFirstIsReplacedByTheWritersOnMetaData) {
    TempFolder folder;
    const std::string path = folder.file("a.flv");
    Recording recording(path, false, 0);
    PropertyMap theirs;
    theirs.emplace("width", std::make_unique<IntegerObject>(640));
    // The caller's own script tag is accepted but not written; the file stays at the writer's 154
    // bytes.
    EXPECT_TRUE(recording.write(18, 0, flvbytes::onMetaData(theirs)));
    EXPECT_EQ(readWholeFile(path).size(), 154u);
    ASSERT_TRUE(recording.write(9, 0, kAvcConfig));
    EXPECT_EQ(readWholeFile(path).substr(154, 1), "\x09");
}

TEST(FLVWriterTest, EmptyOrShortBodiesAreNotWritten) {
    TempFolder folder;
    const std::string path = folder.file("a.flv");
    Recording recording(path, false, 0);
    // An empty body is refused.
    EXPECT_FALSE(recording.write(9, 0, ""));
    const size_t size = readWholeFile(path).size();
    auto tag = flvbytes::makeTag(9, 40, kAvcConfig);
    tag->setBodySize(static_cast<int>(kAvcConfig.size()) + 1);  // declares more than it holds
    EXPECT_FALSE(recording.writer().writeTag(tag.get()));
    // Neither refused tag left any bytes behind.
    EXPECT_EQ(readWholeFile(path).size(), size);
}

TEST(FLVWriterTest, TimestampsBeyond24BitsUseTheExtensionByte) {
    TempFolder folder;
    const std::string path = folder.file("a.flv");
    Recording recording(path, false, 0);
    // 0x12345678 does not fit in 24 bits, so the upper byte has to go into the extension byte that
    // flvbytes::tag writes the same way.
    ASSERT_TRUE(recording.write(8, 0x12345678, kAacConfig));
    EXPECT_EQ(readWholeFile(path).substr(154), flvbytes::tag(8, 0x12345678, kAacConfig));
}

TEST(FLVWriterTest, SideFilesHoldTheFirstSequenceHeaders) {
    TempFolder folder;
    const std::string path = folder.file("a.flv");
    {
        // Only mode 1 keeps the .dec, .adc and c.meta side files.
        Recording recording(path, false, 1);
        recordAudioAndVideo(recording);
        // Later configurations do not replace the first ones.
        EXPECT_TRUE(recording.write(9, 4000, flvbytes::avcBody(true, 0, "other")));
        EXPECT_TRUE(recording.write(8, 4000, flvbytes::aacBody(0, "xx")));
    }
    EXPECT_EQ(readWholeFile(path + ".dec"), kAvcConfig);
    EXPECT_EQ(readWholeFile(path + ".adc"), kAacConfig);
    // The index file is named by appending "c.meta" to the recording's path.
    EXPECT_TRUE(std::filesystem::exists(path + "c.meta"));
}

TEST(FLVWriterTest, SideFilesWithoutTheirConfigurationAreRemoved) {
    TempFolder folder;
    const std::string videoOnly = folder.file("v.flv");
    {
        // With no audio sequence header, the .adc file is removed when the recording ends, while
        // .dec stays.
        Recording recording(videoOnly, false, 1);
        ASSERT_TRUE(recording.write(9, 0, kAvcConfig));
        ASSERT_TRUE(recording.write(9, 40, flvbytes::avcBody(false, 1, "frame")));
    }
    EXPECT_TRUE(std::filesystem::exists(videoOnly + ".dec"));
    EXPECT_FALSE(std::filesystem::exists(videoOnly + ".adc"));

    const std::string noAvcHeader = folder.file("n.flv");
    {
        Recording recording(noAvcHeader, false, 1);
        // A key frame with packet type 1 is not a sequence header, so .dec has nothing and is
        // removed.
        ASSERT_TRUE(recording.write(9, 0, flvbytes::avcBody(true, 1, "frame")));
    }
    EXPECT_FALSE(std::filesystem::exists(noAvcHeader + ".dec"));

    const std::string otherMode = folder.file("m.flv");
    {
        // Mode 2 writes the same tags but keeps neither .dec nor c.meta.
        Recording recording(otherMode, false, 2);
        recordAudioAndVideo(recording);
    }
    EXPECT_FALSE(std::filesystem::exists(otherMode + ".dec"));
    EXPECT_FALSE(std::filesystem::exists(otherMode + "c.meta"));
}

// The index lists video key frames at their tag headers; the AVC sequence header (0x17 too) is not one.
TEST(FLVWriterTest, IndexOfANewRecording) {
    TempFolder folder;
    const std::string path = folder.file("a.flv");
    {
        Recording recording(path, false, 1);
        recordAudioAndVideo(recording);
    }
    std::unique_ptr<KeyFrameMeta> index = LoadKeyFrameMeta(path);
    ASSERT_NE(index, nullptr);
    // First positions point at the 4-byte previous-tag size just before the tag: the first video
    // tag starts at 154, so 150.
    EXPECT_EQ(index->firstVideoPos, 150u);
    // The audio config tag starts right after the AVC config tag, and again the position is that
    // start minus 4.
    EXPECT_EQ(index->firstAudioPos, 154u + 11 + kAvcConfig.size() + 4 - 4);
    EXPECT_EQ(index->duration, 3500u);  // the last video tag
    EXPECT_EQ(index->audioOnly, 0);
    ASSERT_EQ(index->times, (std::vector<uint32_t>{0, 2000}));
    // After the two configuration tags, each 11 header bytes, its body and the 4-byte trailing size.
    EXPECT_EQ(index->positions[0], 154u + (11 + kAvcConfig.size() + 4) + (11 + kAacConfig.size() + 4));
    const std::string file = readWholeFile(path);
    // Each indexed position is a tag's type byte (9), and the byte 11 further on is the body's
    // first byte, 0x17 for an AVC key frame.
    for (uint64_t position : index->positions) EXPECT_EQ(file[position], '\x09');
    for (uint64_t position : index->positions) EXPECT_EQ(file[position + 11], '\x17');
}

// Unlike the reader's scan, the writer lists video key frames only.
TEST(FLVWriterTest, AudioOnlyRecordingSavesAnIndexWithoutKeyFrames) {
    TempFolder folder;
    const std::string path = folder.file("a.flv");
    {
        Recording recording(path, false, 1);
        ASSERT_TRUE(recording.write(8, 0, kAacConfig));
        ASSERT_TRUE(recording.write(8, 23, flvbytes::aacBody(1, "frame")));
    }
    std::unique_ptr<KeyFrameMeta> index = LoadKeyFrameMeta(path);
    ASSERT_NE(index, nullptr);
    // No video tag means no key frames and a duration of 0, because the index duration follows
    // video only.
    EXPECT_TRUE(index->positions.empty());
    EXPECT_EQ(index->audioOnly, 0);
    EXPECT_EQ(index->duration, 0u);
    // The first audio tag starts at 154, so its position is 150.
    EXPECT_EQ(index->firstAudioPos, 150u);
    EXPECT_FALSE(std::filesystem::exists(path + ".dec"));
}

// An appended recording: no header, no onMetaData; only the number after "duration" changes; the old
// side files stay and the index continues the given one.
TEST(FLVWriterTest, AppendedFilePatchesOnlyTheDuration) {
    TempFolder folder;
    const std::string path = folder.file("a.flv");
    {
        Recording first(path, false, 1);
        recordAudioAndVideo(first);
    }
    const std::string firstFile = readWholeFile(path);
    std::unique_ptr<KeyFrameMeta> firstIndex = LoadKeyFrameMeta(path);
    ASSERT_NE(firstIndex, nullptr);
    {
        // A clone goes to the writer because firstIndex is compared against afterwards.
        Recording second(path, true, 1, firstIndex->clone());
        // Keyed but with packet type 0, this is a sequence header and adds no index entry; only
        // the tag at 7200 does.
        ASSERT_TRUE(second.write(9, 7000, flvbytes::avcBody(true, 0, "new config")));
        ASSERT_TRUE(second.write(9, 7200, flvbytes::avcBody(true, 1, "key")));
        ASSERT_TRUE(second.write(8, 9800, flvbytes::aacBody(0, "nc")));
    }
    const std::string file = readWholeFile(path);
    const std::string appended = flvbytes::tag(9, 7000, flvbytes::avcBody(true, 0, "new config")) +
                                 flvbytes::tag(9, 7200, flvbytes::avcBody(true, 1, "key")) +
                                 flvbytes::tag(8, 9800, flvbytes::aacBody(0, "nc"));
    // Only the three tags are added: no second file header and no second onMetaData.
    ASSERT_EQ(file.size(), firstFile.size() + appended.size());
    EXPECT_EQ(file.substr(firstFile.size()), appended);
    const PropertyMap before = metaDataAt13(firstFile);
    const PropertyMap after = metaDataAt13(file);
    // The audio tag at 9800 ms gives 9 whole seconds.
    EXPECT_EQ(flvbytes::numberIn(after, "duration"), 9.0);
    EXPECT_EQ(flvbytes::numberIn(after, "videocodecid"), flvbytes::numberIn(before, "videocodecid"));
    EXPECT_EQ(file.substr(0, 13 + 11 + 64), firstFile.substr(0, 13 + 11 + 64));  // up to the duration value
    // Although new configuration tags were appended, the first recording's side files are kept
    // unchanged.
    EXPECT_EQ(readWholeFile(path + ".dec"), kAvcConfig);
    EXPECT_EQ(readWholeFile(path + ".adc"), kAacConfig);
    std::unique_ptr<KeyFrameMeta> index = LoadKeyFrameMeta(path);
    ASSERT_NE(index, nullptr);
    ASSERT_EQ(index->positions.size(), firstIndex->positions.size() + 1);  // the appended key frame
    const size_t keyTagOffset = firstFile.size() + flvbytes::tag(9, 7000, flvbytes::avcBody(true, 0, "new config")).size();
    EXPECT_EQ(index->positions.back(), keyTagOffset);
    EXPECT_EQ(index->times.back(), 7200u);
    EXPECT_EQ(index->firstVideoPos, firstIndex->firstVideoPos);
    // The index duration follows the last video tag (7200), not the later audio tag at 9800.
    EXPECT_EQ(index->duration, 7200u);
}

// "duration" followed by something other than a number is left alone: a number there would change the
// value's length and break the tag.
TEST(FLVWriterTest, AppendedFileWithoutANumericDurationIsNotPatched) {
    TempFolder folder;
    const std::string path = folder.file("a.flv");
    PropertyMap theirs;
    // A boolean duration is the case where the patch is skipped.
    theirs.emplace("duration", std::make_unique<BooleanObject>(true));
    const std::string original = flvbytes::fileHeader() + flvbytes::tag(18, 0, flvbytes::onMetaData(theirs));
    writeWholeFile(path, original);
    {
        Recording second(path, true, 0);
        ASSERT_TRUE(second.write(8, 5000, flvbytes::aacBody(1, "frame")));
    }
    // Every byte of the original file, onMetaData included, is unchanged; only the new tag follows
    // it.
    EXPECT_EQ(readWholeFile(path).substr(0, original.size()), original);
}
