#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Media files made by ffmpeg at test time from lavfi sources (160x120 pictures at 25 fps with a key
// frame every second, 44.1 kHz AAC, three seconds), and what ffprobe reads from files: the real tools
// are the tests' fixtures and oracle.
enum class Mp4Fixture {
    DefaultLayout,  // H.264 + AAC as ffmpeg writes it: [ftyp, free, mdat, moov]
    FastStart,      // the same with -movflags +faststart: [ftyp, moov, free, mdat]
    AudioOnly,
    VideoOnly,
    AllKeyFrames,   // H.264 of key frames only (no "stss" box), no audio
    BFrames,        // H.264 with two B-frames between references, and AAC
    Mpeg4Video,     // MPEG-4 part 2 video ("mp4v") and AAC
};

// Writes the fixture to `path`; false (with ffmpeg's complaint added as a test failure) when ffmpeg
// fails.
bool makeMp4(Mp4Fixture fixture, const std::string& path);

// Runs a program to its end with its standard output in `output`; its exit status, or -1.
int runProgram(const std::vector<std::string>& arguments, std::string& output);

struct ProbedPacket {
    int stream = 0;
    long long pts = 0;
    long long dts = 0;
    int size = 0;
    bool key = false;
    std::string hash;  // MD5 of the packet data
};

struct ProbedStream {
    std::string codecType;  // "video", "audio"
    int timeBaseDen = 1;    // the time base is 1/timeBaseDen
};

struct ProbedFile {
    std::vector<ProbedStream> streams;
    std::vector<ProbedPacket> packets;  // in file order
    double duration = 0;                // the format's, in seconds

    // The packets of the stream of that codec type, in order.
    std::vector<ProbedPacket> packetsOf(const std::string& codecType) const;
    int streamOf(const std::string& codecType) const;
    // A packet's time in milliseconds, rounded.
    long long ms(const ProbedPacket& packet, long long ticks) const;
};

// ffprobe -show_packets with data hashes; an empty result (and a test failure) when ffprobe fails.
ProbedFile probeFile(const std::string& path);

// The top-level boxes of an MP4 file, read without the code under test.
struct TopBox {
    std::string type;
    unsigned long long offset;
    unsigned long long size;
};
std::vector<TopBox> topLevelBoxes(const std::string& path);
std::string boxOrder(const std::string& path);  // "ftyp moov free mdat"

// A hand-made MP4 [ftyp, moov, mdat] whose one video track declares `declaredSamples` samples of one
// byte each, all in one chunk at the start of `mediaBytes` of zero media data.
std::string oneByteSamplesMp4(uint32_t declaredSamples, uint64_t mediaBytes);

}  // namespace testsupport
