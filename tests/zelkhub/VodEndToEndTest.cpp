// On-demand play of FLV and MP4 files by the built zelkhub to ffmpeg, ffprobe and rtmpdump, the play
// names it refuses, and players of a folder whose disk does not answer.
#include "tests/support/FlvTestReader.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>

namespace {

using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int kClientTimeoutMs = 60000;

const char kVodInfo[] = R"(<vods>
    <vod id="2" appname="vod" datapath="" sso="false" createDate="2026-01-01 00:00:00" />
    <vod id="3" appname="secure" datapath="" sso="true" createDate="2026-01-01 00:00:00" />
</vods>)";

// Ten seconds of H.264 with a key frame every second and AAC, made by ffmpeg as `file`.
void makeClip(const std::string& file) {
    testsupport::TestMedia media;
    media.videoOptions = {"-preset", "ultrafast", "-keyint_min", "25", "-sc_threshold", "0"};
    testsupport::makeTestClip(media, file);
}

// "codec packets" per stream of a file, as ffprobe counts them.
std::string packetCounts(const std::string& file) {
    SpawnedProgram probe({"ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=codec_name,nb_read_packets",
                          "-of", "csv=p=0", file},
                         file + ".count", file + ".count.err");
    EXPECT_EQ(0, probe.wait(kClientTimeoutMs)) << readWholeFile(file + ".count.err");
    return readWholeFile(file + ".count");
}

class VodEndToEnd : public ::testing::Test {
protected:
    VodEndToEnd() {
        RtmpTestServer::Options options;
        options.vodInfo = kVodInfo;
        server = std::make_unique<RtmpTestServer>(options);
        std::filesystem::create_directories(server->file("data/vod"));
        std::filesystem::create_directories(server->file("data/secure"));
    }
    std::unique_ptr<SpawnedProgram> client(const std::vector<std::string>& command, const std::string& tag) {
        return std::make_unique<SpawnedProgram>(command, server->file(tag + ".out"), server->file(tag + ".err"));
    }
    std::unique_ptr<RtmpTestServer> server;
};

