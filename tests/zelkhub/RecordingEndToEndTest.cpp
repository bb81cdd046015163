// Recording of live channels by the built zelkhub: ffmpeg publishes, the recordings are checked with
// ffprobe, ffmpeg and flvmeta, and the record index is read as the recording manager reads it.
#include "recording/MP4SegmentFiles.h"
#include "tests/mp4lib/Mp4TestTools.h"
#include "tests/support/Eventually.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/LogLines.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RecordedFiles.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using testsupport::eventually;
using testsupport::localDateSeconds;
using testsupport::occurrences;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;
using testsupport::writeWholeFile;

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

// Every record of a channel in the index text, in order.
std::vector<std::string> recordsOf(const std::string& index, const std::string& name) {
    std::vector<std::string> records;
    const std::string livename = "livename=\"" + name + "\"";
    for (size_t at = index.find(livename); at != std::string::npos; at = index.find(livename, at + 1)) {
        const size_t start = index.rfind("<record ", at);
        const size_t end = index.find("</record>", at);
        if (start != std::string::npos && end != std::string::npos) records.push_back(index.substr(start, end + 9 - start));
    }
    return records;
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
    }, std::chrono::seconds(60))) << server.log();
    const std::string recording = recordOf(readWholeFile(indexPath), "plain");
    EXPECT_EQ(attributeNames(recording), "id appname livename createDate status append");
    EXPECT_EQ(attribute(recording, "status"), "0");
    EXPECT_EQ(attribute(recording, "append"), "false");

    EXPECT_EQ(0, plain.wait(kClientTimeoutMs)) << readWholeFile(server.file("plain.err"));
    EXPECT_EQ(0, indexed.wait(kClientTimeoutMs)) << readWholeFile(server.file("indexed.err"));
    ASSERT_TRUE(eventually([&] {
        const std::string index = readWholeFile(indexPath);
        return attribute(recordOf(index, "plain"), "status") == "1" && attribute(recordOf(index, "indexed"), "status") == "1";
    }, std::chrono::seconds(60))) << readWholeFile(indexPath);

    const std::string index = readWholeFile(indexPath);
    for (const char* name : {"plain", "indexed"}) {
        const std::string record = recordOf(index, name);
        EXPECT_EQ(attributeNames(record), "id appname livename createDate status append endDate") << record;
        const std::string file = fileOf(record);
        EXPECT_NE(file.find(server.file(std::string("data/live/") + name + "/")), std::string::npos) << file;
        // The operator's lines: who published, and which file the recording started and stopped.
        const std::string channel = std::string("live/") + name;
        EXPECT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes " + channel, 30000)) << server.log();
        EXPECT_TRUE(server.waitForLog("[INFO] recording of " + channel + " starts: " + file, 30000)) << server.log();
        EXPECT_TRUE(server.waitForLog("[INFO] recording of " + channel + " stops: " + file, 30000)) << server.log();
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
    EXPECT_TRUE(server.waitForLog("[INFO] record index: the unfinished recording of live/plain is finished: " + file, 30000))
        << server.log();
    const std::string probed = probeStreams(server, file, "recovered");
    EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
    EXPECT_GT(durationIn(probed), 1.0) << probed;
}

namespace {

// Channels that record to MP4 while they are published: two that end each publication (and merge its
// recording once the publisher has left), one that continues its file when the publisher comes
// back within a minute, and one recorded only on command.
const char kMp4Channels[] =
    R"(<live id="5" appname="live" livename="mp4plain" recordType="2" format="mp4" />)"
    R"(<live id="6" appname="live" livename="mp4bframes" recordType="2" format="mp4" />)"
    R"(<live id="7" appname="live" livename="mp4continued" recordType="2" format="mp4" timeToApend="60" />)"
    R"(<live id="8" appname="live" livename="mp4manual" recordType="1" format="mp4" />)";

// An FLV file of H.264 (a key frame a second, `bFrames` B-frames) and AAC, made by ffmpeg.
std::string makeSourceFlv(RtmpTestServer& server, const std::string& name, int bFrames, int seconds, bool video = true) {
    const std::string path = server.file(name);
    std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
    if (video) command.insert(command.end(), {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25"});
    command.insert(command.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t",
                                   std::to_string(seconds)});
    if (video) {
        command.insert(command.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25",
                                       "-bf", std::to_string(bFrames)});
    }
    command.insert(command.end(), {"-c:a", "aac", "-b:a", "64k", "-f", "flv", "-y", path});
    SpawnedProgram make(command, path + ".out", path + ".err");
    EXPECT_EQ(0, make.wait(kClientTimeoutMs)) << readWholeFile(path + ".err");
    return path;
}

// ffmpeg -re -c copy of a file to the channel, `seconds` of it at most; its progress goes to the file
// "<channel>.progress" (tests/support/PublisherProgress.h).
std::vector<std::string> publishFileCommand(RtmpTestServer& server, const std::string& source,
                                            const std::string& channel, int seconds) {
    return {"ffmpeg", "-hide_banner", "-loglevel", "warning", "-nostdin", "-progress", server.file(channel + ".progress"),
            "-re", "-i", source, "-t", std::to_string(seconds), "-c", "copy", "-f", "flv", server.url("live/" + channel)};
}

std::unique_ptr<SpawnedProgram> publishFile(RtmpTestServer& server, const std::string& source,
                                            const std::string& channel, int seconds) {
    return std::make_unique<SpawnedProgram>(publishFileCommand(server, source, channel, seconds),
                                            server.file(channel + ".out"), server.file(channel + ".err"));
}

std::string indexText(RtmpTestServer& server) { return readWholeFile(server.file("recordIndex/recordIndex.xml")); }

// ffmpeg's complaints while it decodes the whole file.
std::string decodeErrors(RtmpTestServer& server, const std::string& path) {
    const std::string err = server.file("decode.err");
    SpawnedProgram decode({"ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"}, server.file("decode.out"),
                          err);
    EXPECT_EQ(0, decode.wait(kClientTimeoutMs));
    return readWholeFile(err);
}

// The checks every merged recording passes: [ftyp][moov][mdat] with 64-bit chunk offsets in each track,
// decoded by ffmpeg without a complaint, video decoding times that rise (of a recording with `video`;
// else one track of sound), and its segments gone.
void expectMergedMp4(RtmpTestServer& server, const std::string& path, bool video = true) {
    EXPECT_EQ(testsupport::boxOrder(path), "ftyp moov mdat") << path;
    EXPECT_EQ(mp4test::countSampleTableBoxes(path, "co64"), video ? 2 : 1);
    EXPECT_EQ(decodeErrors(server, path), "");
    const testsupport::ProbedFile probed = testsupport::probeFile(path);
    const std::vector<testsupport::ProbedPacket> pictures = probed.packetsOf("video");
    EXPECT_FALSE(probed.packetsOf("audio").empty());
    ASSERT_EQ(pictures.empty(), !video);
    for (size_t i = 1; i < pictures.size(); ++i) ASSERT_GT(pictures[i].dts, pictures[i - 1].dts) << "frame " << i;
    EXPECT_EQ(nextSegmentNumber(path), 1) << "segments left next to " << path;
    EXPECT_NE(::access(path.c_str(), F_OK), -1);
    EXPECT_EQ(::access((path + "-new").c_str(), F_OK), -1);
}

}  // namespace

