// Fifty channels of the built zelkhub, each with HLS, a UDP-TS target and an RTP copy, cost the server
// no thread of their own: their muxing, segment cutting and RTP hand-over run on the shared pools. A
// player of one of them still gets the whole channel on every output.
#include "common/ServerUtil.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"
#include "tests/support/ThreadCount.h"
#include "tests/support/TsStreamCheck.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int kChannels = 50;
constexpr int kClientTimeoutMs = 60000;

struct ChannelPorts {
    int udpTs = 0;
    int rtpVideo = 0;
    int rtpAudio = 0;
};

// Three UDP ports for each channel, no two alike.
std::vector<ChannelPorts> distinctPorts() {
    std::set<int> taken;
    auto next = [&taken] {
        int port = testsupport::freeUdpPort();
        while (!taken.insert(port).second) port = testsupport::freeUdpPort();
        return port;
    };
    std::vector<ChannelPorts> ports(kChannels + 1);  // by channel number, from 1
    for (int n = 1; n <= kChannels; ++n) ports[n] = {next(), next(), next()};
    return ports;
}

std::string channelName(int n) { return "ch" + std::to_string(n); }

std::string channelXml(int n, const ChannelPorts& ports) {
    return "<live id=\"" + std::to_string(n + 2) + "\" appname=\"live\" livename=\"" + channelName(n) +
           "\" enableHLS=\"true\" enableTS=\"true\" tsAddress=\"127.0.0.1:" + std::to_string(ports.udpTs) +
           "\" enableRTP=\"true\" rtpIp=\"127.0.0.1\" rtpVideoPort=\"" + std::to_string(ports.rtpVideo) +
           "\" rtpAudioPort=\"" + std::to_string(ports.rtpAudio) + "\" />";
}

// One ffmpeg that sends the same clip, copied, to each channel from `first` to `last` at its own pace:
// fifty encoders would cost the busy machine more than the server does.
std::unique_ptr<SpawnedProgram> publish(RtmpTestServer& server, int first, int last, const std::string& tag) {
    testsupport::TestMedia media;
    media.seconds = 120;  // longer than the test needs on a busy machine: the server ends it
    std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                        "-re", "-i", testsupport::encodedClip(media, "flv")};
    for (int n = first; n <= last; ++n) {
        for (const char* argument : {"-map", "0", "-c", "copy", "-f", "flv"}) command.push_back(argument);
        command.push_back(server.url("live/" + channelName(n)));
    }
    return std::make_unique<SpawnedProgram>(command, server.file(tag + ".out"), server.file(tag + ".err"));
}

size_t playlistSegments(const RtmpTestServer& server, int n) {
    const std::string text = readWholeFile(server.file("data/live/" + channelName(n) + "/stream.m3u8"));
    size_t segments = 0;
    for (size_t at = text.find(".ts\n"); at != std::string::npos; at = text.find(".ts\n", at + 1)) ++segments;
    return segments;
}

// The segments the channel's playlist lists, one after another in one file, as a player reads them:
// read from the files rather than by a live reader, which a machine busy with fifty channels may slow
// until the playlist has moved past it.
std::string hlsWindow(const RtmpTestServer& server, int n) {
    const std::string folder = "data/live/" + channelName(n) + "/";
    const std::string playlist = readWholeFile(server.file(folder + "stream.m3u8"));
    std::string media;
    for (size_t end = playlist.find(".ts\n"); end != std::string::npos; end = playlist.find(".ts\n", end + 1)) {
        const size_t start = playlist.rfind('/', end) + 1;
        media += readWholeFile(server.file(folder + playlist.substr(start, end + 3 - start)));
    }
    if (media.empty()) return "";
    const std::string file = server.file("hls-window.ts");
    std::ofstream(file, std::ios::binary) << media;
    return file;
}

// The server's threads: its disk writers' and the others.
struct Threads {
    int diskWriters = 0;
    int others = 0;
};

Threads threadsOf(int pid) {
    const int diskWriters = testsupport::threadCountOf(pid, "disk-writers");
    return {diskWriters, testsupport::threadCountOf(pid) - diskWriters};
}

