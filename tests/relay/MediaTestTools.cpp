#include "tests/relay/MediaTestTools.h"

#include "common/JsonText.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <map>

namespace relaytest {

namespace {

// FFmpeg's own messages would bury the test output; the transfer program silences them the same way.
const bool kQuietFfmpeg = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
}();

}  // namespace

const std::vector<uint8_t> kSps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0C, 0xDA, 0x02, 0x80, 0xF6, 0x84, 0x00, 0x00,
                                   0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xC8, 0x3C, 0x50, 0xAA, 0x80};
const std::vector<uint8_t> kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x0F, 0xC8};
const std::vector<uint8_t> kIdr = {0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
const std::vector<uint8_t> kSlice = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x0C, 0x12};

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

bool runFfmpeg(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-y"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    const int status = testsupport::runProgram(command, output);
    EXPECT_EQ(status, 0) << output;
    return status == 0;
}

bool inBandParameterSetsFlv(const std::string& path) {
    return runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "2", "-c:v", "libx264", "-preset",
                      "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-map", "0:v", "-f", "tee", "[f=flv]" + path});
}

bool stereoThenMonoTs(const std::string& path) {
    // Two MPEG-TS files with the same programme and the second's times after the first's, joined byte by
    // byte: a demuxer sees one stream whose audio changes from two channels to one.
    std::string joined;
    for (const int channels : {2, 1}) {
        const std::string part = path + ".part" + std::to_string(channels);
        if (!runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000", "-t", "2", "-c:v", "libx264", "-preset", "ultrafast",
                        "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "mp2", "-ac", std::to_string(channels),
                        "-output_ts_offset", channels == 2 ? "0" : "2", "-f", "mpegts", part})) {
            return false;
        }
        joined += testsupport::readWholeFile(part);
        std::remove(part.c_str());
    }
    testsupport::writeWholeFile(path, joined);
    return true;
}

std::vector<StreamFacts> probeStreams(const std::string& path) {
    std::string text;
    const int status = testsupport::runProgram(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height,sample_rate,channels",
         "-of", "json", path},
        text);
    std::vector<StreamFacts> streams;
    Json::Value root;
    EXPECT_EQ(status, 0) << text;
    if (status != 0 || !parseJsonText(text, root)) return streams;
    for (const Json::Value& stream : root["streams"]) {
        StreamFacts facts;
        facts.type = stream["codec_type"].asString();
        facts.codec = stream["codec_name"].asString();
        facts.width = stream.get("width", 0).asInt();
        facts.height = stream.get("height", 0).asInt();
        facts.sampleRate = std::stoi(stream.get("sample_rate", "0").asString());
        facts.channels = stream.get("channels", 0).asInt();
        streams.push_back(facts);
    }
    return streams;
}

std::string decodeComplaints(const std::string& path) {
    std::string output;
    const int status =
        testsupport::runProgram({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"},
                                output);
    if (status != 0 && output.empty()) output = "ffmpeg exited with " + std::to_string(status);
    return output;
}

std::string dtsProblems(const testsupport::ProbedFile& file) {
    std::map<int, long long> last;
    for (const testsupport::ProbedPacket& packet : file.packets) {
        const auto previous = last.find(packet.stream);
        if (previous != last.end()) {
            const bool video = file.streams[packet.stream].codecType == "video";
            if (video ? packet.dts <= previous->second : packet.dts < previous->second) {
                return "stream " + std::to_string(packet.stream) + ": dts " + std::to_string(packet.dts) + " after " +
                       std::to_string(previous->second);
            }
        }
        last[packet.stream] = packet.dts;
    }
    return "";
}

}  // namespace relaytest