TEST(RecordingEndToEnd, Mp4ChannelRecordingsWithAndWithoutBFramesAreMergedWithTheSourcesFrames) {
    RtmpTestServer::Options options;
    options.extraChannels = kMp4Channels;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string plainSource = makeSourceFlv(server, "plain.flv", 0, 10);
    const std::string bFramesSource = makeSourceFlv(server, "bframes.flv", 2, 10);
    const std::pair<std::string, std::string> channels[] = {{"mp4plain", plainSource}, {"mp4bframes", bFramesSource}};

    std::vector<std::unique_ptr<SpawnedProgram>> publishers;
    for (const auto& channel : channels) publishers.push_back(publishFile(server, channel.second, channel.first, 10));
    for (size_t i = 0; i < publishers.size(); ++i) {
        EXPECT_EQ(0, publishers[i]->wait(kClientTimeoutMs)) << readWholeFile(server.file(channels[i].first + ".err"));
    }
    // Without an append time no later publication can continue the recording: it is finished once its
    // publisher has left, not left in segments until the channel is published again.
    for (const auto& channel : channels) {
        const std::string path = fileOf(recordOf(indexText(server), channel.first));
        ASSERT_FALSE(path.empty()) << indexText(server);
        EXPECT_TRUE(server.waitForLog("[INFO] live/" + channel.first + ": its stream closed and no publication "
                                      "continues its recording (no append time), " + path + " is finished",
                                      60000))
            << server.log();
    }
    ASSERT_TRUE(eventually([&] {
        const std::string index = indexText(server);
        return attribute(recordOf(index, "mp4plain"), "status") == "1" &&
               attribute(recordOf(index, "mp4bframes"), "status") == "1";
    }, std::chrono::seconds(30))) << indexText(server);

    for (const auto& channel : channels) {
        SCOPED_TRACE(channel.first);
        const std::string path = fileOf(recordOf(indexText(server), channel.first));
        EXPECT_EQ(path.substr(path.size() - 4), ".mp4");
        expectMergedMp4(server, path);
        const testsupport::ProbedFile recorded = testsupport::probeFile(path);
        const testsupport::ProbedFile published = testsupport::probeFile(channel.second);
        EXPECT_NEAR(recorded.duration, published.duration, 1.0);
        // The recorded frames are the source's from a key frame on, each with its pts - dts.
        const std::vector<testsupport::ProbedPacket> video = recorded.packetsOf("video");
        const std::vector<testsupport::ProbedPacket> source = published.packetsOf("video");
        size_t first = 0;
        while (first < source.size() && source[first].hash != video[0].hash) ++first;
        ASSERT_LT(first, source.size());
        ASSERT_LE(first + video.size(), source.size());
        bool reordered = false;
        for (size_t i = 0; i < video.size(); ++i) {
            const testsupport::ProbedPacket& from = source[first + i];
            ASSERT_EQ(video[i].hash, from.hash) << "frame " << i;
            const long long offset = published.ms(from, from.pts) - published.ms(from, from.dts);
            EXPECT_EQ(recorded.ms(video[i], video[i].pts) - recorded.ms(video[i], video[i].dts), offset) << "frame " << i;
            reordered = reordered || offset != 0;
        }
        EXPECT_EQ(reordered, channel.first == "mp4bframes");
        EXPECT_FALSE(recorded.packetsOf("audio").empty());
    }
    EXPECT_TRUE(server.running());
}

