// Recording of live channels by the built zelkhub: ffmpeg publishes, the recordings are checked with
// ffprobe and flvmeta, and the record index is read as the recording manager reads it.
#include "tests/support/RtmpTestServer.h"
#include "tests/support/Eventually.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/SpawnedProgram.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/stat.h>

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int kClientTimeoutMs = 60000;

// Two channels that record while they are published: a plain FLV file and one rewritten with its key
// frames when the recording ends.
const char kRecordingChannels[] =
    R"(<live id="3" appname="live" livename="plain" recordType="2" format="flv" flvKeyframe="0" />)"
    R"(<live id="4" appname="live" livename="indexed" recordType="2" format="flv" flvKeyframe="2" />)";

std::vector<std::string> publishCommand(const std::string& url, int seconds) {
    const std::string duration = std::to_string(seconds);
    return {"ffmpeg", "-hide_banner", "-loglevel", "warning", "-nostdin", "-re", "-f", "lavfi", "-i",
            "testsrc=size=320x240:rate=25:duration=" + duration, "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100:duration=" + duration, "-c:v", "libx264", "-preset", "ultrafast",
            "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-b:a", "64k", "-f", "flv", url};
}

// The one record of a channel in the index text: its element, or "".
std::string recordOf(const std::string& index, const std::string& name) {
    const size_t at = index.find("livename=\"" + name + "\"");
    if (at == std::string::npos) return "";
    const size_t start = index.rfind("<record ", at);
    const size_t end = index.find("</record>", at);
    return end == std::string::npos ? "" : index.substr(start, end + 9 - start);
}

std::string attribute(const std::string& record, const std::string& name) {
    const size_t at = record.find(" " + name + "=\"");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 3;
    return record.substr(start, record.find('"', start) - start);
}

std::string fileOf(const std::string& record) {
    const size_t start = record.find('>') + 1;
    return record.substr(start, record.find("</record>") - start);
}

// The attribute names of a record element in their order.
std::string attributeNames(const std::string& record) {
    std::string names;
    size_t at = record.find(' ');
    while (at != std::string::npos && at < record.find('>')) {
        const size_t equals = record.find('=', at);
        names += (names.empty() ? "" : " ") + record.substr(at + 1, equals - at - 1);
        at = record.find("\" ", equals);
        if (at != std::string::npos) ++at;
    }
    return names;
}

int64_t fileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// codec_name lines and the duration of a file as ffprobe sees it.
std::string probeStreams(RtmpTestServer& server, const std::string& path, const std::string& tag) {
    SpawnedProgram probe({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of",
                          "default=nw=1", path},
                         server.file(tag + ".out"), server.file(tag + ".err"));
    EXPECT_EQ(0, probe.wait(kClientTimeoutMs)) << readWholeFile(server.file(tag + ".err"));
    return readWholeFile(server.file(tag + ".out"));
}

double durationIn(const std::string& probed) {
    const size_t at = probed.find("duration=");
    return at == std::string::npos ? 0 : std::atof(probed.c_str() + at + 9);
}

}  // namespace

