// FLV and MP4 files of a VOD application through the built zelkhub, checked with curl, ffprobe and
// ffmpeg: the FLV key-frame table and seeking by file position, MP4 from a start time for Flash players,
// and byte serving with ranges and validators.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/FlvTestReader.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::readWholeFile;
using testsupport::runProgram;

// One transfer made by curl: status, response header and body.
struct Fetched {
    // Status is parsed from curl's -w output; header is the raw text curl saved with -D.
    int status = 0;
    std::string header;
    std::string body;
    std::string bodyPath;  // the body as a file, for ffprobe

    // Searching from "\r\n" skips the status line and needs the exact case of the name. The value
    // starts 4 characters past the CRLF, the name, and ": ", and runs to the next CRLF. A missing
    // field gives an empty string.
    std::string field(const std::string& name) const {
        const size_t at = header.find("\r\n" + name + ": ");
        if (at == std::string::npos) return std::string();
        const size_t begin = at + name.size() + 4;
        return header.substr(begin, header.find("\r\n", begin) - begin);
    }
};

// The FLV file's key-frame table as the onMetaData of a delivered body announces it: the two strict
// arrays "filepositions" and "times" of the object "keyframes".
struct AnnouncedKeyFrames {
    // Parallel arrays: entry i of each describes the same key frame.
    std::vector<double> positions;
    std::vector<double> times;
};

// Reads 8 bytes big-endian at at and reinterprets their bits as an IEEE 754 double, as an AMF0
// number is stored; the caller must leave 8 bytes available.
double amfNumber(const std::string& bytes, size_t at) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<uint8_t>(bytes[at + i]);
    double value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Reads the strict array of numbers that follows the property name `name` inside `body`.
std::vector<double> numberArray(const std::string& body, const std::string& name) {
    std::vector<double> values;
    std::string key;
    // The key is the property name as AMF0 serializes it: a 16-bit big-endian length, then the
    // bytes. For example, "times" becomes 00 05 "times", so only a property name matches.
    key.push_back(static_cast<char>(name.size() >> 8));
    key.push_back(static_cast<char>(name.size() & 0xFF));
    key += name;
    size_t at = body.find(key);
    // 0x0A is the AMF0 strict-array marker; any other value after the name gives an empty result.
    if (at == std::string::npos || body[at + key.size()] != 0x0A) return values;
    at += key.size() + 1;
    // The array's 32-bit big-endian element count.
    const uint32_t count = uint32_t(uint8_t(body[at])) << 24 | uint32_t(uint8_t(body[at + 1])) << 16 |
                           uint32_t(uint8_t(body[at + 2])) << 8 | uint8_t(body[at + 3]);
    at += 4;
    // Each element is a 1-byte marker plus an 8-byte double, 9 bytes in all. Reading stops at the
    // count, the end of the body, or the first element that is not a number.
    for (uint32_t i = 0; i < count && at + 9 <= body.size(); ++i, at += 9) {
        if (body[at] != 0) break;  // number marker
        values.push_back(amfNumber(body, at + 1));
    }
    return values;
}

AnnouncedKeyFrames announcedKeyFrames(const FlvTag& metaData) {
    const std::string body(metaData.body.begin(), metaData.body.end());
    return {numberArray(body, "filepositions"), numberArray(body, "times")};
}