// No thread besides the disk writers is added, and these only in place of threads a disk held: on a
// loaded machine a segment's write may outlast the time after which its thread counts as held, and the
// pool then starts another (up to its bound), each told by a line of the log.
void expectNoThreadAdded(int pid, const Threads& before, const RtmpTestServer& server, const char* what) {
    const Threads now = threadsOf(pid);
    const std::string log = server.log();
    int held = 0;
    for (size_t at = log.find("its thread counts as held"); at != std::string::npos;
         at = log.find("its thread counts as held", at + 1)) {
        ++held;
    }
    EXPECT_EQ(now.others, before.others) << what << ": " << testsupport::threadNamesOf(pid);
    EXPECT_LE(now.diskWriters, before.diskWriters + held)
        << what << ": disk writers beyond those started in place of " << held
        << " held ones: " << testsupport::threadNamesOf(pid);
}

// The channel's HLS has segments and its RTP copy has been attached.
bool channelRunning(const RtmpTestServer& server, const std::string& log, int n) {
    return playlistSegments(server, n) >= 2 &&
           log.find("RTP output of live/" + channelName(n) + " to") != std::string::npos;
}

TEST(ManyChannelsEndToEnd, FiftyChannelsWithTsHlsAndRtpOutputsAddNoThreadAndEachOutputPlays) {
    const std::vector<ChannelPorts> ports = distinctPorts();
    RtmpTestServer::Options options;
    options.extraStartup = "<hls duration=\"1\" slicenum=\"6\" />";
    for (int n = 1; n <= kChannels; ++n) options.extraChannels += channelXml(n, ports[n]);
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const int pid = ServerUtil::findProcessOfProgram(server.file("zelkhub"));
    ASSERT_GT(pid, 0);

    // The first channel, with a player, starts the pools that every channel and player shares.
    std::unique_ptr<SpawnedProgram> first = publish(server, 1, 1, "first");
    ASSERT_TRUE(testsupport::eventually([&] { return channelRunning(server, server.log(), 1); }, std::chrono::seconds(60)))
        << server.log();
    testsupport::expectSoundTs(testsupport::probeTs(server.httpUrl("/ts/live/ch1"), 3), "/ts/ of the first channel");
    const Threads threadsBefore = threadsOf(pid);

    std::unique_ptr<SpawnedProgram> others = publish(server, 2, kChannels, "others");
    for (int n = 2; n <= kChannels; ++n) {
        ASSERT_TRUE(testsupport::eventually([&] { return channelRunning(server, server.log(), n); }, std::chrono::seconds(120)))
            << channelName(n) << readWholeFile(server.file("others.err")) << server.log();
    }
    expectNoThreadAdded(pid, threadsBefore, server, "a channel's outputs start no thread of their own");

    // A player of a channel among them, on each output. The RTP copy is read meanwhile.
    const int n = kChannels / 2;
    const std::string sdp = server.file("rtp.sdp");
    std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=rtp\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       << "m=video " << ports[n].rtpVideo << " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                       << "a=fmtp:96 packetization-mode=1\r\n"
                       << "m=audio " << ports[n].rtpAudio << " RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/1\r\n"
                       << "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                          "indexdeltalength=3;config=1208\r\n";
    SpawnedProgram rtp({"ffprobe", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-analyzeduration", "8000000",
                        "-show_entries", "stream=codec_name", "-of", "csv=p=0", sdp},
                       server.file("rtp.out"), server.file("rtp.err"));
    const std::string path = "live/" + channelName(n);
    testsupport::expectSoundTs(testsupport::probeTs(server.httpUrl("/ts/" + path), 5), "/ts/");
    const std::string window = hlsWindow(server, n);
    ASSERT_FALSE(window.empty());
    testsupport::expectSoundTs(testsupport::probeTs(window), "the HLS window");
    testsupport::expectSoundTs(
        testsupport::probeTs("udp://127.0.0.1:" + std::to_string(ports[n].udpTs) + "?buffer_size=4194304&fifo_size=100000", 5),
        "udp", 10, true);
    ASSERT_EQ(0, rtp.wait(kClientTimeoutMs)) << readWholeFile(server.file("rtp.err"));
    const std::string codecs = readWholeFile(server.file("rtp.out"));
    EXPECT_NE(std::string::npos, codecs.find("h264")) << codecs;
    EXPECT_NE(std::string::npos, codecs.find("aac")) << codecs;

    expectNoThreadAdded(pid, threadsBefore, server, "nor do their players");
    EXPECT_TRUE(server.running());
    if (HasFailure()) ADD_FAILURE() << "the server's log:\n" << server.log();
}

}  // namespace
