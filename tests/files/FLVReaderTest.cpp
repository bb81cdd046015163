#include "files/FLVReader.h"
#include "files/FlvFormat.h"

#include "media/IntegerObject.h"
#include "media/StringObject.h"
#include "media/Tag.h"
#include "netlib/AddressDescriptors.h"
#include "netlib/ClientFileCharge.h"
#include "netlib/IoBuffer.h"
#include "tests/files/FlvBytes.h"
#include "tests/support/BindMount.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>

using testsupport::LogCapture;
using testsupport::readWholeFile;
using testsupport::TempFolder;
using testsupport::writeWholeFile;

namespace {

// Three ffmpeg-made files, made once for the suite: H.264 + AAC, AAC alone, H.264 alone; 3 s each with a
// key frame every second.
class FLVReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder();
        audioVideo_ = makeTestFlv(folder_->path(), 3, 25, true);
        videoOnly_ = makeTestFlv(folder_->path(), 3, 25, false);
        audioOnly_ = makeTestAudioFlv(folder_->path(), 3);
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(audioVideo_.empty());
        ASSERT_FALSE(videoOnly_.empty());
        ASSERT_FALSE(audioOnly_.empty());
    }

    // A copy of a fixture in the test's own folder, so that its c.meta starts afresh.
    std::string copyOf(const std::string& fixture, const std::string& name) {
        const std::string path = own_.file(name);
        std::filesystem::copy_file(fixture, path);
        return path;
    }

    static TempFolder* folder_;
    static std::string audioVideo_, videoOnly_, audioOnly_;
    TempFolder own_;
};

TempFolder* FLVReaderTest::folder_ = nullptr;
std::string FLVReaderTest::audioVideo_, FLVReaderTest::videoOnly_, FLVReaderTest::audioOnly_;

std::vector<std::unique_ptr<Tag>> readAll(FLVReader& reader) {
    std::vector<std::unique_ptr<Tag>> tags;
    while (Tag* tag = reader.readTag()) tags.emplace_back(tag);
    return tags;
}

// Sequence headers (AVC and AAC packet type 0) and the AVC end of sequence (type 2) that ffmpeg writes
// last carry no frame: ffprobe lists no packet for them.
bool isCodecControl(const Tag& tag) {
    const std::string body = flvbytes::bodyOf(tag);
    if (body.size() < 2) return false;
    if (tag.getDataType() == 8) return body[1] == 0;
    return tag.getDataType() == 9 && (body[1] == 0 || body[1] == 2);
}

// The times of the video tags a player can start with (key-frame pictures), as the file holds them.
std::vector<uint32_t> keyFrameTimes(const std::string& path) {
    std::vector<uint32_t> times;
    for (const FlvTag& tag : readFlvTags(path)) {
        if (tag.type == 9 && FlvFormat::startsWithKeyFrame(tag.body.data(), tag.body.size())) {
            times.push_back(static_cast<uint32_t>(tag.timestamp));
        }
    }
    return times;
}

// What ffprobe would report for the reader's tags: media tags less the codec control tags, the size less
// the 5 (AVC) or 2 (AAC) header bytes, key frames by the frame-type nibble.
std::vector<ProbedPacket> packetsOf(const std::vector<std::unique_ptr<Tag>>& tags) {
    std::vector<ProbedPacket> packets;
    for (const auto& tag : tags) {
        if ((tag->getDataType() != 8 && tag->getDataType() != 9) || isCodecControl(*tag)) continue;
        ProbedPacket packet;
        const bool video = tag->getDataType() == 9;
        packet.kind = video ? "video" : "audio";
        packet.dts = tag->getTimestamp();
        packet.size = tag->getBodySize() - (video ? 5 : 2);
        packet.key = !video || (flvbytes::bodyOf(*tag)[0] >> 4) == 1;
        packets.push_back(packet);
    }
    return packets;
}

