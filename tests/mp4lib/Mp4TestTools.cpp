/*
 * Runs ffprobe and ffmpeg as child processes and parses their text output, and walks the box
 * structure of a finished MP4 file straight from its bytes. runProgram is the one route to a tool:
 * it captures stdout and stderr into files in the given folder and reads them back, and each probe
 * helper calls it and then parses the captured text. The box helpers read 32-bit big-endian sizes;
 * topLevelBoxes also follows a 64-bit size, countBelow does not. Every run writes the same
 * tool.out and tool.err in its folder, so two runs sharing a folder must not overlap.
 */
#include "tests/mp4lib/Mp4TestTools.h"

#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"

#include <fstream>
#include <map>
#include <sstream>

namespace mp4test {

namespace {

constexpr int kToolTimeoutMs = 60000;

// Splits a compact line such as "stream_index=0|pts=33|dts=0" at each '|', then at the first '=';
// a field without '=' is dropped and a repeated key keeps its last value.
std::map<std::string, std::string> keyValues(const std::string& line) {
    std::map<std::string, std::string> values;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) {
        std::string::size_type equals = field.find('=');
        if (equals != std::string::npos) values[field.substr(0, equals)] = field.substr(equals + 1);
    }
    return values;
}

uint32_t be32(const uint8_t* bytes) {
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

// Counts boxes of `type` below the boxes in [begin, end) of `data`, descending through `path`.
int countBelow(const std::string& data, size_t begin, size_t end, const std::vector<std::string>& path, size_t depth,
               const std::string& type) {
    int count = 0;
    for (size_t offset = begin; offset + 8 <= end;) {
        uint64_t size = be32(reinterpret_cast<const uint8_t*>(data.data() + offset));
        std::string boxType = data.substr(offset + 4, 4);
        // A size below 8 or one running past the enclosing box ends the scan of this level, so a
        // 64-bit box (stored size 1) or a size of 0 stops counting instead of looping or reading
        // outside the parent.
        if (size < 8 || offset + size > end) break;
        // A box counts only once the whole path has been descended, and descent follows only the
        // box named at the current depth; every trak under moov is entered, so counts add up
        // across tracks.
        if (depth == path.size() && boxType == type) ++count;
        if (depth < path.size() && boxType == path[depth]) {
            count += countBelow(data, offset + 8, offset + size, path, depth + 1, type);
        }
        offset += size;
    }
    return count;
}

}  // namespace

int runProgram(const std::vector<std::string>& arguments, const std::string& folder, std::string* out,
               std::string* err) {
    // The folder is joined without a separator, so it must already end with one: "/tmp/x/" gives
    // "/tmp/x/tool.out".
    std::string outPath = folder + "tool.out";
    std::string errPath = folder + "tool.err";
    int status;
    {
        testsupport::SpawnedProgram program(arguments, outPath, errPath);
        status = program.wait(kToolTimeoutMs);
    }
    // The exit status is returned but the probe helpers ignore it and rely on what they can parse.
    if (out != nullptr) *out = testsupport::readWholeFile(outPath);
    if (err != nullptr) *err = testsupport::readWholeFile(errPath);
    return status;
}

std::vector<ProbedPacket> probePackets(const std::string& file, const std::string& folder, bool rawTimes) {
    std::vector<std::string> command = {"ffprobe", "-v", "error"};
    if (rawTimes) command.insert(command.end(), {"-ignore_editlist", "1"});
    command.insert(command.end(), {"-show_entries", "packet=stream_index,pts,dts,size,pos,flags", "-of",
                                   "compact=p=0", file});
    std::string text;
    runProgram(command, folder, &text, nullptr);
    std::vector<ProbedPacket> packets;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::map<std::string, std::string> values = keyValues(line);
        // Only lines carrying both stream_index and pos are packet lines; blank or other lines are
        // skipped.
        if (values.count("stream_index") == 0 || values.count("pos") == 0) continue;
        ProbedPacket packet;
        packet.stream = std::stoi(values["stream_index"]);
        packet.pts = std::stoll(values["pts"]);
        packet.dts = std::stoll(values["dts"]);
        packet.size = uint32_t(std::stoul(values["size"]));
        packet.pos = std::stoull(values["pos"]);
        // ffprobe prints flags as letters, e.g. "K__" for a key packet and "___" otherwise.
        packet.key = values["flags"].find('K') != std::string::npos;
        packets.push_back(packet);
    }
    return packets;
}

