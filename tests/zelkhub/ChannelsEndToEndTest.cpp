// The server's own channels in the built zelkhub, played by ffmpeg and ffprobe: a file-fed channel,
// always-on channels (still frame and files), the preset stand-by stream, play lists (a looping file and
// a live item), a replacement window and the advertisement before a channel.
#include "tests/support/Eventually.h"
#include "tests/support/LogLines.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/OneRequestHttpServer.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"
#include "tests/support/ThreadCount.h"
#include "tests/zelkhub/LibrtmpPlayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cmath>
#include <ctime>
#include <sstream>
#include <thread>

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int kClientTimeoutMs = 60000;

// `seconds` of H.264 (key frame every second) and AAC, made by ffmpeg as `file`.
void makeClip(const std::string& file, int seconds, const std::string& size = "320x240") {
    testsupport::TestMedia media;
    media.seconds = seconds;
    media.size = size;
    media.videoOptions = {"-preset", "ultrafast", "-keyint_min", "25", "-sc_threshold", "0"};
    testsupport::makeTestClip(media, file);
}

testsupport::TestMedia publishedMedia(int seconds) {
    testsupport::TestMedia media;
    media.seconds = seconds;
    return media;
}

std::vector<std::string> publishCommand(const std::string& url, int seconds, const std::string& progressFile = "") {
    return testsupport::publishCommand(publishedMedia(seconds), url, progressFile);
}

// ffmpeg copies `seconds` of the stream into `file`.
std::vector<std::string> recordCommand(const std::string& url, int seconds, const std::string& file) {
    return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", url, "-t", std::to_string(seconds),
            "-c", "copy", "-y", file};
}

// "codec_name" lines of what ffprobe finds in the stream.
std::string probeCodecs(RtmpTestServer& server, const std::string& url, const std::string& tag, int* status) {
    SpawnedProgram probe({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", url},
                         server.file(tag + ".out"), server.file(tag + ".err"));
    *status = probe.wait(kClientTimeoutMs);
    return readWholeFile(server.file(tag + ".out"));
}

// The packets' times of one kind in milliseconds.
std::vector<long long> timesOf(const testsupport::ProbedFile& file, const std::string& codecType) {
    std::vector<long long> times;
    for (const testsupport::ProbedPacket& packet : file.packetsOf(codecType)) times.push_back(file.ms(packet, packet.pts));
    return times;
}

// Timestamps never go back and never stand still for more than `equalSteps` steps.
void expectAdvancing(const std::vector<long long>& times, int equalSteps, const std::string& what) {
    int equal = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i], times[i - 1]) << what << " packet " << i;
        if (times[i] == times[i - 1]) ++equal;
    }
    EXPECT_LE(equal, equalSteps) << what;
}

