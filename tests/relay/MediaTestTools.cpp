#include "tests/relay/MediaTestTools.h"

#include "common/JsonText.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <map>

namespace relaytest {

namespace {

// FFmpeg's own messages would bury the test output; the transfer program silences them the same way.
const bool kQuietFfmpeg = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
}();

}  // namespace

bool runFfmpeg(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-y"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    const int status = testsupport::runProgram(command, output);
    EXPECT_EQ(status, 0) << output;
    return status == 0;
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