TEST(RecordingEndToEnd, Mp4RecordingContinuedAndCutOffByAKilledServerIsMergedWholeAtTheNextStart) {
    RtmpTestServer::Options options;
    options.extraChannels = kMp4Channels;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string source = makeSourceFlv(server, "source.flv", 2, 30);

    // Published for 4 s, gone, and back within the minute: the second publication continues the file.
    EXPECT_EQ(publishFile(server, source, "mp4continued", 4)->wait(kClientTimeoutMs), 0);
    ASSERT_TRUE(server.waitForLog("Delete live mp4continued ", 60000)) << server.log();
    const std::string path = fileOf(recordOf(indexText(server), "mp4continued"));
    ASSERT_FALSE(path.empty());
    EXPECT_GT(fileSize(segmentPaths(path, 1).data), 10000);
    const auto secondStart = std::chrono::steady_clock::now();
    std::unique_ptr<SpawnedProgram> second = publishFile(server, source, "mp4continued", 30);
    ASSERT_TRUE(eventually([&] { return fileSize(segmentPaths(path, 2).data) > 10000; }, std::chrono::seconds(60)))
        << server.log();
    const std::string progress = server.file("mp4continued.progress");
    ASSERT_TRUE(eventually([&] { return testsupport::publishedSeconds(progress) >= 5; }));
    server.kill(SIGKILL);
    // What the second publisher had sent when the server was killed: at least what its progress says, at
    // most what the clock allows (it sends at the pace of the media).
    const double secondPublished = testsupport::publishedSeconds(progress);
    const double secondSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - secondStart).count();
    second->signal(SIGKILL);
    EXPECT_EQ(attribute(recordOf(indexText(server), "mp4continued"), "status"), "0");
    EXPECT_EQ(fileOf(recordOf(indexText(server), "mp4continued")), path) << "one record, one file";

    // A channel recorded on command keeps its open record and segments for its next publication.
    const std::string manual = server.file("data/live/mp4manual/manual.mp4");
    std::filesystem::create_directories(server.file("data/live/mp4manual"));
    writeWholeFile(segmentPaths(manual, 1).data, std::string(100, 'd'));
    std::string index = indexText(server);
    index.insert(index.rfind("</"), R"(<record id="manual-1" appname="live" livename="mp4manual" status="0">)" +
                                        manual + "</record>");
    writeWholeFile(server.file("recordIndex/recordIndex.xml"), index);

    server.restart();
    ASSERT_TRUE(server.started()) << server.log();
    ASSERT_TRUE(eventually([&] { return attribute(recordOf(indexText(server), "mp4continued"), "status") == "1"; },
                           std::chrono::seconds(30))) << indexText(server);
    expectMergedMp4(server, path);
    const double duration = testsupport::probeFile(path).duration;
    EXPECT_GT(duration, 4 + secondPublished - 3) << "both publications";
    EXPECT_LT(duration, 4 + secondSeconds + 1);
    EXPECT_EQ(attribute(recordOf(indexText(server), "mp4manual"), "status"), "0");
    EXPECT_EQ(fileSize(segmentPaths(manual, 1).data), 100);
    EXPECT_TRUE(server.running());
}

