/*
 * Runs ffprobe on a transport stream and checks the result with gtest assertions. probeTs spawns
 * ffprobe with stdout and stderr going to files in a temporary folder, parses the codec and packet
 * lines of its CSV output, and scans the debug log for known fault messages. expectSoundTs then
 * checks the exit status, codecs, faults, per-kind packet counts, timestamp order and audio/video
 * start alignment. firstPmtStreamTypes reads stream types straight from the PMT bytes of a raw
 * packet buffer.
 */
#include "tests/support/TsStreamCheck.h"

#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace testsupport {

namespace {

constexpr int kProbeTimeoutMs = 60000;

// Converts seconds text to rounded milliseconds: "1.4" gives 1400; stod throws on text that has no
// number.
long long toMs(const std::string& text) { return std::llround(std::stod(text) * 1000.0); }

}  // namespace

std::vector<TsProbe::Packet> TsProbe::packetsOf(const std::string& kind) const {
    std::vector<Packet> selected;
    for (const Packet& packet : packets) {
        if (packet.kind == kind) selected.push_back(packet);
    }
    return selected;
}

TsProbe probeTs(const std::string& input, int readSeconds, const std::vector<std::string>& extra) {
    TempFolder folder;
    std::vector<std::string> command = {"ffprobe", "-v", "debug"};
    command.insert(command.end(), extra.begin(), extra.end());
    // -read_intervals %+N reads only the first N seconds; 0 or less reads the whole input.
    if (readSeconds > 0) command.insert(command.end(), {"-read_intervals", "%+" + std::to_string(readSeconds)});
    command.insert(command.end(), {"-show_entries", "stream=codec_name:packet=codec_type,pts_time,dts_time,flags", "-of",
                                   "csv=p=0", input});
    TsProbe probe;
    {
        // The wait happens inside this scope, so the output files are read only after it.
        SpawnedProgram program(command, folder.file("out"), folder.file("err"));
        probe.status = program.wait(kProbeTimeoutMs);
    }
    std::istringstream out(readWholeFile(folder.file("out")));
    std::string line;
    while (std::getline(out, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        std::string field;
        while (std::getline(split, field, ',')) fields.push_back(field);
        // With csv=p=0, a stream line is just the codec name and a packet line is
        // type,pts,dts,flags; packets with N/A timestamps are dropped, and a K in flags marks a
        // keyframe.
        if (fields.size() == 1 && !fields[0].empty()) {
            probe.codecs.push_back(fields[0]);
        } else if (fields.size() >= 4 && fields[1] != "N/A" && fields[2] != "N/A") {
            probe.packets.push_back({fields[0], toMs(fields[1]), toMs(fields[2]), fields[3].find('K') != std::string::npos});
        }
    }
    const std::string errors = readWholeFile(folder.file("err"));
    std::istringstream err(errors);
    while (std::getline(err, line)) {
        // A line that matches two of these phrases is recorded twice.
        for (const char* fault : {"Packet corrupt", "Continuity check failed", "Invalid timestamps", "non monotonic"}) {
            if (line.find(fault) != std::string::npos) probe.faults.push_back(line);
        }
    }
    // Only the last 4000 characters of stderr are kept for failure messages.
    if (probe.status != 0) probe.errorText = errors.size() > 4000 ? errors.substr(errors.size() - 4000) : errors;
    return probe;
}

void expectSoundTs(const TsProbe& probe, const std::string& what, size_t minPackets, bool joinsMidStream) {
    EXPECT_EQ(probe.status, 0) << what << ": " << probe.errorText;
    EXPECT_NE(std::find(probe.codecs.begin(), probe.codecs.end(), "h264"), probe.codecs.end()) << what;
    EXPECT_NE(std::find(probe.codecs.begin(), probe.codecs.end(), "aac"), probe.codecs.end()) << what;
    for (const std::string& fault : probe.faults) ADD_FAILURE() << what << ": " << fault;
    for (const char* kind : {"video", "audio"}) {
        const std::vector<TsProbe::Packet> packets = probe.packetsOf(kind);
        EXPECT_GE(packets.size(), minPackets) << what << " " << kind;
        for (size_t i = 0; i < packets.size(); ++i) {
            // Within each kind, PTS must not precede DTS and DTS must strictly increase, so two
            // equal DTS fail.
            EXPECT_GE(packets[i].ptsMs, packets[i].dtsMs) << what << " " << kind << " packet " << i;
            if (i > 0) {
                EXPECT_GT(packets[i].dtsMs, packets[i - 1].dtsMs) << what << " " << kind << " packet " << i;
            }
        }
    }
    const std::vector<TsProbe::Packet> video = probe.packetsOf("video");
    const std::vector<TsProbe::Packet> audio = probe.packetsOf("audio");
    if (!video.empty() && !audio.empty()) {
        // A mid-stream join compares the first DTS, otherwise the first PTS is compared; either
        // way they must be within 100 ms.
        if (joinsMidStream) {
            EXPECT_LE(std::llabs(video.front().dtsMs - audio.front().dtsMs), 100) << what << ": first audio and video DTS";
        } else {
            EXPECT_LE(std::llabs(video.front().ptsMs - audio.front().ptsMs), 100) << what << ": first audio and video PTS";
        }
    }
}

std::vector<int> firstPmtStreamTypes(const uint8_t* packets, size_t size) {
    constexpr size_t kPacketSize = 188;
    constexpr int kPmtPid = 0x42;
    for (size_t at = 0; at + kPacketSize <= size; at += kPacketSize) {
        const uint8_t* packet = packets + at;
        // The PID is the low 5 bits of byte 1 followed by byte 2; only the first packet on kPmtPid
        // is parsed.
        if ((((packet[1] & 0x1F) << 8) | packet[2]) != kPmtPid) continue;
        const uint8_t* payload = packet + 4 + ((packet[3] & 0x20) ? 1 + packet[4] : 0);  // past any stuffing
        const uint8_t* section = payload + 1 + payload[0];                                // and the pointer field
        const int sectionEnd = 3 + (((section[1] & 0x0F) << 8) | section[2]) - 4;        // before the CRC
        if (section + sectionEnd > packet + kPacketSize) return {};  // a table this small fits one packet
        std::vector<int> types;
        // Entries start after the 12-byte fixed part and the program info; each holds a stream
        // type, a PID and an ES info length, 5 bytes plus its info. With section length 23 and no
        // info, sectionEnd is 22 and entries at 12 and 17 give two types.
        for (int entry = 12 + (((section[10] & 0x0F) << 8) | section[11]); entry + 5 <= sectionEnd;
             entry += 5 + (((section[entry + 3] & 0x0F) << 8) | section[entry + 4])) {
            types.push_back(section[entry]);
        }
        return types;
    }
    // When no packet is on that PID, the result is empty.
    return {};
}

}  // namespace testsupport