TEST(RecordingEndToEnd, PublishedChannelsAreRecordedIntoCheckedFilesAndClosedInTheIndex) {
    RtmpTestServer::Options options;
    options.extraChannels = kRecordingChannels;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string indexPath = server.file("recordIndex/recordIndex.xml");

    SpawnedProgram plain(publishCommand(server.url("live/plain"), 10), server.file("plain.out"), server.file("plain.err"));
    SpawnedProgram indexed(publishCommand(server.url("live/indexed"), 10), server.file("indexed.out"),
                           server.file("indexed.err"));
    ASSERT_TRUE(eventually([&] {
        const std::string index = readWholeFile(indexPath);
        return !recordOf(index, "plain").empty() && !recordOf(index, "indexed").empty();
    }, std::chrono::seconds(20))) << server.log();
    const std::string recording = recordOf(readWholeFile(indexPath), "plain");
    EXPECT_EQ(attributeNames(recording), "id appname livename createDate status append");
    EXPECT_EQ(attribute(recording, "status"), "0");
    EXPECT_EQ(attribute(recording, "append"), "false");

    EXPECT_EQ(0, plain.wait(kClientTimeoutMs)) << readWholeFile(server.file("plain.err"));
    EXPECT_EQ(0, indexed.wait(kClientTimeoutMs)) << readWholeFile(server.file("indexed.err"));
    ASSERT_TRUE(eventually([&] {
        const std::string index = readWholeFile(indexPath);
        return attribute(recordOf(index, "plain"), "status") == "1" && attribute(recordOf(index, "indexed"), "status") == "1";
    }, std::chrono::seconds(20))) << readWholeFile(indexPath);

    const std::string index = readWholeFile(indexPath);
    for (const char* name : {"plain", "indexed"}) {
        const std::string record = recordOf(index, name);
        EXPECT_EQ(attributeNames(record), "id appname livename createDate status append endDate") << record;
        const std::string file = fileOf(record);
        EXPECT_NE(file.find(server.file(std::string("data/live/") + name + "/")), std::string::npos) << file;
        const std::string probed = probeStreams(server, file, name);
        EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
        EXPECT_NE(probed.find("codec_name=aac"), std::string::npos) << probed;
        EXPECT_NEAR(durationIn(probed), 10.0, 1.5) << probed;
        for (const std::string& code : flvmetaErrorCodes(file)) {
            EXPECT_TRUE(code == "E60077" || code == "E60078") << name << ": " << code;
        }
    }

    // The rewritten file lists its key frames, each at a video key-frame tag.
    const std::string file = readWholeFile(fileOf(recordOf(index, "indexed")));
    const std::vector<FlvTag> tags = readFlvTags(fileOf(recordOf(index, "indexed")));
    ASSERT_FALSE(tags.empty());
    const std::string metaData(tags[0].body.begin(), tags[0].body.end());
    size_t at = metaData.find("filepositions");
    ASSERT_NE(at, std::string::npos);
    at += std::strlen("filepositions");
    ASSERT_EQ(metaData[at], 0x0A);
    const uint32_t count = uint32_t(uint8_t(metaData[at + 1])) << 24 | uint32_t(uint8_t(metaData[at + 2])) << 16 |
                           uint32_t(uint8_t(metaData[at + 3])) << 8 | uint8_t(metaData[at + 4]);
    EXPECT_GE(count, 9u);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t bits = 0;
        for (int b = 0; b < 8; ++b) bits = bits << 8 | uint8_t(metaData[at + 5 + 9 * i + 1 + b]);
        double value;
        std::memcpy(&value, &bits, sizeof(value));
        const size_t position = static_cast<size_t>(value);
        ASSERT_LT(position + 11, file.size());
        EXPECT_EQ(file[position], 9) << "key frame " << i;
        EXPECT_EQ(uint8_t(file[position + 11]) >> 4, 1) << "key frame " << i;
    }
    EXPECT_TRUE(server.running());
}

TEST(RecordingEndToEnd, RecordingCutOffByAKilledServerIsClosedAtTheNextStart) {
    RtmpTestServer::Options options;
    options.extraChannels = kRecordingChannels;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string indexPath = server.file("recordIndex/recordIndex.xml");
    SpawnedProgram publisher(publishCommand(server.url("live/plain"), 30), server.file("publish.out"),
                             server.file("publish.err"));
    std::string file;
    ASSERT_TRUE(eventually([&] {
        file = fileOf(recordOf(readWholeFile(indexPath), "plain"));
        return !file.empty() && fileSize(file) > 200000;
    }, std::chrono::seconds(30))) << server.log();
    server.kill(SIGKILL);
    publisher.signal(SIGKILL);
    EXPECT_EQ(attribute(recordOf(readWholeFile(indexPath), "plain"), "status"), "0");

    server.restart();
    ASSERT_TRUE(eventually([&] { return attribute(recordOf(readWholeFile(indexPath), "plain"), "status") == "1"; },
                           std::chrono::seconds(30))) << readWholeFile(indexPath);
    const std::string probed = probeStreams(server, file, "recovered");
    EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
    EXPECT_GT(durationIn(probed), 1.0) << probed;
}