// The packets of one kind, so that streams are compared each in its own order.
std::vector<std::string> describe(const std::vector<ProbedPacket>& packets, const std::string& kind) {
    std::vector<std::string> lines;
    for (const ProbedPacket& p : packets) {
        if (p.kind == kind) {
            lines.push_back(std::to_string(p.dts) + " " + std::to_string(p.size) + (p.key ? " K" : ""));
        }
    }
    return lines;
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

void setModificationTime(const std::string& path, int secondsAgo) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    now.tv_sec -= secondsAgo;
    struct timeval times[2] = {now, now};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

}  // namespace

TEST_F(FLVReaderTest, TagsMatchWhatFfprobeReads) {
    for (const std::string* fixture : {&audioVideo_, &audioOnly_, &videoOnly_}) {
        SCOPED_TRACE(*fixture);
        FLVReader reader(*fixture, false, false);
        std::vector<std::unique_ptr<Tag>> tags = readAll(reader);
        ASSERT_FALSE(tags.empty());
        EXPECT_EQ(tags[0]->getDataType(), 18);  // the file's own onMetaData
        EXPECT_EQ(reader.getPosition(), reader.getLength() - 4);
        const std::vector<ProbedPacket> probed = probePackets(*fixture);
        ASSERT_FALSE(probed.empty());
        const std::vector<ProbedPacket> read = packetsOf(tags);
        for (const char* kind : {"audio", "video"}) {
            EXPECT_EQ(describe(read, kind), describe(probed, kind)) << kind;
        }
        for (const auto& tag : tags) {
            ASSERT_NE(tag->getBody(), nullptr);
            EXPECT_EQ(tag->getBody()->position(), 0);
            EXPECT_EQ(tag->getBody()->limit(), tag->getBodySize());
        }
    }
}

TEST_F(FLVReaderTest, GeneratedMetaDataComesFirstAndReplacesTheFilesOwn) {
    struct Case {
        const std::string* fixture;
        bool audio, video;
    };
    for (const Case& c : {Case{&audioVideo_, true, true}, Case{&audioOnly_, true, false}, Case{&videoOnly_, false, true}}) {
        SCOPED_TRACE(*c.fixture);
        FLVReader reader(copyOf(*c.fixture, "f" + std::to_string(c.audio) + std::to_string(c.video) + ".flv"), true, true);
        std::vector<std::unique_ptr<Tag>> tags = readAll(reader);
        ASSERT_FALSE(tags.empty());
        EXPECT_EQ(tags[0]->getDataType(), 18);
        EXPECT_EQ(tags[0]->getTimestamp(), 0);
        const PropertyMap map = flvbytes::readOnMetaData(flvbytes::bodyOf(*tags[0]));
        EXPECT_EQ(map.count("audiocodecid"), c.audio ? 1u : 0u);
        EXPECT_EQ(map.count("videocodecid"), c.video ? 1u : 0u);
        if (c.audio) {
            EXPECT_EQ(flvbytes::numberIn(map, "audiocodecid"), 10.0);
        }
        if (c.video) {
            EXPECT_EQ(flvbytes::numberIn(map, "videocodecid"), 7.0);
        }
        EXPECT_EQ(map.count("canSeekToEnd"), 1u);
        const int duration = static_cast<int>(reader.analyzeKeyFrames()->duration);
        EXPECT_GT(duration, 2000);
        EXPECT_EQ(flvbytes::numberIn(map, "duration"), duration / 1000);

        // Then every media tag of the file, in order, and no other data tag.
        std::vector<FlvTag> file = readFlvTags(*c.fixture);
        file.erase(std::remove_if(file.begin(), file.end(), [](const FlvTag& t) { return t.type == 18; }), file.end());
        ASSERT_EQ(tags.size(), file.size() + 1);
        for (size_t i = 0; i < file.size(); ++i) {
            EXPECT_EQ(tags[i + 1]->getDataType(), file[i].type);
            EXPECT_EQ(tags[i + 1]->getTimestamp(), file[i].timestamp);
            EXPECT_EQ(flvbytes::bodyOf(*tags[i + 1]), std::string(file[i].body.begin(), file[i].body.end()));
        }
    }
}

