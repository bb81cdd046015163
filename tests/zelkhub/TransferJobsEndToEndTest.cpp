// Pulled channels, transcoded outputs and re-publishing in the built zelkhub: the transfer program's
// media jobs are served by the stand-in (tests/support/TransferJobsStandIn), re-publishing goes to
// Debian's nginx with its RTMP module, and what players receive is checked with ffprobe and with a
// librtmp player that notes when each packet arrives.
#include "tests/support/Eventually.h"
#include "tests/support/NginxRtmp.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"
#include "tests/support/TransferJobsStandIn.h"
#include "tests/zelkhub/LibrtmpPlayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;
using testsupport::TransferJobsStandIn;

constexpr int kClientTimeoutMs = 60000;

void makeClip(const std::string& file, int seconds) {
    testsupport::TestMedia media;
    media.seconds = seconds;
    testsupport::makeTestClip(media, file);
}

// `noisy` pictures make about 25 Mbit/s, enough to fill the socket buffers towards a frozen peer within a
// few seconds.
std::unique_ptr<SpawnedProgram> publish(const std::string& url, int seconds, const std::string& logs, bool noisy = false) {
    testsupport::TestMedia media;
    media.seconds = seconds;
    media.size = noisy ? "640x360" : "320x240";
    media.noisy = noisy;
    return std::make_unique<SpawnedProgram>(testsupport::publishCommand(media, url, logs + ".progress"), logs + ".out",
                                            logs + ".err");
}

// ffprobe's "codec_name,start_time" lines for the stream; "" when it fails.
std::string probeStreams(const std::string& url, const std::string& logs) {
    SpawnedProgram probe({"ffprobe", "-v", "error", "-rw_timeout", "15000000", "-show_entries",
                          "stream=codec_name,start_time", "-of", "csv=p=0", url},
                         logs + ".out", logs + ".err");
    if (probe.wait(kClientTimeoutMs) != 0) return "";
    return readWholeFile(logs + ".out");
}

// The codec names of the probe's lines, sorted by the lines' order ("h264,aac" or "aac,h264").
std::map<std::string, double> startTimes(const std::string& probed) {
    std::map<std::string, double> times;
    std::istringstream lines(probed);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        times[line.substr(0, comma)] = std::atof(line.c_str() + comma + 1);
    }
    return times;
}

TEST(TransferJobsEndToEnd, RepublishingReachesNginxKeepsGoingThroughItsRestartAndNeverStallsTheSource) {
    // nginx starts its players at a key frame with both kinds, so that the probe sees what the push
    // sent rather than where in a group of pictures a busy machine let it join.
    testsupport::NginxRtmp nginx("live on; wait_key on; wait_video on;");
    RtmpTestServer::Options options;
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"src\"><forwardUrl>" + nginx.url("live/fwd") +
                            "</forwardUrl></live>";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    std::unique_ptr<SpawnedProgram> publisher = publish(server.url("live/src"), 60, server.file("publisher"), true);

    // The target sees both kinds, starting together.
    std::string probed;
    ASSERT_TRUE(eventually([&] { return !(probed = probeStreams(nginx.url("live/fwd"), server.file("probe1"))).empty(); },
                           std::chrono::seconds(30)))
        << nginx.errors() << server.log();
    std::map<std::string, double> times = startTimes(probed);
    ASSERT_EQ(times.count("h264"), 1u) << probed;
    ASSERT_EQ(times.count("aac"), 1u) << probed;
    EXPECT_NEAR(times["h264"], times["aac"], 0.1) << probed;

    // A frozen target holds up neither the stream nor its players; the engine's send times out.
    const std::string ended = "PushEngine: connection to " + nginx.url("live/fwd") + " ended";
    nginx.signal(SIGSTOP);
    const double publishedBefore = testsupport::publishedSeconds(server.file("publisher.progress"));
    constexpr int kPlaySeconds = 10;
    std::vector<LibrtmpPlayer::Packet> arrived = playFor(server.url("live/src"), kPlaySeconds);
    const double published = testsupport::publishedSeconds(server.file("publisher.progress")) - publishedBefore;
    EXPECT_TRUE(server.waitForLog(ended, 60000)) << "the target's stall reached the engine";
    nginx.signal(SIGCONT);
    // At least half the pictures the publisher sent while the player played.
    ASSERT_GT(published, 2.0);
    ASSERT_FALSE(arrived.empty());
    EXPECT_GT(timestampsOf(arrived, 9).size(),
              testsupport::publishedWhilePlaying(published, arrived.front().arrivalMs, kPlaySeconds * 1000) * 25 / 2);
    // A source held up by the frozen target would stop for the engine's 3 s send time-out; a loaded
    // machine's scheduling costs the player less than that.
    EXPECT_LT(longestArrivalGapMs(arrived), 2500);

    // After a restart of the target the engine publishes again by itself, from a key frame.
    nginx.stop();
    nginx.start();
    ASSERT_TRUE(eventually([&] { return !probeStreams(nginx.url("live/fwd"), server.file("probe2")).empty(); },
                           std::chrono::seconds(45)))
        << nginx.errors() << server.log();
    EXPECT_TRUE(server.running());
}