class VodFileDeliveryTest : public testing::Test {
protected:
    // One server serves every test of the suite. The MP4 is 6 s of 25 fps test video with a 440 Hz
    // tone, and -g 25 puts a key frame every 25 frames, once a second. Only the command's success
    // is kept, and SetUp checks it per test.
    static void SetUpTestSuite() {
        RtmpTestServer::Options options;
        options.vodInfo = "<vods><vod id=\"1\" appname=\"vod\" /></vods>";
        server = new RtmpTestServer(options);
        for (const char* folder : {"data", "data/vod", "data/vod/audio"}) ::mkdir(server->file(folder).c_str(), 0755);
        media = server->file("data/vod/");
        flv = makeTestFlv(media, 6, 25, true);
        audioFlv = makeTestAudioFlv(media + "audio/", 6);
        std::string output;
        mp4Ready = runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                               "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                               "-t", "6", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "25", "-c:a", "aac",
                               media + "a.mp4"},
                              output) == 0;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // Each test stops here with the server log if the server or a fixture is not ready.
    void SetUp() override {
        ASSERT_TRUE(server->httpStarted()) << server->log();
        ASSERT_FALSE(flv.empty());
        ASSERT_FALSE(audioFlv.empty());
        ASSERT_TRUE(mp4Ready);
    }

    // curl saves the header and body into the test's downloads folder and prints only the status
    // code; extra arguments go before the URL. Each call overwrites the same two files, so a
    // Fetched's bodyPath holds its body only until the next fetch.
    Fetched fetch(const std::string& target, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments = {"curl", "-s", "--max-time", "20", "-D", downloads.file("header"),
                                              "-o", downloads.file("body"), "-w", "%{http_code}"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(server->httpUrl(target));
        std::string output;
        EXPECT_EQ(runProgram(arguments, output), 0) << target;
        Fetched fetched;
        // For example, "206" becomes 206.
        fetched.status = std::atoi(output.c_str());
        fetched.header = readWholeFile(downloads.file("header"));
        fetched.body = readWholeFile(downloads.file("body"));
        fetched.bodyPath = downloads.file("body");
        return fetched;
    }

    static RtmpTestServer* server;
    static std::string media;
    static std::string flv;       // H.264 + AAC, a key frame every second (media + "av25.flv")
    static std::string audioFlv;  // AAC alone (media + "audio/a.flv")
    static bool mp4Ready;         // media + "a.mp4": H.264 + AAC as ffmpeg lays it out (moov last)
    testsupport::TempFolder downloads;
};

RtmpTestServer* VodFileDeliveryTest::server = nullptr;
std::string VodFileDeliveryTest::media;
std::string VodFileDeliveryTest::flv;
std::string VodFileDeliveryTest::audioFlv;
bool VodFileDeliveryTest::mp4Ready = false;