std::string localTimeText(std::time_t at) {
    std::tm local{};
    localtime_r(&at, &local);
    char text[16];
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

class ChannelsEndToEnd : public testing::Test {
protected:
    std::unique_ptr<SpawnedProgram> client(RtmpTestServer& server, const std::vector<std::string>& command,
                                           const std::string& tag) {
        return std::make_unique<SpawnedProgram>(command, server.file(tag + ".out"), server.file(tag + ".err"));
    }
    testsupport::TempFolder media_;
};

TEST_F(ChannelsEndToEnd, AFileFedChannelPlaysItsFilesInTurnAtThePaceOfTheMedia) {
    makeClip(media_.file("a.flv"), 5);
    makeClip(media_.file("b.flv"), 5);
    RtmpTestServer::Options options;
    options.extraChannels =
        "<live id=\"3\" appname=\"live\" livename=\"files\" flv=\"" + media_.file("a.flv") + ";" + media_.file("b.flv") + "\" />";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();

    // Fifteen seconds of media, noted as they arrive.
    LibrtmpPlayer player(server.url("live/files"), true);
    ASSERT_TRUE(player.play()) << server.log();
    std::vector<LibrtmpPlayer::Packet> arrived;
    LibrtmpPlayer::Packet packet;
    while (player.next(&packet)) {
        if ((packet.type != 8 && packet.type != 9) || isSequenceHeader(packet)) continue;
        arrived.push_back(packet);
        if (packet.type == 9 && packet.timestamp >= arrived.front().timestamp + 15000) break;
    }
    ASSERT_GT(arrived.size(), 100u) << server.log();
    // At the pace of the media: its fifteen seconds take fifteen on the clock. A player may get up to a
    // group of pictures at once when it joins, and a loaded machine may hold it up a moment at the end.
    const double took = (arrived.back().arrivalMs - arrived.front().arrivalMs) / 1000.0;
    EXPECT_NEAR(took, 15.0, 2.0) << "15 s of media by the clock";

    for (const int type : {9, 8}) {
        const std::vector<uint32_t> times = timestampsOf(arrived, type);
        const char* kind = type == 9 ? "video" : "audio";
        ASSERT_GT(times.size(), 100u) << kind;
        EXPECT_GE(times.back() - times.front(), 14000u) << kind;
        // At most one equal step at each of the two or three file boundaries, and no gap.
        expectAdvancing(std::vector<long long>(times.begin(), times.end()), 3, kind);
        for (size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i] - times[i - 1], 100u) << kind << " " << i;
    }
    EXPECT_TRUE(server.running());
}

TEST_F(ChannelsEndToEnd, AnAlwaysOnChannelShowsTheLastKeyFrameWhileItsPublisherIsAwayThenLiveAgain) {
    RtmpTestServer::Options options;
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"always\" alwaysOn=\"true\" />";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string url = server.url("live/always");

    // The player must come while the first publisher is there (nobody else makes the channel's stream),
    // which leaves a loaded machine seconds to start it.
    std::unique_ptr<SpawnedProgram> first = client(server, publishCommand(url, 8, server.file("first.progress")), "first");
    ASSERT_TRUE(server.waitForLog("ACTION_PUBLISH", 60000));
    ASSERT_TRUE(eventually([&] { return testsupport::publishedSeconds(server.file("first.progress")) >= 1.5; }))
        << readWholeFile(server.file("first.err"));
    std::unique_ptr<SpawnedProgram> probe =
        client(server,
               {"ffprobe", "-v", "error", "-read_intervals", "%+14", "-show_entries", "packet=codec_type,pts_time,flags",
                "-of", "csv=p=0", url},
               "probe");
    ASSERT_EQ(0, first->wait(kClientTimeoutMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // nobody publishes for a while
    std::unique_ptr<SpawnedProgram> second = client(server, publishCommand(url, 8), "second");
    EXPECT_EQ(0, probe->wait(kClientTimeoutMs)) << readWholeFile(server.file("probe.err"));
    second->wait(kClientTimeoutMs);

    // Video packets: live ones 40 ms apart, then key frames 250 ms apart, then live ones again.
    std::vector<std::pair<double, bool>> video;  // time, key
    std::istringstream lines(readWholeFile(server.file("probe.out")));
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 6, "video,") != 0) continue;
        const size_t comma = line.find(',', 6);
        video.emplace_back(std::stod(line.substr(6, comma - 6)), line.find('K', comma) != std::string::npos);
    }
    size_t run = 0, longest = 0, firstAfter = 0;
    for (size_t i = 1; i < video.size(); ++i) {
        const double step = video[i].first - video[i - 1].first;
        if (video[i].second && std::fabs(step - 0.25) < 0.03) {
            if (++run > longest) {
                longest = run;
                firstAfter = i + 1;
            }
        } else {
            run = 0;
        }
    }
    EXPECT_GE(longest, 5u) << "still frames every 250 ms while nobody publishes";
    ASSERT_LT(firstAfter + 10, video.size()) << "live again after the second publisher came";
    for (size_t i = firstAfter + 1; i < firstAfter + 10; ++i) {
        EXPECT_NEAR(video[i].first - video[i - 1].first, 0.04, 0.002) << i;
    }
}