TEST_F(FLVReaderTest, IndexOfEachKindOfFile) {
    FLVReader av(copyOf(audioVideo_, "av.flv"), false, false);
    const KeyFrameMeta* index = av.analyzeKeyFrames();
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->audioOnly, 0);
    // One key frame a second; the AVC sequence header is not one a player can start with.
    EXPECT_EQ(index->times, keyFrameTimes(audioVideo_));
    ASSERT_GE(index->times.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(index->times.begin(), index->times.begin() + 3), (std::vector<uint32_t>{0, 1000, 2000}));
    const std::string bytes = readWholeFile(own_.file("av.flv"));
    for (uint64_t position : index->positions) {
        EXPECT_EQ(bytes[position], '\x09');
        EXPECT_EQ(bytes[position + 11], '\x17');
    }
    EXPECT_EQ(bytes[index->firstVideoPos + 4], '\x09');
    EXPECT_EQ(bytes[index->firstAudioPos + 4], '\x08');
    EXPECT_EQ(av.getPosition(), 9u);  // the analysis keeps the read position

    FLVReader audio(copyOf(audioOnly_, "a.flv"), false, true);
    index = audio.analyzeKeyFrames();
    EXPECT_EQ(index->audioOnly, 1);
    EXPECT_EQ(index->firstVideoPos, KeyFrameMeta::kUnknownPosition);
    size_t audioTags = 0;
    for (const FlvTag& tag : readFlvTags(audioOnly_)) audioTags += tag.type == 8 ? 1 : 0;
    EXPECT_EQ(index->positions.size(), audioTags);  // every audio tag is a key frame
}

// Audio tags before the first video tag are not listed once video appears.
TEST_F(FLVReaderTest, AudioBeforeTheFirstVideoTagIsNotIndexed) {
    const std::string path = own_.file("late-video.flv");
    writeWholeFile(path, flvbytes::fileHeader() + flvbytes::tag(8, 0, flvbytes::aacBody(0, "\x12\x10")) +
                             flvbytes::tag(8, 23, flvbytes::aacBody(1, "aa")) +
                             flvbytes::tag(9, 40, flvbytes::avcBody(true, 1, "key")) +
                             flvbytes::tag(9, 80, flvbytes::avcBody(false, 1, "p")) +
                             flvbytes::tag(8, 90, flvbytes::aacBody(1, "aa")));
    FLVReader reader(path, false, false);
    const KeyFrameMeta* index = reader.analyzeKeyFrames();
    EXPECT_EQ(index->audioOnly, 0);
    EXPECT_EQ(index->positions, (std::vector<uint64_t>{13 + 2 * (11 + 4 + 4)}));
    EXPECT_EQ(index->times, (std::vector<uint32_t>{40}));
    EXPECT_EQ(index->duration, 90u);
    EXPECT_EQ(index->firstAudioPos, 9u);
}

TEST_F(FLVReaderTest, SeekLandsOnTheKeyFrameFourMillisecondsEarly) {
    FLVReader reader(copyOf(audioVideo_, "av.flv"), false, true);
    const int duration = static_cast<int>(reader.analyzeKeyFrames()->duration);
    const std::vector<uint32_t> keys = keyFrameTimes(audioVideo_);
    for (int request : {2500, 1000, 999, 0, -50, duration - 1}) {
        SCOPED_TRACE(request);
        int key = static_cast<int>(keys[0]);
        for (uint32_t time : keys) {
            if (static_cast<int>(time) <= request) key = static_cast<int>(time);
        }
        EXPECT_EQ(reader.seek(request), key - 4);
        std::unique_ptr<Tag> tag(reader.readTag());
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(tag->getDataType(), 9);
        EXPECT_EQ(tag->getTimestamp(), key);
        EXPECT_EQ(flvbytes::bodyOf(*tag)[0], '\x17');
    }
    for (int request : {duration, duration + 60000}) {
        EXPECT_EQ(reader.seek(request), duration);
        EXPECT_EQ(reader.getPosition(), reader.getLength());
        EXPECT_EQ(reader.readTag(), nullptr);
    }
    // And back again from the end.
    EXPECT_EQ(reader.seek(1500), 996);
    std::unique_ptr<Tag> tag(reader.readTag());
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->getTimestamp(), 1000);
}

