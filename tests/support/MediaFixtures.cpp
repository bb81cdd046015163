/*
 * Makes MP4 test files in two ways and reads them back. makeMp4 joins ffmpeg option groups chosen
 * per fixture and runs ffmpeg through runProgram, which spawns the program with output files in a
 * temporary folder and waits for it. probeFile runs ffprobe for JSON and fills the streams and
 * packets. topLevelBoxes walks box headers straight from the file. oneByteSamplesMp4 builds a
 * small MP4 in memory from size-prefixed boxes.
 */
#include "tests/support/MediaFixtures.h"

#include "common/JsonText.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace testsupport {

namespace {

constexpr int kToolTimeoutMs = 60000;

const std::vector<std::string> kVideoSource = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=3"};
const std::vector<std::string> kAudioSource = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=3"};
// "-g 25" at 25 fps puts a key frame every second.
const std::vector<std::string> kH264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25"};
const std::vector<std::string> kAac = {"-c:a", "aac", "-b:a", "64k"};

std::vector<std::string> fixtureOptions(Mp4Fixture fixture) {
    std::vector<std::vector<std::string>> parts;
    switch (fixture) {
    case Mp4Fixture::DefaultLayout: parts = {kVideoSource, kAudioSource, kH264, kAac}; break;
    case Mp4Fixture::FastStart: parts = {kVideoSource, kAudioSource, kH264, kAac, {"-movflags", "+faststart"}}; break;
    case Mp4Fixture::AudioOnly: parts = {kAudioSource, kAac}; break;
    case Mp4Fixture::VideoOnly: parts = {kVideoSource, kH264}; break;
    // "-g 1" comes after kH264's "-g 25" on the command line, so it is the value given last.
    case Mp4Fixture::AllKeyFrames: parts = {kVideoSource, kH264, {"-g", "1"}}; break;
    case Mp4Fixture::BFrames:
        // bframes=2 with b-adapt=0 fixes two B-frames between references instead of letting x264
        // choose.
        parts = {kVideoSource, kAudioSource, kH264, {"-x264-params", "bframes=2:b-adapt=0"}, kAac};
        break;
    case Mp4Fixture::Mpeg4Video: parts = {kVideoSource, kAudioSource, {"-c:v", "mpeg4"}, kAac}; break;
    }
    std::vector<std::string> options;
    for (const auto& part : parts) options.insert(options.end(), part.begin(), part.end());
    return options;
}

}  // namespace

int runProgram(const std::vector<std::string>& arguments, std::string& output) {
    TempFolder folder;
    SpawnedProgram program(arguments, folder.file("out"), folder.file("err"));
    // A program that did not start counts as status -1 without any wait.
    int status = program.started() ? program.wait(kToolTimeoutMs) : -1;
    output = readWholeFile(folder.file("out"));
    // Errors are added only on failure, so the output of a run that succeeded, such as probeFile's
    // JSON, stays parseable.
    if (status != 0) output += readWholeFile(folder.file("err"));
    return status;
}

bool makeMp4(Mp4Fixture fixture, const std::string& path) {
    std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    std::vector<std::string> options = fixtureOptions(fixture);
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(path);
    std::string output;
    int status = runProgram(command, output);
    // EXPECT_EQ records a failure carrying ffmpeg's text but lets the caller go on with the false
    // result.
    EXPECT_EQ(status, 0) << output;
    return status == 0;
}

std::vector<ProbedPacket> ProbedFile::packetsOf(const std::string& codecType) const {
    std::vector<ProbedPacket> selected;
    // A codec type that is absent gives stream -1, which no packet has, so the result is empty.
    int stream = streamOf(codecType);
    for (const ProbedPacket& packet : packets) {
        if (packet.stream == stream) selected.push_back(packet);
    }
    return selected;
}

int ProbedFile::streamOf(const std::string& codecType) const {
    for (size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].codecType == codecType) return static_cast<int>(i);
    }
    return -1;
}

long long ProbedFile::ms(const ProbedPacket& packet, long long ticks) const {
    // ticks × 1000 / denominator, rounded: 25600 ticks at 1/12800 give 2000 ms. streams.at throws
    // when the packet's stream has no entry.
    return std::llround(ticks * 1000.0 / streams.at(static_cast<size_t>(packet.stream)).timeBaseDen);
}

