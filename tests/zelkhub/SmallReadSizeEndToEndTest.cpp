// A 20 Mbit/s camera publishing to the built zelkhub whose read size (receiveMessageSize) is 8 KiB: the
// server reads it as fast as it sends, and a player gets it as fast. A publisher's session is read in
// turns of its loop, every 25 ms at most; a turn of one read of 8 KiB would take 2.6 Mbit/s, so that the
// encoder, its sends held up, would fall to about an eighth of real time.
#include "tests/support/PublisherProgress.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::publishedSeconds;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;
using Clock = std::chrono::steady_clock;

constexpr int kMediaSeconds = 14;
constexpr int kClientTimeoutMs = 60000;
// Of the pace of the same publisher writing to nowhere in the same run (real time, 1, on a quiet machine;
// less on a loaded one, which slows every ffmpeg alike), what the publisher and the player must keep at
// least: a turn of one read of 8 KiB held them near 0.13 of real time.
constexpr double kLeastPace = 0.5;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(SmallReadSizeEndToEnd, ATwentyMegabitPublisherAndItsPlayerKeepUpWithRealTimeThroughEightKibReads) {
    const testsupport::TestMedia media = testsupport::highRateCamera(kMediaSeconds);
    ASSERT_FALSE(testsupport::encodedClip(media, "flv").empty());
    RtmpTestServer::Options options;
    options.extraStartup = "<receiveMessageSize>8192</receiveMessageSize>";
    options.debugLog = false;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();

    // The steady client: the same clip at the same pace, looped, to nowhere instead of the server.
    std::vector<std::string> steadyCommand =
        testsupport::publishCommand(media, "/dev/null", server.file("steady.progress"));
    steadyCommand.insert(std::find(steadyCommand.begin(), steadyCommand.end(), "-i"), {"-stream_loop", "-1"});
    steadyCommand.insert(steadyCommand.begin() + 1, "-y");
    SpawnedProgram steady(steadyCommand, server.file("steady.out"), server.file("steady.err"));
    auto steadySeconds = [&server] { return publishedSeconds(server.file("steady.progress")); };

    const std::string url = server.url("live/stream");
    const std::string sent = server.file("publish.progress");
    SpawnedProgram publisher(testsupport::publishCommand(media, url, sent), server.file("publish.out"),
                             server.file("publish.err"));
    while (publishedSeconds(sent) < 1) {
        ASSERT_TRUE(publisher.running()) << readWholeFile(server.file("publish.err"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Clock::time_point publishing = Clock::now();
    const double sentAtStart = publishedSeconds(sent);
    const double steadyAtPublishing = steadySeconds();

    const std::string played = server.file("play.progress");
    SpawnedProgram player({"ffmpeg", "-hide_banner", "-loglevel", "warning", "-nostdin", "-progress", played,
                           "-rw_timeout", "5000000", "-i", url, "-c", "copy", "-f", "null", "-"},
                          server.file("play.out"), server.file("play.err"));
    // The player's pace is taken from its first second of media on: its connection and the probe of the
    // stream come before.
    while (publishedSeconds(played) < 1 && publisher.running()) {
        ASSERT_TRUE(player.running()) << readWholeFile(server.file("play.err"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Clock::time_point playing = Clock::now();
    const double playedAtStart = publishedSeconds(played);
    const double steadyAtPlaying = steadySeconds();

    // At the least pace the rest of the clip takes this long; the publisher that has not sent it by then
    // is stopped (its ending is then the failure).
    const double allowedSeconds = (kMediaSeconds - sentAtStart) / kLeastPace;
    while (publisher.running() && secondsSince(publishing) < allowedSeconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double sentSeconds = publishedSeconds(sent) - sentAtStart;
    const double sendingSeconds = secondsSince(publishing);
    const double playedSeconds = publishedSeconds(played) - playedAtStart;
    const double playingSeconds = secondsSince(playing);
    const double steadyAtEnd = steadySeconds();
    if (publisher.running()) publisher.signal(SIGTERM);
    steady.signal(SIGTERM);
    EXPECT_EQ(0, publisher.wait(kClientTimeoutMs)) << readWholeFile(server.file("publish.err"));
    player.wait(kClientTimeoutMs);
    steady.wait(kClientTimeoutMs);

    const double steadyWhileSending = steadyAtEnd - steadyAtPublishing;
    ASSERT_GT(steadyWhileSending, 0.0) << "the steady client never ran: " << readWholeFile(server.file("steady.err"));
    EXPECT_GE(sentSeconds, kLeastPace * steadyWhileSending)
        << sentSeconds << " s of the clip sent in " << sendingSeconds << " s, the steady client " << steadyWhileSending
        << " s meanwhile; " << readWholeFile(server.file("publish.err"));
    ASSERT_GT(playingSeconds, 2.0) << "the player began near the end of the publishing: nothing to tell";
    const double steadyWhilePlaying = steadyAtEnd - steadyAtPlaying;
    EXPECT_GE(playedSeconds, kLeastPace * steadyWhilePlaying)
        << playedSeconds << " s played in " << playingSeconds << " s, the steady client " << steadyWhilePlaying
        << " s meanwhile; " << readWholeFile(server.file("play.err"));
}

}  // namespace
