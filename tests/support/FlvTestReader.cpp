/*
 * Reads FLV files byte by byte into tags, and calls external tools for the rest. ffmpeg, run
 * through std::system, makes the test files. ffprobe and flvmeta, run through popen, report on
 * them, and jsoncpp parses flvmeta's report. The layout assumed is a header whose length sits in
 * bytes 5 to 8 and a 4-byte previous-tag size. After that, each tag is an 11-byte header, its body
 * and a 4-byte trailer.
 */
#include "tests/support/FlvTestReader.h"

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

std::vector<FlvTag> readFlvTags(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<FlvTag> tags;
    // Less than 13 bytes (a 9-byte header plus the first previous-tag size) or no "FLV" signature
    // gives no tags.
    if (file.size() < 13 || file[0] != 'F' || file[1] != 'L' || file[2] != 'V') return tags;
    // The big-endian header length plus 4 skips the first previous-tag size: 9 + 4 starts the tags
    // at 13.
    size_t offset = (size_t(file[5]) << 24 | size_t(file[6]) << 16 | size_t(file[7]) << 8 | file[8]) + 4;
    while (offset + 11 <= file.size()) {
        const uint8_t* h = file.data() + offset;
        size_t size = size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3];
        // A tag whose body or trailer runs past the end stops the loop, so a torn last tag is
        // dropped.
        if (offset + 11 + size + 4 > file.size()) break;
        FlvTag tag;
        // Only the low five bits are the type; the upper three are dropped.
        tag.type = h[0] & 0x1F;
        // Bytes 4 to 6 hold the low 24 bits and byte 7 the top byte. For example, bytes 00 01 00
        // 02 give 0x02000100, which is 33554688.
        tag.timestamp = static_cast<int32_t>(uint32_t(h[7]) << 24 | uint32_t(h[4]) << 16 | uint32_t(h[5]) << 8 | h[6]);
        tag.body.assign(h + 11, h + 11 + size);
        tags.push_back(std::move(tag));
        offset += 11 + size + 4;
    }
    return tags;
}

size_t flvBytesOf(const std::vector<FlvTag>& tags) {
    // Each tag adds 11 + body + 4. Tags of 100 and 20 bytes give 13 + 115 + 35 = 163.
    size_t bytes = 13;
    for (const FlvTag& tag : tags) bytes += 11 + tag.body.size() + 4;
    return bytes;
}

double metaDataDuration(const FlvTag& tag) {
    const std::string body(tag.body.begin(), tag.body.end());
    const size_t at = body.find("duration");
    // Only the first "duration" is looked at. It must be followed by AMF0 type byte 0 and 8 value
    // bytes: 8 name bytes + 1 type byte + 8 = 17. Any tag other than a data tag gives -1.
    if (tag.type != 18 || at == std::string::npos || at + 17 > body.size() || body[at + 8] != 0) return -1;
    uint64_t bits = 0;
    // The big-endian bytes are assembled into 64 bits, and memcpy then reads them as the double.
    for (int b = 0; b < 8; ++b) bits = bits << 8 | static_cast<uint8_t>(body[at + 9 + b]);
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

std::string makeTestFlv(const std::string& folder, double seconds, int gop, bool withAudio) {
    // The name comes from the options, for example "av50.flv" for audio with gop 50, so `folder`
    // needs its trailing separator. The same options overwrite the same file, because of -y.
    std::string path = folder + (withAudio ? "av" : "v") + std::to_string(gop) + ".flv";
    std::string command = "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=25";
    if (withAudio) command += " -f lavfi -i sine=frequency=440:sample_rate=44100";
    // The -g and -keyint_min values match and scene cuts are off, so key frames fall exactly every
    // `gop` frames: gop 50 gives one every 2 s at 25 fps.
    command += " -t " + std::to_string(seconds) + " -pix_fmt yuv420p -c:v libx264 -g " + std::to_string(gop) +
               " -keyint_min " + std::to_string(gop) + " -sc_threshold 0";
    if (withAudio) command += " -c:a aac -b:a 64k";
    command += " -f flv -y " + path;
    return std::system(command.c_str()) == 0 ? path : "";
}

std::string makeTestAudioFlv(const std::string& folder, double seconds) {
    std::string path = folder + "a.flv";
    std::string command = "ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
                          std::to_string(seconds) + " -c:a aac -b:a 64k -f flv -y " + path;
    return std::system(command.c_str()) == 0 ? path : "";
}

std::vector<ProbedPacket> probePackets(const std::string& path) {
    std::vector<ProbedPacket> packets;
    // csv=p=0 drops the section name, leaving lines of codec_type,dts,size,flags.
    std::string command = "ffprobe -v error -show_entries packet=codec_type,dts,size,flags -of csv=p=0 " + path;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return packets;
    char line[256];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        // codec_type,dts,size,flags
        std::stringstream fields(line);
        ProbedPacket packet;
        std::string dts, size, flags;
        if (!std::getline(fields, packet.kind, ',') || !std::getline(fields, dts, ',') ||
            !std::getline(fields, size, ',') || !std::getline(fields, flags)) {
            // Lines with fewer than four fields are skipped.
            continue;
        }
        packet.dts = std::stoll(dts);
        packet.size = std::stoi(size);
        // The flags field starts with 'K' on a key packet.
        packet.key = !flags.empty() && flags[0] == 'K';
        packets.push_back(packet);
    }
    pclose(pipe);
    return packets;
}

std::vector<std::string> flvmetaErrorCodes(const std::string& path) {
    std::string text;
    FILE* pipe = popen(("flvmeta --check --json " + path).c_str(), "r");
    if (pipe != nullptr) {
        char chunk[4096];
        size_t got;
        while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) text.append(chunk, got);
        pclose(pipe);
    }
    Json::Value report;
    std::string errors;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // No output, text that is not JSON, or a report without "messages" all give the one code "no
    // report". This keeps them apart from an empty list, which means no errors were found.
    if (!reader->parse(text.data(), text.data() + text.size(), &report, &errors) || !report.isMember("messages")) {
        return {"no report"};
    }
    std::vector<std::string> codes;
    for (const Json::Value& message : report["messages"]) {
        const std::string level = message["level"].asString();
        // Messages at other levels are skipped.
        if (level == "error" || level == "fatal") codes.push_back(message["code"].asString());
    }
    return codes;
}