TEST_F(VodEndToEnd, FlvAndMp4FilesPlayWholeToFfmpegAndRtmpdumpAndSeekToAKeyFrame) {
    for (const char* name : {"clip.flv", "clip.mp4"}) makeClip(server->file(std::string("data/vod/") + name));
    ASSERT_TRUE(server->started()) << server->log();

    std::vector<std::unique_ptr<SpawnedProgram>> clients;
    for (const std::string ending : {"flv", "mp4"}) {
        const std::string url = server->url("vod/clip." + ending);
        clients.push_back(client({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", url},
                                 "probe-" + ending));
        clients.push_back(client({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", url, "-c", "copy",
                                  "-y", server->file("ffmpeg-" + ending + ".flv")},
                                 "ffmpeg-" + ending));
        clients.push_back(client({"rtmpdump", "-q", "-r", url, "-o", server->file("rtmpdump-" + ending + ".flv")},
                                 "rtmpdump-" + ending));
        clients.push_back(client({"ffprobe", "-v", "error", "-read_intervals", "5%+2", "-select_streams", "v",
                                  "-show_entries", "packet=pts_time,flags", "-of", "csv=p=0", url},
                                 "seek-" + ending));
    }
    // Every client ends by itself, the file players once the server has said the file is over.
    for (auto& program : clients) EXPECT_EQ(0, program->wait(kClientTimeoutMs));

    for (const std::string ending : {"flv", "mp4"}) {
        EXPECT_EQ(readWholeFile(server->file("probe-" + ending + ".out")), "h264\naac\n")
            << readWholeFile(server->file("probe-" + ending + ".err"));
        const std::string source = packetCounts(server->file("data/vod/clip." + ending));
        EXPECT_EQ(source, "h264,250\naac,432\n");
        EXPECT_EQ(packetCounts(server->file("ffmpeg-" + ending + ".flv")), source) << "ffmpeg of " << ending;
        EXPECT_EQ(packetCounts(server->file("rtmpdump-" + ending + ".flv")), source) << "rtmpdump of " << ending;

        const std::string seek = readWholeFile(server->file("seek-" + ending + ".out"));
        const std::string first = seek.substr(0, seek.find('\n'));  // "pts_time,flags" of the first video packet
        ASSERT_FALSE(first.empty()) << readWholeFile(server->file("seek-" + ending + ".err"));
        const double time = std::stod(first.substr(0, first.find(',')));
        EXPECT_NE(first.find(",K"), std::string::npos) << ending << ": " << first;
        EXPECT_GE(time, 4.0) << ending;
        EXPECT_LE(time, 6.0) << ending;
    }
    EXPECT_TRUE(server->running());
}

TEST_F(VodEndToEnd, APlayWithAStartTimeBeginsAtTheKeyFrameBeforeIt) {
    testsupport::TestMedia media;
    media.seconds = 15;
    media.videoOptions = {"-preset", "ultrafast", "-keyint_min", "25", "-sc_threshold", "0"};
    for (const char* name : {"long.flv", "long.mp4"}) {
        testsupport::makeTestClip(media, server->file(std::string("data/vod/") + name));
    }
    ASSERT_TRUE(server->started()) << server->log();
    for (const std::string ending : {"flv", "mp4"}) {
        const std::string copy = server->file("from12-" + ending + ".flv");
        auto dump = client({"rtmpdump", "-q", "-A", "12.5", "-r", server->url("vod/long." + ending), "-o", copy},
                           "from12-" + ending);
        ASSERT_EQ(0, dump->wait(kClientTimeoutMs)) << readWholeFile(server->file("from12-" + ending + ".err"));
        SpawnedProgram probe({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                              "packet=pts_time,flags", "-of", "csv=p=0", copy},
                             copy + ".packets", copy + ".packets.err");
        ASSERT_EQ(0, probe.wait(kClientTimeoutMs)) << readWholeFile(copy + ".packets.err");
        const std::string packets = readWholeFile(copy + ".packets");
        const std::string first = packets.substr(0, packets.find('\n'));
        EXPECT_NE(first.find(",K"), std::string::npos) << ending << ": " << first;
        // rtmpdump adds its -A start to the times it writes.
        EXPECT_NEAR(std::stod(first) - 12.5, 12.0, 0.1) << ending << ": the key frame at 12 s, with its own time";
        const size_t pictures = static_cast<size_t>(std::count(packets.begin(), packets.end(), '\n'));
        EXPECT_EQ(pictures, 75u) << ending << ": from 12 s to the end, not from the start";
    }
}

TEST_F(VodEndToEnd, NamesLeavingTheApplicationAndSingleSignOnWithoutTokenAreRefused) {
    makeClip(server->file("data/vod/clip.flv"));
    std::filesystem::copy_file(server->file("data/vod/clip.flv"), server->file("data/outside.flv"));
    std::filesystem::copy_file(server->file("data/vod/clip.flv"), server->file("data/secure/clip.flv"));
    ASSERT_TRUE(server->started()) << server->log();
    struct Case {
        std::string url;
        std::string playPath;  // sent as it stands
    };
    const Case cases[] = {
        {server->url("vod"), "../outside"},
        {server->url("vod"), "../outside.flv"},
        {server->url("vod"), server->file("data/outside.flv")},
        {server->url("secure/clip.flv"), ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> command = {"ffprobe", "-v", "error"};
        if (!c.playPath.empty()) command.insert(command.end(), {"-rtmp_playpath", c.playPath});
        command.push_back(c.url);
        std::unique_ptr<SpawnedProgram> probe = client(command, "refused");
        EXPECT_NE(0, probe->wait(kClientTimeoutMs)) << c.url << " " << c.playPath;
        const std::string errors = readWholeFile(server->file("refused.err"));
        EXPECT_NE(errors.find("cannot be played"), std::string::npos) << c.playPath << errors;
    }
    EXPECT_NE(server->log().find("there is no token for vod app secure"), std::string::npos);
    EXPECT_NE(server->log().find("its sso is \"true\" (conf/vodinfo.xml)"), std::string::npos) << "the setting is named";

    // The same server plays the file of the application itself.
    std::unique_ptr<SpawnedProgram> probe = client({"ffprobe", "-v", "error", server->url("vod/clip.flv")}, "allowed");
    EXPECT_EQ(0, probe->wait(kClientTimeoutMs)) << readWholeFile(server->file("allowed.err"));
}

TEST_F(VodEndToEnd, FilesInSubFoldersPlayToFfprobeAndRtmpdumpAndNamesClimbingOutAreRefused) {
    // ffmpeg reads rtmp://host/vod/sub/dir/m.mp4 as application "vod/sub" and "mp4:dir/m.mp4", librtmp as
    // "vod/sub/dir" and "mp4:m": both name the file two folders deep.
    std::filesystem::create_directories(server->file("data/vod/sub/dir"));
    testsupport::TestMedia media;
    media.seconds = 4;
    for (const char* name : {"m.flv", "m.mp4"}) {
        testsupport::makeTestClip(media, server->file(std::string("data/vod/sub/dir/") + name));
    }
    std::filesystem::copy_file(server->file("data/vod/sub/dir/m.flv"), server->file("data/outside.flv"));
    std::filesystem::copy_file(server->file("data/vod/sub/dir/m.mp4"), server->file("data/outside.mp4"));
    ASSERT_TRUE(server->started()) << server->log();

    std::vector<std::unique_ptr<SpawnedProgram>> clients;
    for (const std::string ending : {"flv", "mp4"}) {
        const std::string url = server->url("vod/sub/dir/m." + ending);
        clients.push_back(client({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", url},
                                 "probe-" + ending));
        clients.push_back(client({"rtmpdump", "-q", "-r", url, "-o", server->file("rtmpdump-" + ending + ".flv")},
                                 "rtmpdump-" + ending));
    }
    for (auto& program : clients) EXPECT_EQ(0, program->wait(kClientTimeoutMs));
    for (const std::string ending : {"flv", "mp4"}) {
        EXPECT_EQ(readWholeFile(server->file("probe-" + ending + ".out")), "h264\naac\n")
            << readWholeFile(server->file("probe-" + ending + ".err"));
        EXPECT_EQ(packetCounts(server->file("rtmpdump-" + ending + ".flv")),
                  packetCounts(server->file("data/vod/sub/dir/m." + ending)))
            << "rtmpdump of " << ending << ": " << readWholeFile(server->file("rtmpdump-" + ending + ".err"));
    }

    // Both players' splits of names that climb from the sub-folder to data/outside.*.
    struct Case {
        std::string app;
        std::string playPath;
    };
    const Case cases[] = {
        {"vod/sub", "mp4:../../outside.mp4"},
        {"vod/sub", "../../outside"},
        {"vod/sub", "flv:../../outside"},
        {"vod/sub/dir", "mp4:../../../outside"},
        {"vod", "sub/mp4:../../outside.mp4"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<SpawnedProgram> probe = client(
            {"ffprobe", "-v", "error", "-rtmp_app", c.app, "-rtmp_playpath", c.playPath, server->url(c.app)}, "refused");
        EXPECT_NE(0, probe->wait(kClientTimeoutMs)) << c.app << " " << c.playPath;
        const std::string errors = readWholeFile(server->file("refused.err"));
        EXPECT_NE(errors.find("cannot be played"), std::string::npos) << c.app << " " << c.playPath << errors;
    }
    EXPECT_TRUE(server->running());
}

// The audio and video tags of an FLV file a player wrote (none when it wrote no file).
size_t mediaTagsOf(const std::string& file) {
    const std::vector<FlvTag> tags = readFlvTags(file);
    return static_cast<size_t>(
        std::count_if(tags.begin(), tags.end(), [](const FlvTag& tag) { return tag.type == 8 || tag.type == 9; }));
}

// The disk of one VOD application's folder stops answering (the test hook holds every disk call named by a
// path in it, from a SIGUSR2 to the next): its players, more of them than the pacing pool has threads, wait
// for their file and get no media, while a player of the same file in another application's folder plays
// it whole at its pace and an HTTP-FLV player of a live channel is served. Once the disk answers, the
// held players play the file whole, at its pace.
TEST(VodStalledDiskEndToEnd, PlayersOfAFolderWhoseDiskDoesNotAnswerWaitWhileOthersArePlayedAndServed) {
    constexpr int kHeldPlayers = 5;
    RtmpTestServer::Options options;
    options.vodInfo = R"(<vods>
    <vod id="2" appname="vod" datapath="" sso="false" createDate="2026-01-01 00:00:00" />
    <vod id="3" appname="held" datapath="" sso="false" createDate="2026-01-01 00:00:00" />
</vods>)";
    // The held players wait for their disk however long the test holds it (the answer to a play past the
    // limit is HeldDiskAnswersEndToEnd's).
    options.environment = {"ZELK_TEST_STALLED_WRITES=/data/held/", "ZELK_TEST_STALLED_WRITES_SIGNAL=1",
                           "ZELK_TEST_DISK_GIVE_UP_MS=600000"};
    RtmpTestServer server(options);
    std::filesystem::create_directories(server.file("data/vod"));
    std::filesystem::create_directories(server.file("data/held"));
    makeClip(server.file("data/vod/clip.flv"));
    std::filesystem::copy_file(server.file("data/vod/clip.flv"), server.file("data/held/clip.flv"));
    ASSERT_TRUE(server.httpStarted()) << server.log();
    testsupport::TestMedia live;
    live.seconds = 120;
    SpawnedProgram publisher(testsupport::publishCommand(live, server.url("live/stream")), server.file("publish.out"),
                             server.file("publish.err"));
    ASSERT_TRUE(server.waitForLog("ACTION_PUBLISH", 60000)) << server.log();
    const auto player = [&server](const std::string& name, const std::string& url) {
        return std::make_unique<SpawnedProgram>(
            std::vector<std::string>{"rtmpdump", "-q", "-m", "300", "-r", url, "-o", server.file(name + ".flv")},
            server.file(name + ".out"), server.file(name + ".err"));
    };

    server.signal(SIGUSR2);  // the folder's disk stops answering
    std::vector<std::unique_ptr<SpawnedProgram>> held;
    for (int i = 0; i < kHeldPlayers; ++i) held.push_back(player("held" + std::to_string(i), server.url("held/clip.flv")));
    // Their look-ups of the file ("clip", as rtmpdump names it) are the calls held, named by the file.
    const std::string heldLine = "disk-calls: a job on " + server.file("data/held/clip") + " has not returned";
    ASSERT_TRUE(server.waitForLog(heldLine, 60000)) << server.log();

    const auto otherStart = std::chrono::steady_clock::now();
    std::unique_ptr<SpawnedProgram> other = player("other", server.url("vod/clip.flv"));
    SpawnedProgram httpFlv({"curl", "-sS", "--max-time", "6", "-o", server.file("live.flv"),
                            server.httpUrl("/flv/live/stream")},
                           server.file("live.out"), server.file("live.err"));
    EXPECT_EQ(0, other->wait(kClientTimeoutMs)) << readWholeFile(server.file("other.err"));
    const std::string source = packetCounts(server.file("data/vod/clip.flv"));
    EXPECT_EQ(packetCounts(server.file("other.flv")), source);
    // Ten seconds of media, at most two of them ahead of playback.
    EXPECT_GE(std::chrono::steady_clock::now() - otherStart, std::chrono::seconds(7)) << "played at its pace";
    httpFlv.wait(kClientTimeoutMs);  // ends at its time limit
    const std::vector<FlvTag> liveTags = readFlvTags(server.file("live.flv"));
    EXPECT_GT(std::count_if(liveTags.begin(), liveTags.end(), [](const FlvTag& tag) { return tag.type == 9; }), 25)
        << "the HTTP-FLV player is served: " << readWholeFile(server.file("live.err"));
    for (int i = 0; i < kHeldPlayers; ++i) {
        const std::string name = "held" + std::to_string(i);
        EXPECT_TRUE(held[static_cast<size_t>(i)]->running()) << name << ": " << readWholeFile(server.file(name + ".err"));
        EXPECT_EQ(mediaTagsOf(server.file(name + ".flv")), 0u) << name << " got media while its disk did not answer";
    }

    server.signal(SIGUSR2);  // the disk answers again
    const auto released = std::chrono::steady_clock::now();
    for (int i = 0; i < kHeldPlayers; ++i) {
        const std::string name = "held" + std::to_string(i);
        EXPECT_EQ(0, held[static_cast<size_t>(i)]->wait(kClientTimeoutMs)) << readWholeFile(server.file(name + ".err"));
        EXPECT_EQ(packetCounts(server.file(name + ".flv")), source) << name;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - released, std::chrono::seconds(7)) << "played at its pace";
    EXPECT_TRUE(server.running());
}

}  // namespace