TEST_F(VodFileDeliveryTest, FlvFileComesWithItsKeyFrameTable) {
    const Fetched whole = fetch("/vod/av25.flv");
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.field("Content-Type"), "Video/x-flv");
    EXPECT_EQ(whole.field("Content-Length"), std::to_string(whole.body.size()));
    const std::vector<FlvTag> tags = readFlvTags(whole.bodyPath);
    ASSERT_FALSE(tags.empty());
    ASSERT_EQ(tags[0].type, 18);
    const AnnouncedKeyFrames announced = announcedKeyFrames(tags[0]);

    // Every key frame that ffprobe finds is announced, at its tag's position and in whole seconds.
    std::string probed;
    // Lists each video packet's pos, dts and flags as CSV; key frames carry K in flags.
    ASSERT_EQ(runProgram({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pos,dts,flags",
                          "-of", "csv=p=0", flv},
                         probed),
              0);
    int keyFrames = 0;
    std::vector<double> probedPositions;
    for (size_t line = 0; line < probed.size(); line = probed.find('\n', line) + 1) {
        const std::string entry = probed.substr(line, probed.find('\n', line) - line);
        // ffprobe prints its fields in its own order: dts, pos, flags.
        if (entry.find(",K") == std::string::npos) continue;
        ++keyFrames;
        // atoll stops at the first comma and so reads dts; the number after that comma is pos.
        const long long dts = std::atoll(entry.c_str());
        const double position = std::atof(entry.c_str() + entry.find(',') + 1);
        probedPositions.push_back(position);
        bool listed = false;
        for (size_t i = 0; i < announced.positions.size() && i < announced.times.size(); ++i) {
            // The FLV dts is in milliseconds and announced times are whole seconds, truncated, so
            // 2040 would become 2.
            listed = listed || (announced.positions[i] == position && announced.times[i] == static_cast<double>(dts / 1000));
        }
        EXPECT_TRUE(listed) << "key frame at " << position;
    }
    // Six seconds with one key frame a second gives six.
    EXPECT_EQ(keyFrames, 6);
    // Exactly those: the AVC sequence header and ffmpeg's end-of-sequence tag say "key frame" too, but a
    // player cannot start with them.
    EXPECT_EQ(announced.positions.size(), static_cast<size_t>(keyFrames));
    ASSERT_EQ(announced.times.size(), announced.positions.size());

    // After the header and the new onMetaData the file follows from its first media tag: its own
    // metadata, with other positions, is left out.
    const std::string file = readWholeFile(flv);
    // The delivered onMetaData tag: an 11-byte tag header, its body, and the 4-byte previous-tag
    // size.
    const size_t metaDataTagSize = 11 + tags[0].body.size() + 4;
    const std::vector<FlvTag> fileTags = readFlvTags(flv);
    ASSERT_EQ(fileTags.at(0).type, 18) << "ffmpeg writes its onMetaData first";
    // The source's media starts after the 9-byte FLV header and first 4-byte previous-tag size (13
    // bytes), then its own metadata tag.
    const size_t fileMediaAt = 13 + 11 + fileTags[0].body.size() + 4;
    EXPECT_EQ(whole.body.substr(13 + metaDataTagSize), file.substr(fileMediaAt));
    int metaDataTags = 0;
    for (const FlvTag& tag : tags) metaDataTags += tag.type == 18;
    EXPECT_EQ(metaDataTags, 1);
    // Each announced position is the tag header of a video key frame in the file.
    for (double position : announced.positions) {
        // Byte 0 of a tag is its type, 9 for video; byte 11 begins the video body, whose upper
        // four bits are the frame type, 1 for a key frame.
        const auto at = static_cast<size_t>(position);
        ASSERT_LT(at + 12, file.size());
        EXPECT_EQ(file[at], 9) << at;
        EXPECT_EQ(static_cast<uint8_t>(file[at + 11]) >> 4, 1) << at;
    }

    // Seeking by one of the positions: a key frame comes first, after the video and audio configurations.
    const auto second = static_cast<size_t>(probedPositions.at(2));
    const Fetched seek = fetch("/vod/av25.flv?start=" + std::to_string(second));
    ASSERT_EQ(seek.status, 200);
    EXPECT_EQ(seek.field("Content-Length"), std::to_string(seek.body.size()));
    // The test expects files beside the FLV, with ".dec" and ".adc" added to its name, to hold the
    // video and audio configuration tag bodies.
    const std::string config = readWholeFile(flv + ".dec");
    ASSERT_GT(config.size(), 5u);
    EXPECT_EQ(config.substr(0, 2), std::string("\x17\x00", 2)) << "the AVC sequence header";
    // The signature, version 1, and flags 5: audio and video present.
    EXPECT_EQ(seek.body.substr(0, 5), "FLV\x01\x05");
    const std::string audioConfig = readWholeFile(flv + ".adc");
    ASSERT_EQ(audioConfig.substr(0, 2), std::string("\xAF\x00", 2)) << "the AAC sequence header";
    const std::vector<FlvTag> seekTags = readFlvTags(seek.bodyPath);
    ASSERT_GE(seekTags.size(), 3u);
    EXPECT_EQ(std::string(seekTags[0].body.begin(), seekTags[0].body.end()), config);
    EXPECT_EQ(std::string(seekTags[1].body.begin(), seekTags[1].body.end()), audioConfig);
    // Skips the 13-byte header and the two configuration tags, each 11 + body + 4 bytes; the rest
    // must be the file from the requested position, byte for byte.
    EXPECT_EQ(seek.body.substr(13 + 11 + config.size() + 4 + 11 + audioConfig.size() + 4), file.substr(second));
    for (const FlvTag& tag : seekTags) EXPECT_NE(tag.type, 18) << "no onMetaData in the middle of the file";
    // The file's AAC is mono: with its configuration the player knows, not guesses stereo.
    std::string channels;
    ASSERT_EQ(runProgram({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=channels", "-of",
                          "csv=p=0", seek.bodyPath},
                         channels),
              0);
    EXPECT_EQ(channels, "1\n");
    const std::vector<ProbedPacket> packets = probePackets(seek.bodyPath);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].kind, "video");
    EXPECT_TRUE(packets[0].key);
    // The copied tags keep the file's own timestamps, so the first dts is near 2000 ms rather than
    // 0.
    EXPECT_NEAR(static_cast<double>(packets[0].dts), 2000, 200);
}