TEST_F(FLVReaderTest, SeekWithGeneratedMetaDataHandsOutTheMetaDataFirst) {
    FLVReader reader(copyOf(audioVideo_, "av.flv"), true, true);
    EXPECT_EQ(reader.seek(2100), 1996);
    std::unique_ptr<Tag> first(reader.readTag());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getDataType(), 18);
    std::unique_ptr<Tag> second(reader.readTag());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->getTimestamp(), 2000);
    EXPECT_EQ(second->getDataType(), 9);
}

TEST_F(FLVReaderTest, SeekBeforeTheFirstKeyFrameAndWithoutKeyFrames) {
    const std::string late = own_.file("late.flv");
    writeWholeFile(late, flvbytes::fileHeader() + flvbytes::tag(9, 500, flvbytes::avcBody(false, 1, "p")) +
                             flvbytes::tag(9, 1000, flvbytes::avcBody(true, 1, "key")) +
                             flvbytes::tag(9, 3000, flvbytes::avcBody(false, 1, "p")));
    FLVReader reader(late, false, true);
    EXPECT_EQ(reader.seek(200), 996);
    std::unique_ptr<Tag> tag(reader.readTag());
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->getTimestamp(), 1000);

    const std::string none = own_.file("none.flv");
    writeWholeFile(none, flvbytes::fileHeader() + flvbytes::tag(9, 0, flvbytes::avcBody(false, 1, "p")) +
                             flvbytes::tag(9, 40, flvbytes::avcBody(false, 1, "p")));
    FLVReader noKeys(none, false, true);
    std::unique_ptr<Tag> skipped(noKeys.readTag());
    const uint64_t position = noKeys.getPosition();
    EXPECT_EQ(noKeys.seek(1234), 1234);
    EXPECT_EQ(noKeys.getPosition(), position);
}

// A key frame whose time reads as the smallest signed value (extended byte 0x80): the seek answers that
// time without overflowing on its 4 ms lead. The file is kept as a seed of the FLV reader's fuzz target.
TEST_F(FLVReaderTest, SeekToAKeyFrameAtTheSmallestTimeSaturates) {
    const std::string path = own_.file("negative.flv");
    const std::string bytes = flvbytes::fileHeader() + flvbytes::tag(9, 0x80000000u, flvbytes::avcBody(true, 1, "key")) +
                              flvbytes::tag(9, 1000, flvbytes::avcBody(false, 1, "p"));
    writeWholeFile(path, bytes);
    FLVReader reader(path, false, true);
    EXPECT_EQ(reader.seek(0), INT_MIN);
    std::unique_ptr<Tag> tag(reader.readTag());
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->getTimestamp(), INT_MIN);
}

// The second reader takes the index from c.meta (here altered to tell it apart from a scan); an index
// older than the FLV file is rebuilt.
TEST_F(FLVReaderTest, SecondReaderLoadsTheSavedIndex) {
    const std::string path = copyOf(audioVideo_, "av.flv");
    setModificationTime(path, 60);
    KeyFrameMeta scanned;
    {
        FLVReader first(path, false, true);
        scanned = *first.analyzeKeyFrames();
    }
    std::unique_ptr<KeyFrameMeta> saved = LoadKeyFrameMeta(path);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->positions, scanned.positions);
    EXPECT_EQ(saved->duration, scanned.duration);

    KeyFrameMeta altered = scanned;
    altered.times.back() += 7;
    ASSERT_TRUE(SaveKeyFrameMeta(path, altered));
    {
        LogCapture log;
        FLVReader second(path, false, true);
        EXPECT_EQ(second.analyzeKeyFrames()->times, altered.times);
        EXPECT_FALSE(log.contains("exceeds limit"));
    }
    setModificationTime(keyFrameMetaPath(path), 120);
    FLVReader third(path, false, true);
    EXPECT_EQ(third.analyzeKeyFrames()->times, scanned.times);
}