// A start-up pulled channel from an FLV file read through the stand-in's ffmpeg.
std::string pulledChannel(int id, const std::string& name, const std::string& url, const std::string& attributes = "") {
    return "<live id=\"" + std::to_string(id) + "\" appname=\"live\" livename=\"" + name + "\" isPush=\"false\" " +
           attributes + "><pullstream url=\"" + url + "\" /></live>";
}

TEST(TransferJobsEndToEnd, APulledChannelWaitsForTheTransferProgramThenPlaysAndGoesOnWhenItsConnectionDrops) {
    testsupport::TempFolder media;
    makeClip(media.file("source.flv"), 60);
    RtmpTestServer::Options options;
    options.extraChannels = pulledChannel(3, "pulled", media.file("source.flv"));
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    ASSERT_TRUE(server.waitForLog("[INFO] pull of live/pulled waits until a transfer program (zelkrelay) registers", 60000))
        << server.log();

    TransferJobsStandIn standIn(server.adminPort());
    ASSERT_TRUE(eventually([&] { return standIn.jobCount("PullStream") == 1; }, std::chrono::seconds(60))) << server.log();
    EXPECT_NE(standIn.lastJobBody("PullStream").find("\"url\":\"" + media.file("source.flv") + "\""), std::string::npos);
    const std::map<std::string, double> times = startTimes(probeStreams(server.url("live/pulled"), server.file("probe")));
    EXPECT_EQ(times.count("h264"), 1u) << server.log();
    EXPECT_EQ(times.count("aac"), 1u);

    // The transfer program loses its source three seconds into the play: the player's times go on, never
    // back. It plays on until a hundred video packets came after the drop (four seconds of the new
    // connection), however long a loaded machine takes to start the pull again.
    constexpr size_t kVideoAfterDrop = 100;
    LibrtmpPlayer player(server.url("live/pulled"), true);
    ASSERT_TRUE(player.play());
    std::vector<LibrtmpPlayer::Packet> arrived;
    LibrtmpPlayer::Packet packet;
    bool dropped = false;
    size_t videoAfterDrop = 0;
    while (videoAfterDrop < kVideoAfterDrop && player.next(&packet) && packet.arrivalMs < kClientTimeoutMs) {
        if (packet.type != 8 && packet.type != 9) continue;
        arrived.push_back(packet);
        if (dropped && packet.type == 9) ++videoAfterDrop;
        if (!dropped && packet.arrivalMs >= 3000) {
            standIn.dropConnections();
            dropped = true;
        }
    }
    ASSERT_TRUE(dropped);
    ASSERT_EQ(videoAfterDrop, kVideoAfterDrop);
    const std::vector<uint32_t> video = timestampsOf(arrived, 9);
    for (size_t i = 1; i < video.size(); ++i) EXPECT_GE(video[i], video[i - 1]) << "packet " << i;
    // The pull is started again at once: the players' gap is the server's reconnection and the transfer
    // program's new start. Without the time the transfer program itself took to open its source again
    // (its ffmpeg's start, which a loaded machine stretches to seconds), it stays well below the 5 s wait
    // for an engine or the 10 s read time-out of a pull that missed the drop.
    EXPECT_GE(standIn.jobCount("PullStream"), 2);
    const std::vector<int64_t> starts = standIn.pullStartMs();
    ASSERT_GE(starts.size(), 2u);
    EXPECT_LT(longestArrivalGapMs(arrived) - starts[1], 4500)
        << "the transfer program's new start took " << starts[1] << " ms of it";
}