TEST_F(VodFileDeliveryTest, FlvStartsOutsideTheFileAreNotSatisfiable) {
    const std::string size = std::to_string(readWholeFile(flv).size());
    // A start equal to the size is the first byte past the end; it, a negative start and one
    // beyond 64 bits each get 416.
    for (const std::string& start : {size, std::string("-13"), std::string("99999999999999999999")}) {
        EXPECT_EQ(fetch("/vod/av25.flv?start=" + start).status, 416) << start;
    }
    EXPECT_EQ(fetch("/vod/none.flv").status, 404);
}

TEST_F(VodFileDeliveryTest, AudioOnlyFlvSeeksWithoutAVideoConfiguration) {
    const Fetched whole = fetch("/vod/audio/a.flv");
    ASSERT_EQ(whole.status, 200);
    const std::vector<FlvTag> tags = readFlvTags(whole.bodyPath);
    ASSERT_FALSE(tags.empty());
    const AnnouncedKeyFrames announced = announcedKeyFrames(tags[0]);
    ASSERT_GT(announced.positions.size(), 10u) << "every audio tag is a place to start";

    // The middle entry of the announced table.
    const auto position = static_cast<size_t>(announced.positions[announced.positions.size() / 2]);
    const Fetched seek = fetch("/vod/audio/a.flv?start=" + std::to_string(position));
    ASSERT_EQ(seek.status, 200);
    const std::string audioConfig = readWholeFile(audioFlv + ".adc");
    ASSERT_GT(audioConfig.size(), 2u);
    // The offset is 13 header bytes plus one AAC configuration tag; no video configuration tag
    // comes before the file's bytes.
    EXPECT_EQ(seek.body.substr(13 + 11 + audioConfig.size() + 4), readWholeFile(audioFlv).substr(position))
        << "the header, the AAC configuration, then the file";
    const std::vector<ProbedPacket> packets = probePackets(seek.bodyPath);
    ASSERT_GT(packets.size(), 10u);
    EXPECT_EQ(packets[0].kind, "audio");
    struct stat info {};
    EXPECT_NE(::stat((audioFlv + ".dec").c_str(), &info), 0) << "no video: no .dec";
    // Waits up to 30000 ms for the failed read of the absent ".dec" file to be logged.
    EXPECT_TRUE(server->waitForLog("read file error " + audioFlv + ".dec", 30000));
}

TEST_F(VodFileDeliveryTest, Mp4PlaysAndSeeksOverHttp) {
    std::string output;
    // ffprobe and ffmpeg read the file straight from the server's URL. "duration=6.0" also matches
    // a longer value such as 6.02.
    ASSERT_EQ(runProgram({"ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name", "-of",
                          "default=nw=1", server->httpUrl("/vod/a.mp4")},
                         output),
              0)
        << output;
    EXPECT_NE(output.find("codec_name=h264"), std::string::npos) << output;
    EXPECT_NE(output.find("codec_name=aac"), std::string::npos) << output;
    EXPECT_NE(output.find("duration=6.0"), std::string::npos) << output;
    const std::string picture = downloads.file("x.png");
    ASSERT_EQ(runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-ss", "3", "-i",
                          server->httpUrl("/vod/a.mp4"), "-frames:v", "1", picture},
                         output),
              0)
        << output;
    EXPECT_GT(readWholeFile(picture).size(), 100u);
}