// On a share mounted read-only the scanned index cannot be saved (EROFS, which stops root too): it stays
// in memory, so that the readers after the first, each beginning once the one before has ended, neither
// scan the file nor try to save its index again, until the file changes.
TEST_F(FLVReaderTest, AnIndexThatCannotBeSavedIsKeptInMemoryUntilTheFileChanges) {
    const std::string share = own_.file("share");
    std::filesystem::create_directory(share);
    std::filesystem::copy_file(audioVideo_, share + "/av.flv");
    testsupport::BindMount readOnly(share, own_.file("ro"), true);
    if (!readOnly.usable()) GTEST_SKIP() << readOnly.why();
    const std::string path = own_.file("ro/av.flv");
    // Every scan is followed by a save, so the refused saves count the scans.
    const std::string refused = "open for saving " + keyFrameMetaPath(path) + " error 30";

    LogCapture log;
    size_t tags = 0;
    for (int play = 0; play < 3; ++play) {
        FLVReader reader(path, true, true);
        EXPECT_EQ(reader.analyzeKeyFrames()->times, keyFrameTimes(audioVideo_)) << play;
        // Seeks by the kept index land where the first reader's did.
        EXPECT_EQ(reader.seek(2500), 1996) << play;
        const size_t read = readAll(reader).size();
        if (play == 0) tags = read;
        EXPECT_EQ(read, tags) << play;
    }
    EXPECT_EQ(occurrences(log.text(), refused), 1u) << log.text();

    // Rewritten through a writable path to the same file: the next reader scans what it holds now.
    std::filesystem::copy_file(videoOnly_, share + "/av.flv", std::filesystem::copy_options::overwrite_existing);
    for (int play = 0; play < 2; ++play) {
        FLVReader reader(path, true, true);
        EXPECT_EQ(reader.analyzeKeyFrames()->times, keyFrameTimes(videoOnly_)) << play;
    }
    EXPECT_EQ(occurrences(log.text(), refused), 2u) << log.text();
    EXPECT_FALSE(std::filesystem::exists(keyFrameMetaPath(share + "/av.flv")));
}

// A file cut inside its last tag: every complete tag is read, then null with one log line; the scan
// keeps the key frames before the cut and logs once; getDuration names the last complete tag.
TEST_F(FLVReaderTest, CutFileEndsTheDataAtTheLastCompleteTag) {
    const std::vector<FlvTag> whole = readFlvTags(audioVideo_);
    const std::string bytes = readWholeFile(audioVideo_);
    const FlvTag& last = whole.back();
    const size_t cut = bytes.size() - 4 - last.body.size() / 2;  // inside the last tag's body
    const std::string path = own_.file("cut.flv");
    writeWholeFile(path, bytes.substr(0, cut));
    const size_t lastStart = bytes.size() - 4 - last.body.size() - 11;

    LogCapture log;
    FLVReader reader(path, false, true);
    EXPECT_EQ(occurrences(log.text(), "FLVReader: New position exceeds limit. newPosition="), 1u);
    EXPECT_TRUE(log.contains("newPosition=" + std::to_string(lastStart - 4 + 15 + last.body.size()) +
                             ", GetTotalBytes()=" + std::to_string(cut)));
    // The cut tag is the end-of-sequence tag after the last frame.
    std::vector<uint32_t> keys = keyFrameTimes(audioVideo_);
    if (whole.back().type == 9 && FlvFormat::startsWithKeyFrame(whole.back().body.data(), whole.back().body.size())) {
        keys.pop_back();
    }
    EXPECT_EQ(reader.analyzeKeyFrames()->times, keys);
    std::vector<std::unique_ptr<Tag>> tags = readAll(reader);
    EXPECT_EQ(tags.size(), whole.size() - 1);
    EXPECT_EQ(occurrences(log.text(), "ends past the file's data"), 1u);
    EXPECT_EQ(reader.readTag(), nullptr);
    EXPECT_EQ(occurrences(log.text(), "ends past the file's data"), 1u);

    uint64_t endOffset = 0;
    EXPECT_EQ(FLVReader::getDuration(path, &endOffset), whole[whole.size() - 2].timestamp);
    EXPECT_EQ(endOffset, lastStart);
    EXPECT_EQ(FLVReader::getDuration(audioVideo_, &endOffset), last.timestamp);
    EXPECT_EQ(endOffset, bytes.size());
}