// The dump has lines "00000000: 01f4 000b ffe1 ...  text"; the hexadecimal groups end at two spaces.
ByteString probeExtradata(const std::string& file, const std::string& folder, int index) {
    std::string text;
    runProgram({"ffprobe", "-v", "error", "-show_data", "-select_streams", std::to_string(index), "-show_entries",
                "stream=extradata", "-of", "default=nw=1:nk=1", file},
               folder, &text, nullptr);
    ByteString bytes;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::string::size_type colon = line.find(": ");
        // Data lines begin with an eight-digit offset, so their ": " sits exactly at column 8; any
        // other line is skipped.
        if (colon != 8) continue;
        // When a line has no double space, npos makes the length huge and substr takes the rest of
        // the line.
        std::string hex = line.substr(colon + 2, line.find("  ", colon + 2) - colon - 2);
        std::string digits;
        for (char c : hex) {
            if (c != ' ') digits += c;
        }
        // Digits are taken in pairs, so a trailing odd digit is ignored.
        for (size_t i = 0; i + 1 < digits.size(); i += 2) bytes.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

int64_t probeTimeScale(const std::string& file, const std::string& folder, int index) {
    std::string text;
    runProgram({"ffprobe", "-v", "error", "-select_streams", std::to_string(index), "-show_entries",
                "stream=time_base", "-of", "default=nw=1:nk=1", file},
               folder, &text, nullptr);
    // The time base prints as "1/44100", which gives 44100; with no slash, e.g. empty output for a
    // missing stream, the result is 0.
    std::string::size_type slash = text.find('/');
    return slash == std::string::npos ? 0 : std::stoll(text.substr(slash + 1));
}

bool makeFfmpegMp4(const std::string& path, const std::string& folder, int bFrames, double seconds) {
    std::string duration = std::to_string(seconds);
    std::string err;
    int status = runProgram({"ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=160x120:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                             "-t", duration, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bf",
                             std::to_string(bFrames), "-g", "30", "-c:a", "aac", "-b:a", "64k", path},
                            folder, nullptr, &err);
    // Success needs exit status 0 and an empty stderr; with "-v error" stderr holds only errors.
    return status == 0 && err.empty();
}

std::vector<std::string> topLevelBoxes(const std::string& file) {
    std::vector<std::string> types;
    std::ifstream in(file, std::ios::binary);
    uint64_t offset = 0;
    uint8_t header[16];
    // Each box is reached by seeking to its start; the loop ends when the 8-byte header read fails
    // at end of file.
    while (in.seekg(std::streamoff(offset)) && in.read(reinterpret_cast<char*>(header), 8)) {
        uint64_t size = be32(header);
        types.emplace_back(reinterpret_cast<char*>(header + 4), 4);
        // A stored size of 1 means the real size follows as 64 bits; the type was already
        // recorded.
        if (size == 1 && in.read(reinterpret_cast<char*>(header + 8), 8)) {
            size = (uint64_t(be32(header + 8)) << 32) | be32(header + 12);
        }
        // A size of 0 or below 8 stops the walk, since advancing by it would not reach a next box.
        if (size < 8) break;
        offset += size;
    }
    return types;
}

int countSampleTableBoxes(const std::string& file, const std::string& type) {
    std::string data = testsupport::readWholeFile(file);
    return countBelow(data, 0, data.size(), {"moov", "trak", "mdia", "minf", "stbl"}, 0, type);
}

ByteString fileBytes(const std::string& path, uint64_t offset, size_t length) {
    std::ifstream in(path, std::ios::binary);
    ByteString bytes(length);
    in.seekg(std::streamoff(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(length));
    // Trimming to gcount returns only the bytes present: a range past the end gives fewer bytes,
    // or none.
    bytes.resize(size_t(in.gcount()));
    return bytes;
}

}  // namespace mp4test