TEST_F(ChannelsEndToEnd, AnAlwaysOnChannelWithFilesAndThePresetStreamPlayWhileNobodyPublishes) {
    makeClip(media_.file("standby.flv"), 3);
    makeClip(media_.file("preset.flv"), 3, "160x120");
    RtmpTestServer::Options options;
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"standby\" alwaysOn=\"true\" alwaysOnFile=\"" +
                            media_.file("standby.flv") + "\" />";
    options.presetFlv = media_.file("preset.flv");
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    int status = 0;
    EXPECT_EQ(probeCodecs(server, server.url("live/standby"), "standby", &status), "h264\naac\n");
    EXPECT_EQ(status, 0);
    // A configured channel without a stream of its own gets the preset stream.
    SpawnedProgram size({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "stream=codec_name,width",
                         "-of", "csv=p=0", server.url("live/stream")},
                        server.file("preset.out"), server.file("preset.err"));
    EXPECT_EQ(0, size.wait(kClientTimeoutMs)) << readWholeFile(server.file("preset.err"));
    EXPECT_EQ(readWholeFile(server.file("preset.out")), "h264,160\n");
}

TEST_F(ChannelsEndToEnd, WithoutAPresetFileAChannelWithoutStreamIsNotFound) {
    RtmpTestServer server(RtmpTestServer::Options{});
    ASSERT_TRUE(server.started()) << server.log();
    int status = 0;
    EXPECT_EQ(probeCodecs(server, server.url("live/stream"), "none", &status), "");
    EXPECT_NE(status, 0);
    EXPECT_TRUE(server.waitForLog("[INFO] play of live/stream refused: the channel is not published", 60000));
}

TEST_F(ChannelsEndToEnd, PlayListsLoopAFileAndPlayALiveChannel) {
    makeClip(media_.file("two.flv"), 2);
    RtmpTestServer::Options options;
    options.extraChannels =
        "<live id=\"3\" appname=\"live\" livename=\"loop\" right=\"5\"><items><item type=\"flv\" id=\"1\" value=\"" +
        media_.file("two.flv") + "\" /></items></live>" +
        "<live id=\"4\" appname=\"live\" livename=\"relay\" right=\"5\"><items><item type=\"live\" id=\"1\" "
        "value=\"live/stream\" /></items></live>";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();

    std::unique_ptr<SpawnedProgram> publisher = client(server, publishCommand(server.url("live/stream"), 12), "publish");
    std::unique_ptr<SpawnedProgram> loop =
        client(server, recordCommand(server.url("live/loop"), 6, server.file("loop.flv")), "loop");
    ASSERT_TRUE(server.waitForLog("ACTION_PUBLISH", 60000));
    int status = 0;
    EXPECT_EQ(probeCodecs(server, server.url("live/relay"), "relay", &status), "h264\naac\n") << "headers first";
    EXPECT_EQ(status, 0);
    ASSERT_EQ(0, loop->wait(kClientTimeoutMs)) << readWholeFile(server.file("loop.err"));
    const testsupport::ProbedFile looped = testsupport::probeFile(server.file("loop.flv"));
    const std::vector<long long> video = timesOf(looped, "video");
    ASSERT_GT(video.size(), 100u);
    EXPECT_GE(video.back() - video.front(), 5500) << "the 2 s file three times";
    expectAdvancing(video, 3, "video");
    expectAdvancing(timesOf(looped, "audio"), 3, "audio");
}