TEST_F(FLVReaderTest, GetDurationOfShortAndMissingFiles) {
    const std::string path = own_.file("short.flv");
    for (size_t length : {0, 9, 12, 13, 20}) {
        writeWholeFile(path, (flvbytes::fileHeader() + std::string(20, '\0')).substr(0, length));
        uint64_t endOffset = 777;
        EXPECT_EQ(FLVReader::getDuration(path, &endOffset), 0) << length;
        EXPECT_EQ(endOffset, length <= 12 ? 777u : 13u) << length;
    }
    LogCapture log;
    uint64_t endOffset = 0;
    EXPECT_EQ(FLVReader::getDuration(own_.file("missing.flv"), &endOffset), 0);
    EXPECT_TRUE(log.contains("read file error " + own_.file("missing.flv")));
}

TEST_F(FLVReaderTest, FileThatDoesNotOpenYieldsNothingAndSavesNoIndex) {
    const std::string path = own_.file("missing.flv");
    LogCapture log;
    FLVReader reader(path, true, true);
    EXPECT_TRUE(log.contains("Open flv file for reading error " + path));
    EXPECT_EQ(reader.readTag(), nullptr);
    EXPECT_EQ(reader.readTagRaw(), nullptr);
    EXPECT_EQ(reader.seek(5000), 5000);
    EXPECT_EQ(reader.analyzeKeyFrames(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(keyFrameMetaPath(path)));
}

// A client's reader counts its file with the client from its open until the close (ClientFileCharge).
TEST_F(FLVReaderTest, CloseEndsTheReadsAndTheClientsCountOfTheFile) {
    const std::string path = copyOf(audioVideo_, "av.flv");
    const auto client = std::make_shared<ClientFiles>(std::make_shared<AddressDescriptors>(), "192.0.2.7");
    FLVReader reader(path, false, false, client);
    std::unique_ptr<Tag> first(reader.readTag());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(client->held(), 1);
    LogCapture log;
    reader.close();
    EXPECT_TRUE(log.contains("close file " + path + ": successfully"));
    EXPECT_EQ(client->held(), 0);
    EXPECT_EQ(reader.readTag(), nullptr);
}

TEST_F(FLVReaderTest, VideoDataRateOfTheFirstOnMetaData) {
    auto fileWith = [&](const std::string& firstTag) {
        const std::string path = own_.file("rate.flv");
        std::filesystem::remove(keyFrameMetaPath(path));
        writeWholeFile(path, flvbytes::fileHeader() + firstTag + flvbytes::tag(9, 0, flvbytes::avcBody(true, 1, "k")));
        return path;
    };
    PropertyMap numeric;
    numeric.emplace("videodatarate", std::make_unique<IntegerObject>(500.7));
    PropertyMap text;
    text.emplace("videodatarate", std::make_unique<StringObject>("500"));
    PropertyMap absent;
    absent.emplace("width", std::make_unique<IntegerObject>(320));
    // "onMetaData" followed by an AMF0 object (marker 3) instead of an ECMA array.
    std::string object = flvbytes::onMetaData(numeric);
    object[13] = 3;
    object.erase(14, 4);

    EXPECT_EQ(FLVReader::getVideoDataRate(fileWith(flvbytes::tag(18, 0, flvbytes::onMetaData(numeric)))), 500);
    EXPECT_EQ(FLVReader::getVideoDataRate(fileWith(flvbytes::tag(18, 0, flvbytes::onMetaData(text)))), 0);
    EXPECT_EQ(FLVReader::getVideoDataRate(fileWith(flvbytes::tag(18, 0, flvbytes::onMetaData(absent)))), 0);
    EXPECT_EQ(FLVReader::getVideoDataRate(fileWith(flvbytes::tag(18, 0, object))), 0);
    EXPECT_EQ(FLVReader::getVideoDataRate(fileWith(flvbytes::tag(18, 0, std::string("\x02\x00", 2)))), 0);
    EXPECT_EQ(FLVReader::getVideoDataRate(fileWith(flvbytes::tag(8, 0, flvbytes::aacBody(1, "a")))), 0);
    EXPECT_EQ(FLVReader::getVideoDataRate(own_.file("missing.flv")), 0);
}