ProbedFile probeFile(const std::string& path) {
    std::string text;
    // -show_data_hash fills each packet's data_hash, and -show_entries limits the JSON to the
    // fields read below.
    int status = runProgram({"ffprobe", "-v", "error", "-show_data_hash", "MD5", "-show_entries",
                             "packet=stream_index,pts,dts,size,flags,data_hash:stream=index,codec_type,time_base:"
                             "format=duration",
                             "-of", "json", path},
                            text);
    ProbedFile probed;
    Json::Value root;
    EXPECT_EQ(status, 0) << text;
    // A failed run or JSON that does not parse returns the empty ProbedFile once the failure is
    // recorded.
    if (status != 0 || !parseJsonText(text, root)) return probed;
    for (const Json::Value& stream : root["streams"]) {
        ProbedStream entry;
        entry.codecType = stream["codec_type"].asString();
        std::string timeBase = stream["time_base"].asString();  // "1/12800"
        entry.timeBaseDen = std::stoi(timeBase.substr(timeBase.find('/') + 1));
        probed.streams.push_back(entry);
    }
    for (const Json::Value& packet : root["packets"]) {
        ProbedPacket entry;
        entry.stream = packet["stream_index"].asInt();
        entry.pts = packet["pts"].asInt64();
        entry.dts = packet["dts"].asInt64();
        entry.size = std::stoi(packet["size"].asString());
        // A key frame has a "K" among its flags.
        entry.key = packet["flags"].asString().find('K') != std::string::npos;
        entry.hash = packet["data_hash"].asString();
        probed.packets.push_back(entry);
    }
    probed.duration = std::stod(root["format"].get("duration", "0").asString());
    return probed;
}

std::vector<TopBox> topLevelBoxes(const std::string& path) {
    std::vector<TopBox> boxes;
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    // Measures the file once. The loop stops when fewer than 8 bytes, one box header, remain.
    unsigned long long length = static_cast<unsigned long long>(in.tellg());
    unsigned long long offset = 0;
    while (offset + 8 <= length) {
        unsigned char header[16];
        in.seekg(static_cast<std::streamoff>(offset));
        // The 16 bytes cover the 8-byte header and a 64-bit size that may follow it.
        in.read(reinterpret_cast<char*>(header), 16);
        unsigned long long size = 0;
        // The first four bytes are a big-endian size: 00 00 00 18 gives 24.
        for (int i = 0; i < 4; ++i) size = (size << 8) | header[i];
        // A size of 1 means the real size is the 64-bit value in bytes 8 to 15.
        if (size == 1) {
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | header[i];
        }
        // A size of 0, or any size below 8, stops the walk, because such a size would not move the
        // offset past the header.
        if (size < 8) break;
        boxes.push_back({std::string(reinterpret_cast<char*>(header) + 4, 4), offset, size});
        offset += size;
    }
    return boxes;
}

std::string boxOrder(const std::string& path) {
    std::string order;
    for (const TopBox& box : topLevelBoxes(path)) order += (order.empty() ? "" : " ") + box.type;
    return order;
}

namespace {

std::string bigEndian(uint64_t value, int bytes) {
    std::string out;
    // Most significant byte first: 24 in 4 bytes gives 00 00 00 18.
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

std::string box(const char* type, const std::string& payload) {
    // The size counts its own 8 header bytes, so a 4-byte payload gives size 12.
    return bigEndian(8 + payload.size(), 4) + type + payload;
}

// Version and flags 0, then the fields, 4 bytes each.
std::string fullBox(const char* type, std::initializer_list<uint32_t> fields, size_t padding = 0) {
    std::string payload(4, '\0');
    for (uint32_t field : fields) payload += bigEndian(field, 4);
    return box(type, payload + std::string(padding, '\0'));
}

}  // namespace

std::string oneByteSamplesMp4(uint32_t declaredSamples, uint64_t mediaBytes) {
    const std::string ftyp = box("ftyp", std::string("isom") + bigEndian(512, 4) + "isomavc1");
    const std::string sampleTable =
        box("stbl", fullBox("stts", {1, declaredSamples, 1}) + fullBox("stsz", {1, declaredSamples}) +
                        fullBox("stsc", {1, 1, declaredSamples, 1}) + fullBox("stco", {1, 0}));
    const std::string media =
        box("mdia", fullBox("mdhd", {0, 0, 1000, declaredSamples, 0}) +
                        box("minf", fullBox("vmhd", {0, 0}) + sampleTable));
    // mvhd: times, timescale, duration, then rate, volume, matrix and the rest, zero.
    const std::string moov = box("moov", fullBox("mvhd", {0, 0, 1000, declaredSamples}, 80) + box("trak", media));
    std::string file = ftyp + moov;
    // The chunk starts at the media data's payload.
    const uint64_t chunk = file.size() + 8;
    // From the "stco" type, the offset field lies 12 bytes on: 4 for the type, 4 for version and
    // flags, 4 for the entry count.
    const size_t stco = file.find("stco");
    file.replace(stco + 12, 4, bigEndian(chunk, 4));
    // bigEndian with 4 bytes keeps only the low 32 bits of 8 + mediaBytes.
    return file + bigEndian(8 + mediaBytes, 4) + "mdat" + std::string(mediaBytes, '\0');
}

}  // namespace testsupport