TEST_F(ChannelsEndToEnd, AReplacementWindowJustAheadOfNowReplacesThePublishedInput) {
    // The window is counted from just before the server starts, once the clips are made (encoding them
    // takes long on a loaded machine). It lasts long enough for a loaded machine to start the server and
    // the publisher (seconds each) and for the stream's first look at its windows (3 s after the
    // publication) to come within it: a publication that comes before the window is replaced when it
    // opens, one that comes during it at that first look. The publication outlasts it.
    constexpr int kOpensInSeconds = 7;
    constexpr int kEndsInSeconds = 22;
    constexpr int kPublishSeconds = 32;
    makeClip(media_.file("replace.flv"), 2);
    ASSERT_NE(testsupport::encodedClip(publishedMedia(kPublishSeconds), "flv"), "");
    const std::time_t now = std::time(nullptr);
    if (localTimeText(now) > "23:59:30") GTEST_SKIP() << "the window would pass midnight";
    RtmpTestServer::Options options;
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"replaced\"><replace startTime=\"" +
                            localTimeText(now + kOpensInSeconds) + "\" endTime=\"" +
                            localTimeText(now + kEndsInSeconds) + "\" flv=\"" + media_.file("replace.flv") + "\" /></live>";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    std::unique_ptr<SpawnedProgram> publisher =
        client(server, publishCommand(server.url("live/replaced"), kPublishSeconds), "publish");
    EXPECT_TRUE(server.waitForLog("start replace and flv is " + media_.file("replace.flv"), 60000)) << server.log();
    EXPECT_TRUE(server.waitForLog("end replace and flv is " + media_.file("replace.flv"), 60000));
}

TEST_F(ChannelsEndToEnd, TheAdvertNamedByTheEndpointPlaysBeforeTheChannel) {
    makeClip(media_.file("advert.flv"), 2, "160x120");
    const std::string advert = media_.file("advert.flv");
    testsupport::OneRequestHttpServer endpoint(
        {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(advert.size()) + "\r\n\r\n" + advert});
    RtmpTestServer::Options options;
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"adv\" enableAdv=\"true\" />";
    options.advertisementXml = "<advertisement><get_adv_file url=\"" + endpoint.url("/adv") +
                               "\" user=\"adv\" password=\"secret\" /></advertisement>";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    std::unique_ptr<SpawnedProgram> publisher = client(server, publishCommand(server.url("live/adv"), 12), "publish");
    ASSERT_TRUE(server.waitForLog("ACTION_PUBLISH", 60000));
    std::unique_ptr<SpawnedProgram> player =
        client(server, {"ffprobe", "-v", "error", "-read_intervals", "%+6", "-show_entries", "packet=codec_type,size",
                        "-of", "csv=p=0", server.url("live/adv")},
               "player");
    EXPECT_EQ(0, player->wait(kClientTimeoutMs)) << readWholeFile(server.file("player.err")) << server.log();
    endpoint.join();
    const std::string request = endpoint.request();
    ASSERT_NE(request.find("Authorization: Basic YWR2OnNlY3JldA==\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4),
              "{ \"appname\": \"live\", \"livename\":\"adv\",\"ip\":\"127.0.0.1\"}");

    // The advert's video packets first, in their sizes, then more (live) ones.
    std::vector<int> advertSizes;
    for (const testsupport::ProbedPacket& packet : testsupport::probeFile(advert).packetsOf("video")) {
        advertSizes.push_back(packet.size);
    }
    std::vector<int> played;
    std::istringstream lines(readWholeFile(server.file("player.out")));
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 6, "video,") == 0) played.push_back(std::stoi(line.substr(6)));
    }
    ASSERT_GT(played.size(), advertSizes.size() + 25);
    EXPECT_EQ(std::vector<int>(played.begin(), played.begin() + static_cast<long>(advertSizes.size())), advertSizes);
}