TEST_F(VodFileDeliveryTest, Mp4ByteRangesAndValidators) {
    const std::string file = readWholeFile(media + "a.mp4");
    const std::string size = std::to_string(file.size());

    const Fetched whole = fetch("/vod/a.mp4");
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, file);
    EXPECT_EQ(whole.field("Accept-Ranges"), "bytes");
    const std::string tag = whole.field("ETag");
    // The weak validator must start with the byte size and a hyphen; rfind at 0 tests the prefix.
    EXPECT_EQ(tag.rfind("W/\"" + size + "-", 0), 0u) << tag;
    EXPECT_FALSE(whole.field("Last-Modified").empty());

    const Fetched two = fetch("/vod/a.mp4", {"-r", "0-1"});
    EXPECT_EQ(two.status, 206);
    EXPECT_EQ(two.field("Content-Range"), "bytes 0-1/" + size);
    EXPECT_EQ(two.body, file.substr(0, 2));
    EXPECT_EQ(two.field("ETag"), tag);

    // "-100" is a suffix range: the last 100 bytes.
    const Fetched last = fetch("/vod/a.mp4", {"-r", "-100"});
    EXPECT_EQ(last.status, 206);
    EXPECT_EQ(last.body, file.substr(file.size() - 100));

    // An end past the file is cut to the last byte, as Content-Range shows.
    const Fetched cut = fetch("/vod/a.mp4", {"-r", "100-999999999"});
    EXPECT_EQ(cut.status, 206);
    EXPECT_EQ(cut.field("Content-Range"), "bytes 100-" + std::to_string(file.size() - 1) + "/" + size);
    EXPECT_EQ(cut.body, file.substr(100));

    const Fetched past = fetch("/vod/a.mp4", {"-r", size + "-"});
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.field("Content-Range"), "bytes */" + size);
    // A reversed range or a unit other than bytes gives 400, and the log below records it.
    EXPECT_EQ(fetch("/vod/a.mp4", {"-H", "Range: bytes=9-3"}).status, 400);
    EXPECT_EQ(fetch("/vod/a.mp4", {"-H", "Range: lines=1-2"}).status, 400);
    EXPECT_TRUE(server->waitForLog("invalid range!!", 30000));

    // A matching If-None-Match wins over Range and gives 304; a different tag falls through to
    // 206.
    const Fetched unchanged = fetch("/vod/a.mp4", {"-r", "0-1", "-H", "If-None-Match: " + tag});
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.field("ETag"), tag);
    EXPECT_EQ(fetch("/vod/a.mp4", {"-r", "0-1", "-H", "If-None-Match: W/\"1-2\""}).status, 206);
    EXPECT_EQ(fetch("/vod/a.mp4", {"-H", "If-None-Match: " + tag}).status, 304) << "also without a Range";
    // A date equal to Last-Modified gives 304, while an older date gives the full 200.
    EXPECT_EQ(fetch("/vod/a.mp4", {"-H", "If-Modified-Since: " + whole.field("Last-Modified")}).status, 304);
    EXPECT_EQ(fetch("/vod/a.mp4", {"-H", "If-Modified-Since: Thu, 01 Jan 2015 00:00:00 GMT"}).status, 200);
    EXPECT_EQ(fetch("/vod/none.mp4", {"-r", "0-1"}).status, 404);
}

TEST_F(VodFileDeliveryTest, FlashPlayersGetTheMp4FromTheStartTime) {
    // -e sends a Referer ending in ".swf"; with start=3, the body is a new MP4 of about 3 s that
    // starts with a key frame.
    const Fetched trimmed = fetch("/vod/a.mp4?start=3", {"-e", "http://site.test/player.swf"});
    ASSERT_EQ(trimmed.status, 200);
    EXPECT_EQ(trimmed.field("Content-Type"), "Video/mp4");
    EXPECT_EQ(trimmed.field("Content-Length"), std::to_string(trimmed.body.size()));
    const testsupport::ProbedFile probed = testsupport::probeFile(trimmed.bodyPath);
    EXPECT_NEAR(probed.duration, 3.0, 0.5);
    const std::vector<testsupport::ProbedPacket> video = probed.packetsOf("video");
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video[0].key);
    // The source has its movie box last: the trimmed file has one, the new one before the kept media data.
    EXPECT_EQ(testsupport::boxOrder(media + "a.mp4"), "ftyp free mdat moov");
    EXPECT_EQ(testsupport::boxOrder(trimmed.bodyPath), "ftyp free moov mdat");
    const std::vector<testsupport::TopBox> boxes = testsupport::topLevelBoxes(trimmed.bodyPath);
    EXPECT_EQ(boxes.back().offset + boxes.back().size, trimmed.body.size());

    const Fetched whole = fetch("/vod/a.mp4", {"-e", "http://site.test/player.swf"});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, readWholeFile(media + "a.mp4")) << "without a start, the file as it is";
    // A start of 60 s is past this 6 s file, so the file comes unchanged, as it does with no start
    // at all.
    const Fetched late = fetch("/vod/a.mp4?start=60", {"-e", "http://site.test/player.swf"});
    EXPECT_EQ(late.status, 200);
    EXPECT_EQ(late.body, readWholeFile(media + "a.mp4")) << "a start past the end leaves the file as it is";
}

}  // namespace