TEST(TransferJobsEndToEnd, ALazyChannelPullsForItsFirstPlayerAndClosesAfterItsLast) {
    testsupport::TempFolder media;
    makeClip(media.file("source.flv"), 20);
    RtmpTestServer::Options options;
    options.extraChannels = pulledChannel(3, "lazy", media.file("source.flv"), "lazyPull=\"true\" autoClosePull=\"true\"");
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    TransferJobsStandIn standIn(server.adminPort());
    ASSERT_TRUE(eventually([&] { return standIn.registered(); }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(standIn.jobCount("PullStream"), 0) << "nothing is pulled before a player comes";

    SpawnedProgram player({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", server.url("live/lazy"), "-t",
                           "3", "-c", "copy", "-y", server.file("lazy.flv")},
                          server.file("lazy.out"), server.file("lazy.err"));
    ASSERT_EQ(0, player.wait(kClientTimeoutMs)) << readWholeFile(server.file("lazy.err"));
    EXPECT_EQ(standIn.jobCount("PullStream"), 1);
    ASSERT_TRUE(server.waitForLog("pulled stream live/lazy has no player left: it closes (autoClosePull)", 60000))
        << server.log();
    ASSERT_TRUE(eventually([&] { return standIn.openConnections() == 0; })) << "the stand-in sees the job end";
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// rtmpdump players leave a lazy channel in each of their ways: stopped by a signal (deleteStream, then
// the connection ends), killed (only the connection drops), or before the pull's first frame came (the
// player still waits for the stream, subscribed to nothing). After each the pull closes, and the next
// player starts a new one.
TEST(TransferJobsEndToEnd, ALazyChannelClosesAfterItsLastLibrtmpPlayerHoweverItLeaves) {
    testsupport::TempFolder media;
    makeClip(media.file("source.flv"), 30);
    RtmpTestServer::Options options;
    options.extraChannels = pulledChannel(3, "lazy", media.file("source.flv"), "lazyPull=\"true\" autoClosePull=\"true\"");
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    TransferJobsStandIn standIn(server.adminPort());
    ASSERT_TRUE(eventually([&] { return standIn.registered(); }));

    struct Leaving {
        const char* name;
        int signal;
        bool beforeFirstFrame;
    };
    const std::string closed = "pulled stream live/lazy has no player left: it closes (autoClosePull)";
    int round = 0;
    for (const Leaving& leaving : {Leaving{"stopped", SIGTERM, false}, Leaving{"killed", SIGKILL, false},
                                   Leaving{"stopped while waiting", SIGTERM, true}}) {
        SCOPED_TRACE(leaving.name);
        ++round;
        // A source that sends nothing: the player waits for the first frame until it leaves.
        if (leaving.beforeFirstFrame) standIn.setPullBytes("");
        const std::string logs = server.file("rtmpdump" + std::to_string(round));
        SpawnedProgram player({"rtmpdump", "-q", "-v", "-r", server.url("live/lazy"), "-o", logs + ".flv"},
                              logs + ".out", logs + ".err");
        ASSERT_TRUE(eventually([&] { return standIn.jobCount("PullStream") == round && standIn.openConnections() == 1; },
                               std::chrono::seconds(60)))
            << server.log();
        if (!leaving.beforeFirstFrame) {
            ASSERT_TRUE(eventually([&] { return readWholeFile(logs + ".flv").size() > 20000; }, std::chrono::seconds(60)))
                << readWholeFile(logs + ".err");
        }
        // rtmpdump looks at a stop request only when a read returns: one that came while it was still busy
        // with the server's replies leaves it waiting for data that a source sending nothing never brings.
        // The request is made again each second until the player has ended.
        for (int tries = 0; tries < 30 && player.running(); ++tries) {
            player.signal(leaving.signal);
            eventually([&] { return !player.running(); }, std::chrono::seconds(1));
        }
        player.wait(kClientTimeoutMs);
        ASSERT_TRUE(eventually([&] { return occurrences(server.log(), closed) == static_cast<size_t>(round); },
                               std::chrono::seconds(60)))
            << server.log();
        ASSERT_TRUE(eventually([&] { return standIn.openConnections() == 0; })) << "the stand-in sees the job end";
    }
    EXPECT_TRUE(server.running());
}

TEST(TransferJobsEndToEnd, ATranscodedOutputPlaysThroughTheTransferProgramAndAStalledOneLeavesTheSourceAlone) {
    RtmpTestServer::Options options;
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"ch\" outputMode=\"1\">"
                            "<output name=\"small\" width=\"320\" height=\"240\" /></live>";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    auto standIn = std::make_unique<TransferJobsStandIn>(server.adminPort());
    ASSERT_TRUE(eventually([&] { return standIn->registered(); }));
    std::unique_ptr<SpawnedProgram> publisher = publish(server.url("live/ch"), 40, server.file("publisher"), true);

    // The output stream starts with the channel's first pass, a few seconds after the publish.
    std::map<std::string, double> times;
    ASSERT_TRUE(eventually(
        [&] { return (times = startTimes(probeStreams(server.url("live/ch/small"), server.file("probe")))).size() == 2; },
        std::chrono::seconds(30)))
        << server.log();
    EXPECT_EQ(times.count("h264"), 1u) << server.log();
    EXPECT_EQ(times.count("aac"), 1u);
    EXPECT_GT(standIn->echoedRecords(), 0);
    EXPECT_NE(standIn->lastJobBody("StreamTransfer").find("\"name\":\"small\""), std::string::npos);

    // A transfer program that stops reading: the channel's own players go on as before.
    standIn->setStopReading(true);
    standIn->dropConnections();
    const double publishedBefore = testsupport::publishedSeconds(server.file("publisher.progress"));
    constexpr int kPlaySeconds = 8;
    const std::vector<LibrtmpPlayer::Packet> arrived = playFor(server.url("live/ch"), kPlaySeconds);
    const double published = testsupport::publishedSeconds(server.file("publisher.progress")) - publishedBefore;
    EXPECT_TRUE(server.waitForLog("error in sending video data ", 60000)) << "the stall reached the output stream";
    // At least half the pictures the publisher sent while the player played, as the other players of a
    // source beside a stalled peer are held to; the gap below is what a held-up source would miss.
    ASSERT_GT(published, 2.0);
    ASSERT_FALSE(arrived.empty());
    EXPECT_GT(timestampsOf(arrived, 9).size(),
              testsupport::publishedWhilePlaying(published, arrived.front().arrivalMs, kPlaySeconds * 1000) * 25 / 2);
    // A source held up by the stalled output would stop for the output's 3 s send time-out; a loaded
    // machine's scheduling costs the player less than that.
    EXPECT_LT(longestArrivalGapMs(arrived), 2500);
    EXPECT_TRUE(server.running());
}

TEST(TransferJobsEndToEnd, APlayerOfTheCentreGetsAChannelPublishedOnlyOnANode) {
    RtmpTestServer centre(RtmpTestServer::clusterCentre());
    ASSERT_TRUE(centre.started()) << centre.log();
    RtmpTestServer node(centre.clusterNode());
    ASSERT_TRUE(node.started()) << node.log();
    TransferJobsStandIn standIn(centre.adminPort());
    ASSERT_TRUE(eventually([&] { return standIn.registered(); }));

    std::unique_ptr<SpawnedProgram> publisher = publish(node.url("live/stream"), 60, node.file("publisher"));
    // The node tells the centre its live channels every 10 s.
    std::string probed;
    ASSERT_TRUE(eventually([&] { return !(probed = probeStreams(centre.url("live/stream"), centre.file("probe"))).empty(); },
                           std::chrono::seconds(40)))
        << centre.log();
    const std::map<std::string, double> times = startTimes(probed);
    EXPECT_EQ(times.count("h264"), 1u) << probed;
    EXPECT_EQ(times.count("aac"), 1u) << probed;
    EXPECT_NE(standIn.lastJobBody("PullStream").find("rtmp://127.0.0.1:" + std::to_string(node.port()) + "/live/stream"),
              std::string::npos)
        << standIn.lastJobBody("PullStream");
}

}  // namespace