// An MP4 recording whose publisher left is kept for its append time: a stop meanwhile names it, rather
// than say that every recording is closed, and the next start finishes it (and says so once it is).
TEST(RecordingEndToEnd, AnMp4RecordingKeptForItsAppendTimeIsNamedAtTheStopAndFinishedAtTheNextStart) {
    RtmpTestServer::Options options;
    options.extraChannels = R"(<live id="9" appname="live" livename="kept" recordType="2" format="mp4" timeToApend="600" />)";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string source = makeSourceFlv(server, "source.flv", 0, 3);
    EXPECT_EQ(publishFile(server, source, "kept", 3)->wait(kClientTimeoutMs), 0);
    std::string file;
    ASSERT_TRUE(eventually([&] { return !(file = fileOf(recordOf(indexText(server), "kept"))).empty(); },
                           std::chrono::seconds(30)))
        << indexText(server);
    ASSERT_TRUE(server.waitForLog("recording of live/kept stops: " + file, 30000)) << server.log();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(30000), 0) << server.log();
    const std::string log = server.log();
    EXPECT_NE(log.find("[INFO] stopping: " + file + " stays open for its append time; the next start finishes it"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[INFO] stopping: every other recording is closed"), std::string::npos) << log;
    EXPECT_EQ(log.find("stopping: every recording is closed"), std::string::npos) << log;
    EXPECT_EQ(attribute(recordOf(indexText(server), "kept"), "status"), "0");

    server.restart();
    ASSERT_TRUE(server.started()) << server.log();
    ASSERT_TRUE(eventually([&] { return attribute(recordOf(indexText(server), "kept"), "status") == "1"; },
                           std::chrono::seconds(30)))
        << indexText(server);
    EXPECT_TRUE(server.waitForLog("[INFO] record index: the unfinished recording of live/kept is finished: " + file, 30000))
        << server.log();
    expectMergedMp4(server, file);
}

TEST(RecordingEndToEnd, Mp4RecordingInItsDatedFolderPlaysOverRtmpAndRtspFromAVodApplication) {
    RtmpTestServer::Options options;
    // Merged one second after its publisher leaves; the application "live" serves data/live/, where the
    // channel's recordings lie in <name>/<year>/<month>/<day>/.
    options.extraChannels = R"(<live id="9" appname="live" livename="rec" recordType="2" format="mp4" timeToApend="1" />)";
    options.vodInfo = R"(<vods><vod id="2" appname="live" datapath="" sso="false" createDate="2026-01-01 00:00:00" /></vods>)";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string source = makeSourceFlv(server, "source.flv", 0, 4);
    EXPECT_EQ(publishFile(server, source, "rec", 4)->wait(kClientTimeoutMs), 0);
    ASSERT_TRUE(eventually([&] { return attribute(recordOf(indexText(server), "rec"), "status") == "1"; },
                           std::chrono::seconds(30))) << indexText(server);
    const std::string path = fileOf(recordOf(indexText(server), "rec"));
    const std::string prefix = server.file("data/");
    ASSERT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
    const std::string name = path.substr(prefix.size());  // live/rec/<year>/<month>/<day>/[live_rec]_<time>.mp4
    ASSERT_EQ(std::count(name.begin(), name.end(), '/'), 5) << name;

    SpawnedProgram rtmp({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", server.url(name)},
                        server.file("rtmp.out"), server.file("rtmp.err"));
    SpawnedProgram dump({"rtmpdump", "-q", "-r", server.url(name), "-o", server.file("dump.flv")}, server.file("dump.out"),
                        server.file("dump.err"));
    SpawnedProgram rtsp({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name", "-of",
                         "csv=p=0", server.rtspUrl(name)},
                        server.file("rtsp.out"), server.file("rtsp.err"));
    EXPECT_EQ(0, rtmp.wait(kClientTimeoutMs)) << readWholeFile(server.file("rtmp.err"));
    // rtmpdump ends with 2 ("Download may be incomplete") when the last time it received falls short of
    // the announced duration, as in a recording whose last packets start tens of milliseconds before the
    // movie's end: what it received is compared below.
    const int dumped = dump.wait(kClientTimeoutMs);
    EXPECT_TRUE(dumped == 0 || dumped == 2) << dumped << readWholeFile(server.file("dump.err"));
    EXPECT_EQ(0, rtsp.wait(kClientTimeoutMs)) << readWholeFile(server.file("rtsp.err"));
    EXPECT_EQ(readWholeFile(server.file("rtmp.out")), "h264\naac\n");
    const std::string rtspCodecs = readWholeFile(server.file("rtsp.out"));
    EXPECT_NE(rtspCodecs.find("h264"), std::string::npos) << rtspCodecs;
    EXPECT_NE(rtspCodecs.find("aac"), std::string::npos) << rtspCodecs;
    const testsupport::ProbedFile dumpedFile = testsupport::probeFile(server.file("dump.flv"));
    const testsupport::ProbedFile recorded = testsupport::probeFile(path);
    EXPECT_EQ(dumpedFile.packetsOf("video").size(), recorded.packetsOf("video").size());
    EXPECT_EQ(dumpedFile.packetsOf("audio").size(), recorded.packetsOf("audio").size());
}

// An FLV recording on a disk that fills up: the server says so at once (one ERROR line naming the file
// and the error), the file ends on its last whole tag, and once space comes back the recording goes on
// from a key frame; the finished file plays whole, and its header's duration is its last tag's time.
TEST(RecordingEndToEnd, AFullDiskEndsTheFlvFileOnAWholeTagAndTheRecordingGoesOnWhenSpaceComesBack) {
    RtmpTestServer::Options options;
    options.extraChannels = R"(<live id="3" appname="live" livename="full" recordType="2" format="flv" flvKeyframe="0" />)";
    RtmpTestServer server(options);
    const std::string disk = server.file("data/live/full");
    testsupport::SmallDisk small(disk, 512 * 1024);
    if (!small.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (not root?): " << std::strerror(errno);
    // Most of it taken: what the filler frees later is the space that comes back.
    writeWholeFile(disk + "/filler", std::string(384 * 1024, 'x'));
    ASSERT_TRUE(server.started()) << server.log();
    const std::string indexPath = server.file("recordIndex/recordIndex.xml");
    SpawnedProgram publisher(publishCommand(server.url("live/full"), 120), server.file("publish.out"),
                             server.file("publish.err"));
    std::string file;
    ASSERT_TRUE(eventually([&] { return !(file = fileOf(recordOf(readWholeFile(indexPath), "full"))).empty(); },
                           std::chrono::seconds(60)))
        << server.log();
    const std::string refused = "[ERROR] recording " + file + ": the disk refused a write (No space left on device)";
    ASSERT_TRUE(server.waitForLog(refused, 60000)) << server.log();
    std::filesystem::remove(disk + "/filler");
    ASSERT_TRUE(server.waitForLog("recording " + file + ": written again;", 60000)) << server.log();
    const int64_t resumedAt = fileSize(file);
    ASSERT_TRUE(eventually([&] { return fileSize(file) > resumedAt + 20000; }, std::chrono::seconds(60)));
    publisher.signal(SIGKILL);
    publisher.wait(kClientTimeoutMs);
    ASSERT_TRUE(eventually([&] { return attribute(recordOf(readWholeFile(indexPath), "full"), "status") == "1"; },
                           std::chrono::seconds(60)))
        << readWholeFile(indexPath);

    const std::string log = server.log();
    EXPECT_EQ(log.find(refused), log.rfind(refused)) << "logged once";
    // The warning of the frames dropped says the disk refused them: it did not fall behind.
    EXPECT_NE(log.find("[WARN] recording " + file + ": the disk refused a write; frames are dropped up to the next key "
                       "frame"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("the disk does not keep up"), std::string::npos) << log;
    for (const std::string& record : recordsOf(readWholeFile(indexPath), "full")) {
        EXPECT_EQ(attribute(record, "status"), "1") << record;
        EXPECT_EQ(fileOf(record), file) << record;
    }
    const std::vector<FlvTag> tags = readFlvTags(file);
    ASSERT_GT(tags.size(), 2u);
    EXPECT_EQ(static_cast<int64_t>(flvBytesOf(tags)), fileSize(file)) << "the file's tags do not end where the file does";
    EXPECT_EQ(metaDataDuration(tags.front()), tags.back().timestamp / 1000);
    // ffmpeg reads every packet without a complaint.
    SpawnedProgram decode({"ffmpeg", "-v", "error", "-i", file, "-c", "copy", "-f", "null", "-"}, server.file("decode.out"),
                          server.file("decode.err"));
    EXPECT_EQ(decode.wait(kClientTimeoutMs), 0);
    EXPECT_EQ(readWholeFile(server.file("decode.err")), "");
    const std::string probed = probeStreams(server, file, "full");
    EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
}

namespace {

// The number of box lines of one kind ('v' video, 'a' audio) in an MP4 recording's segment.
int segmentSamples(const std::string& box, char kind) {
    const std::string lines = readWholeFile(box);
    int count = 0;
    for (size_t at = 0; at < lines.size();) {
        const size_t end = lines.find('\n', at);
        if (end == std::string::npos) break;  // a line being written
        if (lines[at] == kind) ++count;
        at = end + 1;
    }
    return count;
}

// An MP4 channel that records while published and merges a second after its publisher leaves, on a
// small disk whose space is mostly taken by a filler file.
struct FullMp4Disk {
    static constexpr const char* kChannel =
        R"(<live id="3" appname="live" livename="full" recordType="2" format="mp4" timeToApend="1" />)";
    static RtmpTestServer::Options options(std::vector<std::string> environment) {
        RtmpTestServer::Options options;
        options.extraChannels = kChannel;
        options.environment = std::move(environment);
        return options;
    }
    // `environment`: more variables of the server's ("NAME=value").
    explicit FullMp4Disk(std::vector<std::string> environment = {})
        : server(options(std::move(environment))), disk(server.file("data/live/full")), small(disk, 2048 * 1024) {}
    // The publisher (by default a live one of pictures and sound) is on and the disk, which had
    // `freeBytes` left, has refused the recording's writes.
    void publishUntilRefused(std::vector<std::string> command = {}, int freeBytes = 256 * 1024) {
        writeWholeFile(disk + "/filler", std::string(2048 * 1024 - freeBytes, 'x'));
        ASSERT_TRUE(server.started()) << server.log();
        if (command.empty()) command = publishCommand(server.url("live/full"), 120);
        publisher = std::make_unique<SpawnedProgram>(command, server.file("publish.out"), server.file("publish.err"));
        ASSERT_TRUE(eventually([&] { return !(file = fileOf(recordOf(indexText(server), "full"))).empty(); },
                               std::chrono::seconds(60)))
            << server.log();
        ASSERT_TRUE(server.waitForLog(refusedLine(), 90000)) << server.log();
    }
    std::string refusedLine() const {
        return "[ERROR] MP4 recording " + file + ": the disk refused a write (No space left on device)";
    }
    void leave() {
        publisher->signal(SIGKILL);
        publisher->wait(kClientTimeoutMs);
    }
    // Every record of the channel is finished, and its file is a merged MP4 (with `video`).
    void expectEveryRecordFinishedAndPlayable(bool video = true) {
        const std::vector<std::string> records = recordsOf(indexText(server), "full");
        ASSERT_FALSE(records.empty());
        for (const std::string& record : records) {
            EXPECT_EQ(attribute(record, "status"), "1") << record;
            expectMergedMp4(server, fileOf(record), video);
        }
    }

    RtmpTestServer server;
    std::string disk;
    testsupport::SmallDisk small;
    std::unique_ptr<SpawnedProgram> publisher;
    std::string file;
};

// The publisher's clock: the times (ms) of a published file's packets of one kind, by the hash of their
// data, which the recording keeps as it was; a hash the file has more than once is left out.
std::map<std::string, long long> publishedTimes(const testsupport::ProbedFile& source, const std::string& kind) {
    std::map<std::string, long long> times;
    std::map<std::string, int> seen;
    for (const testsupport::ProbedPacket& packet : source.packetsOf(kind)) {
        if (++seen[packet.hash] == 1) times[packet.hash] = source.ms(packet, packet.dts);
    }
    for (const auto& [hash, count] : seen) {
        if (count > 1) times.erase(hash);
    }
    return times;
}

// The first packet of one kind ("v", "a") that ffmpeg gives after its seek to `ms` in a file, with the
// file's own times: as it is (`copy`, the packet the seek lands on) or decoded (the first frame shown).
// Its time in ms and its size; a time of -1 when ffmpeg gave none.
std::pair<long long, int> firstPacketAfterSeek(const std::string& file, long long ms, const std::string& kind,
                                               bool copy) {
    std::vector<std::string> command = {"ffmpeg", "-v", "error", "-ss", std::to_string(ms / 1000.0), "-i", file,
                                        "-map", "0:" + kind + ":0", "-frames:" + kind, "1", "-copyts"};
    if (copy) command.insert(command.end(), {"-c", "copy"});
    command.insert(command.end(), {"-f", "framecrc", "-"});
    std::string out;
    EXPECT_EQ(testsupport::runProgram(command, out), 0) << out;
    // "#tb 0: 1/12800" then "0,  dts,  pts,  duration,  size, crc".
    long long scale = 0;
    long long dts = 0;
    long long pts = 0;
    long long duration = 0;
    int size = 0;
    const size_t tb = out.find("#tb 0: 1/");
    if (tb != std::string::npos) scale = std::atoll(out.c_str() + tb + 9);
    size_t line = out.find("\n0,");
    if (scale <= 0 || line == std::string::npos ||
        std::sscanf(out.c_str() + line + 1, "0, %lld, %lld, %lld, %d", &dts, &pts, &duration, &size) != 4) {
        ADD_FAILURE() << "no packet after the seek: " << out;
        return {-1, 0};
    }
    return {std::llround(double(pts) * 1000 / double(scale)), size};
}

}  // namespace

// An MP4 recording on a disk that fills up: the segment being written ends on its last whole sample, and
// once space comes back the recording goes on in the next segment (from a key frame, or from any audio
// frame in a recording of sound alone); the merged file holds what was published after the space came
// back, at the times the publisher gave it: the stretch the disk lost stays in the file (a player
// seeking to a moment after it, ffprobe and ffmpeg alike, finds what was published then), and the file
// lasts as long as its record says.
TEST(RecordingEndToEnd, AFullDiskEndsTheMp4SegmentAndTheRecordingGoesOnInTheNextSegmentWhenSpaceComesBack) {
    struct Row {
        const char* name;
        bool video;       // pictures and sound; else sound alone
        int freeBytes;    // of the disk, which the recording fills
        char kind;        // the box lines that count what was recorded
        int resumed;      // of which this many after the space came back: three seconds
        long long seekWindowMs;  // how far before a moment the packet a seek lands on may be
    };
    const Row rows[] = {
        {"pictures and sound", true, 256 * 1024, 'v', 75, 1100},
        {"sound alone", false, 80 * 1024, 'a', 130, 100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FullMp4Disk full;
        if (!full.small.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (not root?): " << std::strerror(errno);
        RtmpTestServer& server = full.server;
        const std::string source = makeSourceFlv(server, "source.flv", 0, 120, row.video);
        full.publishUntilRefused(publishFileCommand(server, source, "full", 120), row.freeBytes);
        if (HasFatalFailure()) return;
        const int beforeRefusal = segmentSamples(segmentPaths(full.file, 1).box, row.kind);
        ASSERT_GT(beforeRefusal, 0);
        // The disk stays full for a while: the length of the stretch lost is what the file must keep.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::filesystem::remove(full.disk + "/filler");
        ASSERT_TRUE(server.waitForLog("recording " + full.file + ": written again;", 60000)) << server.log();
        EXPECT_TRUE(server.waitForLog("[INFO] MP4 recording " + full.file + " goes on in segment 2", 30000))
            << server.log();
        ASSERT_TRUE(eventually([&] { return segmentSamples(segmentPaths(full.file, 2).box, row.kind) >= row.resumed; },
                               std::chrono::seconds(60)))
            << server.log();
        full.leave();
        ASSERT_TRUE(eventually([&] { return attribute(recordOf(indexText(server), "full"), "status") == "1"; },
                               std::chrono::seconds(60)))
            << indexText(server) << server.log();

        const std::string log = server.log();
        EXPECT_EQ(occurrences(log, full.refusedLine()), 1u) << log;
        EXPECT_NE(log.find("[WARN] recording " + full.file + ": the disk refused a write; frames are dropped up to the "
                           "next key frame"),
                  std::string::npos)
            << log;
        full.expectEveryRecordFinishedAndPlayable(row.video);

        // The stream that keeps the time: the pictures, or the sound of a recording without them.
        const std::string kind = row.video ? "video" : "audio";
        const testsupport::ProbedFile merged = testsupport::probeFile(full.file);
        const std::vector<testsupport::ProbedPacket> packets = merged.packetsOf(kind);
        // The sample whose write the disk refused has its box line but not its bytes: it is left out.
        ASSERT_GE(packets.size(), size_t(beforeRefusal) - 1 + size_t(row.resumed)) << "what was published after the "
                                                                                      "space came back";
        // The published file's clock, from the first packet recorded.
        const std::map<std::string, long long> published = publishedTimes(testsupport::probeFile(source), kind);
        const auto firstPublished = published.find(packets.front().hash);
        ASSERT_NE(firstPublished, published.end());
        const long long origin = firstPublished->second - merged.ms(packets.front(), packets.front().dts);
        // The stretch the disk lost: the longest step between two packets of the file, as long as the
        // publisher's.
        size_t gapEnd = 1;
        for (size_t i = 1; i < packets.size(); ++i) {
            if (packets[i].dts - packets[i - 1].dts > packets[gapEnd].dts - packets[gapEnd - 1].dts) gapEnd = i;
        }
        ASSERT_GT(merged.ms(packets[gapEnd], packets[gapEnd].dts) - merged.ms(packets[gapEnd - 1], packets[gapEnd - 1].dts),
                  4000)
            << "the disk refused writes for 5 s";
        // Each packet after the gap is in the file at its time on the publisher's clock since the first.
        std::map<long long, std::string> hashAt;
        size_t known = 0;
        size_t inPlace = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            const long long ms = merged.ms(packets[i], packets[i].dts);
            hashAt[ms] = packets[i].hash;
            const auto found = published.find(packets[i].hash);
            if (i < gapEnd || found == published.end()) continue;
            ++known;
            if (std::llabs(found->second - origin - ms) <= 3) ++inPlace;
        }
        EXPECT_GE(known, (packets.size() - gapEnd) / 4) << "packets after the gap known by their data";
        EXPECT_EQ(inPlace, known) << "packets after the gap at their publisher's times";
        // A seek to a moment after the gap lands on what was published then: ffprobe's and ffmpeg's
        // (the packet it copies from, and the first frame it shows).
        const size_t middle = gapEnd + (packets.size() - gapEnd) / 2;
        const long long moment = merged.ms(packets[middle], packets[middle].dts) + 10;
        std::string probed;
        ASSERT_EQ(testsupport::runProgram({"ffprobe", "-v", "error", "-select_streams", kind.substr(0, 1) + ":0",
                                           "-read_intervals", std::to_string(moment / 1000.0) + "%+#1", "-show_entries",
                                           "packet=pts_time,size", "-of", "csv=p=0", full.file},
                                          probed),
                  0);
        double probedTime = -1;
        int probedSize = 0;
        ASSERT_GE(std::sscanf(probed.c_str(), "%lf,%d", &probedTime, &probedSize), 2) << probed;
        const std::pair<long long, int> copied = firstPacketAfterSeek(full.file, moment, kind.substr(0, 1), true);
        for (const auto& [landed, size] : {std::make_pair(std::llround(probedTime * 1000), probedSize), copied}) {
            EXPECT_LE(landed, moment) << probed;
            EXPECT_GT(landed, moment - row.seekWindowMs) << probed;
            const auto hash = hashAt.find(landed);
            ASSERT_NE(hash, hashAt.end()) << landed;
            const auto when = published.find(hash->second);
            ASSERT_NE(when, published.end()) << landed;
            EXPECT_LE(std::llabs(when->second - origin - landed), 3) << "the packet published then: " << landed;
        }
        const std::pair<long long, int> shown = firstPacketAfterSeek(full.file, moment, kind.substr(0, 1), false);
        EXPECT_NEAR(double(shown.first), double(moment), 50.0) << "the first frame ffmpeg shows after its seek";
        // The file lasts from the first packet to the last, the gap included, with its sound to the end;
        // the record's times say as much.
        const double last = double(merged.ms(packets.back(), packets.back().dts)) / 1000;
        EXPECT_GE(merged.duration, last) << "ffprobe's duration";
        EXPECT_LT(merged.duration, last + 1.0);
        const std::vector<testsupport::ProbedPacket> sound = merged.packetsOf("audio");
        ASSERT_FALSE(sound.empty());
        EXPECT_NEAR(double(merged.ms(sound.back(), sound.back().pts)) / 1000, last, 1.0) << "the sound keeps the gap too";
        const std::string record = recordOf(indexText(server), "full");
        const long long recorded =
            localDateSeconds(attribute(record, "endDate")) - localDateSeconds(attribute(record, "createDate"));
        EXPECT_NEAR(double(recorded), merged.duration, 3.0) << record;
        EXPECT_TRUE(server.running());
    }
}

// A merge that the disk has no room for is tried again until space comes back, the record listed as
// stopped (6) meanwhile, from the moment the recording is over (its publisher gone, its append time
// passed); the record is finished then, with the time the publisher left as its end, not left pointing at
// segments. One ERROR says how much room the merge needs, the tries while the disk stays full (every
// half second here) say nothing more, one INFO says when it is merged, and only then is the recording
// said to be finished.
TEST(RecordingEndToEnd, AnMp4MergeRefusedForWantOfSpaceWaitsAsStoppedWithOneLineAndIsFinishedOnceSpaceComesBack) {
    FullMp4Disk full({"ZELK_TEST_MERGE_RETRY_MS=500"});
    if (!full.small.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (not root?): " << std::strerror(errno);
    full.publishUntilRefused();
    if (HasFatalFailure()) return;
    RtmpTestServer& server = full.server;
    full.leave();
    const std::string noRoom = "[ERROR] MP4 recording " + full.file + " cannot be merged: its disk has no room for the "
                               "merged file (about ";
    ASSERT_TRUE(server.waitForLog(noRoom, 60000)) << server.log();
    EXPECT_NE(server.log().find("free); its segments are kept and the merge is tried again every 500 ms until the disk "
                                "has room"),
              std::string::npos)
        << server.log();
    // Each try leaves its library's words at debug level: the first and four more.
    const std::string tried = "[DEBUG] MP4 merge of " + full.file;
    ASSERT_TRUE(eventually([&] { return occurrences(server.log(), tried) >= 5; }, std::chrono::seconds(60)))
        << server.log();
    std::string stopped;
    ASSERT_TRUE(eventually([&] { return attribute(stopped = recordOf(indexText(server), "full"), "status") == "6"; },
                           std::chrono::seconds(30)))
        << indexText(server);
    EXPECT_FALSE(attribute(stopped, "endDate").empty()) << stopped;
    const std::string finished =
        "[INFO] live/full: no publication within the append time, " + full.file + " is finished";
    {
        const std::string log = server.log();
        EXPECT_EQ(occurrences(log, noRoom), 1u) << log;
        EXPECT_EQ(occurrences(log, "[ERROR] MP4 merge of " + full.file), 0u) << log;
        EXPECT_EQ(occurrences(log, "[WARN] MP4 recording " + full.file), 0u) << log;
        EXPECT_EQ(occurrences(log, full.file + " is finished"), 0u) << log;
    }

    std::filesystem::remove(full.disk + "/filler");
    ASSERT_TRUE(eventually([&] { return attribute(recordOf(indexText(server), "full"), "status") == "1"; },
                           std::chrono::seconds(90)))
        << indexText(server) << server.log();
    const std::string merged =
        "[INFO] MP4 recording " + full.file + " is merged: its disk has room again (the merge waited ";
    ASSERT_TRUE(server.waitForLog(finished, 30000)) << server.log();
    const std::string log = server.log();
    EXPECT_EQ(occurrences(log, merged), 1u) << log;
    EXPECT_EQ(occurrences(log, finished), 1u) << log;
    EXPECT_LT(log.find(merged), log.find(finished)) << log;
    EXPECT_EQ(occurrences(log, noRoom), 1u) << log;
    EXPECT_EQ(occurrences(log, "[ERROR] MP4 merge of " + full.file), 0u) << log;
    // The end is the time the publisher left, before the recording was marked stopped.
    const std::string record = recordOf(indexText(server), "full");
    EXPECT_GT(localDateSeconds(attribute(record, "endDate")), 0) << record;
    EXPECT_LE(localDateSeconds(attribute(record, "endDate")), localDateSeconds(attribute(stopped, "endDate")))
        << record;
    full.expectEveryRecordFinishedAndPlayable();
    EXPECT_TRUE(server.running());
}

// A publisher of an automatically recorded FLV channel that leaves and comes back at once, again and
// again, on a disk slow enough that the earlier recorder's last writes and its close are still under way
// when it comes back (each write of the channel's folder takes a quarter of a second): each publication
// continues the file once the earlier recorder has let go of it, and the file holds every publication.
TEST(RecordingEndToEnd, APublisherBackAtOnceOnASlowDiskIsRecordedWhole) {
    constexpr int kPublications = 3;
    RtmpTestServer::Options options;
    options.extraChannels = R"(<live id="3" appname="live" livename="back" recordType="2" format="flv" )"
                            R"(flvKeyframe="0" timeToApend="60" />)";
    options.environment.push_back("ZELK_TEST_STALLED_WRITES=/data/live/back/");
    options.environment.push_back("ZELK_TEST_STALLED_WRITES_MS=250");
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    // Ten pictures a second, no sound: every picture is one write of the slow disk.
    testsupport::TestMedia media;
    media.seconds = 4;
    media.rate = 10;
    media.audio = false;

    double published = 0;
    for (int n = 1; n <= kPublications; ++n) {
        const std::string progress = server.file("back" + std::to_string(n) + ".progress");
        SpawnedProgram publisher(testsupport::publishCommand(media, server.url("live/back"), progress),
                                 server.file("back.out"), server.file("back.err"));
        ASSERT_EQ(0, publisher.wait(kClientTimeoutMs)) << readWholeFile(server.file("back.err"));
        published += testsupport::publishedSeconds(progress);
    }
    // Every recorder that started has finished and gone (a refused start starts none).
    ASSERT_TRUE(eventually([&] {
        const std::string log = server.log();
        return occurrences(log, "Delete live back ") == occurrences(log, "[INFO] recording of live/back starts");
    }, std::chrono::seconds(180))) << server.log();

    int frames = 0;
    std::string files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server.file("data/live/back"))) {
        if (entry.path().extension() != ".flv") continue;
        files += entry.path().string() + "\n";
        const testsupport::ProbedFile probed = testsupport::probeFile(entry.path().string());
        const std::vector<testsupport::ProbedPacket> video = probed.packetsOf("video");
        frames += static_cast<int>(video.size());
        for (size_t i = 1; i < video.size(); ++i) ASSERT_GT(video[i].dts, video[i - 1].dts) << "frame " << i;
    }
    const double recorded = frames / static_cast<double>(media.rate);
    EXPECT_NEAR(recorded, published, 1.0) << files << server.log();
    EXPECT_EQ(occurrences(server.log(), " are dropped "), 0u) << server.log();
    EXPECT_TRUE(server.running());
}

// A recording that is still being written, asked for from a VOD application that serves its folder: an
// FLV its recorder holds, and an MP4 that is still in its recording's segments. The players are refused
// (the RTMP player with NetStream.Play.StreamNotFound, not a start that sends nothing nor a look for a
// live stream of that name), and the server says at INFO, for each, that the file is being recorded
// rather than log an ERROR without a reason.
TEST(RecordingEndToEnd, ARecordingBeingWrittenIsRefusedToVodPlayersWithALineThatSaysItIsBeingRecorded) {
    RtmpTestServer::Options options;
    options.extraChannels = R"(<live id="3" appname="live" livename="busy" recordType="2" format="flv" flvKeyframe="0" />)"
                            R"(<live id="4" appname="live" livename="busymp4" recordType="2" format="mp4" />)";
    options.vodInfo = R"(<vods><vod id="2" appname="live" datapath="" sso="false" createDate="2026-01-01 00:00:00" /></vods>)";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    struct Row {
        const char* channel;
        // What shows that the recording has written a good part: the file, or its first segment's data.
        std::string (*written)(const std::string& file);
    };
    const Row rows[] = {
        {"busy", [](const std::string& file) { return file; }},
        {"busymp4", [](const std::string& file) { return segmentPaths(file, 1).data; }},
    };
    std::vector<std::unique_ptr<SpawnedProgram>> publishers;
    for (const Row& row : rows) {
        const std::string channel = row.channel;
        publishers.push_back(std::make_unique<SpawnedProgram>(publishCommand(server.url("live/" + channel), 120),
                                                              server.file(channel + ".publish.out"),
                                                              server.file(channel + ".publish.err")));
    }
    for (const Row& row : rows) {
        const std::string channel = row.channel;
        std::string file;
        ASSERT_TRUE(eventually([&] {
            file = fileOf(recordOf(indexText(server), channel));
            return !file.empty() && fileSize(row.written(file)) > 50000;
        }, std::chrono::seconds(60)))
            << channel << "\n" << server.log();
        const std::string name = file.substr(server.file("data/").size());  // live/<channel>/<year>/<month>/<day>/<file>

        SpawnedProgram rtmp({"ffprobe", "-v", "error", "-rw_timeout", "20000000", "-show_entries", "stream=codec_name",
                             "-of", "csv=p=0", server.url(name)},
                            server.file(channel + ".rtmp.out"), server.file(channel + ".rtmp.err"));
        SpawnedProgram http({"curl", "-s", "-g", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                             server.httpUrl("/" + name)},
                            server.file(channel + ".http.out"), server.file(channel + ".http.err"));
        SpawnedProgram rtsp({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "20000000", "-show_entries",
                             "stream=codec_name", "-of", "csv=p=0", server.rtspUrl(name)},
                            server.file(channel + ".rtsp.out"), server.file(channel + ".rtsp.err"));
        rtmp.wait(kClientTimeoutMs);
        http.wait(kClientTimeoutMs);
        rtsp.wait(kClientTimeoutMs);
        EXPECT_EQ(readWholeFile(server.file(channel + ".rtmp.out")), "") << channel;
        EXPECT_EQ(readWholeFile(server.file(channel + ".http.out")), "404") << channel;
        EXPECT_EQ(readWholeFile(server.file(channel + ".rtsp.out")), "") << channel;
        const std::string beingRecorded = "[INFO] " + file + " is being recorded: it can be played once its recording "
                                          "is finished";
        EXPECT_TRUE(eventually([&] { return occurrences(server.log(), beingRecorded) == 3; }, std::chrono::seconds(30)))
            << channel << ": one for each protocol\n" << server.log();
        // The error's description, as ffmpeg prints the StreamNotFound status.
        EXPECT_NE(readWholeFile(server.file(channel + ".rtmp.err")).find("Server error: The stream "), std::string::npos)
            << channel << ": " << readWholeFile(server.file(channel + ".rtmp.err"));
    }
    const std::string log = server.log();
    EXPECT_EQ(log.find("[ERROR] Open flv file for reading error"), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERROR] Open mp4 file for reading error"), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERROR] read file error"), std::string::npos) << log;
    EXPECT_EQ(log.find("no live stream"), std::string::npos) << log;

    // A file refused for another reason is still an ERROR, now with the reason.
    const std::string folder = server.file("data/live/busy/folder.flv");
    std::filesystem::create_directories(folder);
    SpawnedProgram other({"ffprobe", "-v", "error", "-rw_timeout", "20000000", "-show_entries", "stream=codec_name",
                          "-of", "csv=p=0", server.url("live/busy/folder.flv")},
                         server.file("other.out"), server.file("other.err"));
    other.wait(kClientTimeoutMs);
    EXPECT_TRUE(server.waitForLog("[ERROR] Open flv file for reading error " + folder + " (Is a directory)", 30000))
        << server.log();
    for (const std::unique_ptr<SpawnedProgram>& publisher : publishers) {
        publisher->signal(SIGKILL);
        publisher->wait(kClientTimeoutMs);
    }
    EXPECT_TRUE(server.running());
}