// An advert whose disk does not answer for the disk threads' give-up time (shortened to 2 s): the player,
// who has had the announcement, is told NetStream.Play.StreamNotFound within the limit and a little more,
// under one line for the file system, rather than left waiting as long as the disk holds.
TEST_F(ChannelsEndToEnd, AnAdvertWhoseDiskDoesNotAnswerIsToldAfterTheLimit) {
    constexpr int kGiveUpMs = 2000;
    makeClip(media_.file("held-advert.flv"), 2, "160x120");
    const std::string advert = media_.file("held-advert.flv");
    testsupport::OneRequestHttpServer endpoint(
        {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(advert.size()) + "\r\n\r\n" + advert});
    RtmpTestServer::Options options;
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"adv\" enableAdv=\"true\" />";
    options.advertisementXml = "<advertisement><get_adv_file url=\"" + endpoint.url("/adv") + "\" /></advertisement>";
    options.environment = {"ZELK_TEST_STALLED_WRITES=held-advert.flv", "ZELK_TEST_STALLED_WRITES_SIGNAL=1",
                           "ZELK_TEST_DISK_GIVE_UP_MS=" + std::to_string(kGiveUpMs)};
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    std::unique_ptr<SpawnedProgram> publisher = client(server, publishCommand(server.url("live/adv"), 30), "publish");
    ASSERT_TRUE(server.waitForLog("ACTION_PUBLISH", 60000)) << server.log();
    server.signal(SIGUSR2);  // the advert's disk stops answering

    LibrtmpPlayer player(server.url("live/adv"));
    ASSERT_TRUE(player.play()) << server.log();  // librtmp returns with the announcement (Play.Start)
    LibrtmpPlayer::Packet packet;
    ASSERT_TRUE(eventually(
        [&] { return testsupport::hasLineWith(server.log(), {"disk-calls: a job on " + advert, "has not returned"}); },
        std::chrono::seconds(60)))
        << server.log();
    const auto held = std::chrono::steady_clock::now();
    ASSERT_TRUE(player.until(
        [](const LibrtmpPlayer::Packet& p) {
            return p.type == 9 || (p.type == 20 && p.body.find("NetStream.Play.StreamNotFound") != std::string::npos);
        },
        &packet))
        << server.log();
    EXPECT_EQ(packet.type, 20) << "no media of the advert nor of the channel";
    EXPECT_LE(std::chrono::steady_clock::now() - held, std::chrono::milliseconds(kGiveUpMs + 5000));
    EXPECT_NE(server.log().find("has not answered a call on " + advert + " (an advert's first read)"), std::string::npos)
        << server.log();
    endpoint.join();
    server.signal(SIGUSR2);  // the disk answers again
    EXPECT_TRUE(server.running());
}

// The threads that ask the endpoint start with the first advert: plays of channels without one (each
// play and close stops whatever advert the player had) start none.
TEST_F(ChannelsEndToEnd, AnAdvertEndpointThatRefusesLeavesThePlayerWithTheAnnouncementOnly) {
    testsupport::OneRequestHttpServer endpoint({"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"});
    RtmpTestServer::Options options;
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"adv\" enableAdv=\"true\" />"
                            "<live id=\"4\" appname=\"live\" livename=\"plain\" />";
    options.advertisementXml = "<advertisement><get_adv_file url=\"" + endpoint.url("/adv") + "\" /></advertisement>";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    std::unique_ptr<SpawnedProgram> publisher = client(server, publishCommand(server.url("live/plain"), 30), "publish");
    ASSERT_TRUE(server.waitForLog("ACTION_PUBLISH", 60000)) << server.log();
    int probed = -1;
    EXPECT_NE(probeCodecs(server, server.url("live/plain"), "plain", &probed), "") << server.log();
    EXPECT_EQ(testsupport::threadNamesOf(server.pid()).find("advert-requests"), std::string::npos)
        << testsupport::threadNamesOf(server.pid());
    std::unique_ptr<SpawnedProgram> player =
        client(server, {"ffprobe", "-v", "error", "-rw_timeout", "4000000", "-show_entries", "packet=codec_type", "-of",
                        "csv=p=0", server.url("live/adv")},
               "player");
    EXPECT_TRUE(server.waitForLog("GetAdvFileName response code is 404", 60000));
    EXPECT_NE(testsupport::threadNamesOf(server.pid()).find("advert-requests x2"), std::string::npos)
        << testsupport::threadNamesOf(server.pid());
    player->wait(kClientTimeoutMs);
    EXPECT_EQ(readWholeFile(server.file("player.out")), "");
}

}  // namespace
