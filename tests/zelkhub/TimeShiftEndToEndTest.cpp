// A time-shift channel in the built zelkhub: ffmpeg publishes, a player on Debian's librtmp plays the
// channel on the hour timeline, seeks back into the hour's time-shift file and forward to live again, and
// the file and its index are read back once the publication ends; a seek back into a channel whose disk
// does not answer waits for it, while a seek into another channel's file is served, and is told the file
// cannot be read once it has waited the disk threads' give-up time. The server runs in a
// time zone that puts the local minute near the middle of the hour, so that no hour ends during the test.
#include "tests/support/Eventually.h"
#include "tests/support/LogLines.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"
#include "tests/zelkhub/HourTimeline.h"
#include "tests/zelkhub/LibrtmpPlayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int kClientTimeoutMs = 60000;
// How far back in the hour the player seeks and starts (behind the test's live edge of 3 s).
constexpr int kBackMs = 7000;

uint32_t littleEndian32(const std::string& bytes, size_t at) {
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The folder of this hour's time-shift files of the channel live/<name>, ending with '/'.
std::string hourFolderOf(const RtmpTestServer& server, const std::string& name) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return server.file("data/live/" + name + "/" + std::to_string(local.tm_year + 1900) + "/" +
                       std::to_string(local.tm_mon + 1) + "/" + std::to_string(local.tm_mday) + "/" +
                       std::to_string(local.tm_hour) + "/");
}

using Media = LibrtmpPlayer::Packet;

bool isKeyFrame(const Media& media) { return media.type == 9 && (uint8_t(media.body[0]) >> 4) == 1; }

// The AMF0 number that follows the property name in the body, or -1.
double numberAfter(const std::string& body, const std::string& name) {
    const size_t at = body.find(name);
    if (at == std::string::npos || at + name.size() + 9 > body.size() || body[at + name.size()] != 0) return -1;
    uint64_t bits = 0;
    for (int i = 1; i <= 8; ++i) bits = bits << 8 | uint8_t(body[at + name.size() + i]);
    double value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

TEST(TimeShiftEndToEnd, TheHourFileIsReadBackAndAPlayerSeeksIntoItAndBackToLive) {
    const std::string zone = zoneAtHalfPast();
    setenv("TZ", zone.c_str(), 1);
    tzset();
    RtmpTestServer::Options options;
    options.timeZone = zone;
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"ts\" playback=\"true\" />";
    // Seeks behind a live edge of 3 s (10 s by default) need less of the hour's file first.
    options.environment = {"ZELK_TEST_TIMESHIFT_LIVE_EDGE_MS=3000"};
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();

    testsupport::TestMedia source;
    source.seconds = 60;
    source.videoOptions = {"-preset", "ultrafast", "-keyint_min", "25", "-sc_threshold", "0"};
    const std::string progress = server.file("publish.progress");
    SpawnedProgram publisher(testsupport::publishCommand(source, server.url("live/ts"), progress),
                             server.file("publish.out"), server.file("publish.err"));
    ASSERT_TRUE(server.waitForLog("ACTION_PUBLISH", 60000));
    // The hour's file holds the seconds the seeks below go back into.
    ASSERT_TRUE(testsupport::eventually([&] { return testsupport::publishedSeconds(progress) >= kBackMs / 1000 + 2; }))
        << readWholeFile(server.file("publish.err"));

    LibrtmpPlayer player(server.url("live/ts"));
    ASSERT_TRUE(player.play());
    Media media;
    ASSERT_TRUE(player.until([](const Media& m) { return m.type == 18; }, &media));
    EXPECT_NE(media.body.find("onMetaData"), std::string::npos);
    EXPECT_EQ(numberAfter(media.body, "duration"), 3600.0) << "an hour-long timeline";
    ASSERT_TRUE(player.until([](const Media& m) { return m.type == 9; }, &media));
    EXPECT_NEAR(double(media.timestamp), double(positionInHour()), 3000) << "live on the hour timeline";

    // Back 7 s: media from the first key frame after that second, about 6 s of it at once.
    const int back = positionInHour() - kBackMs;
    ASSERT_TRUE(player.seek(back));
    ASSERT_TRUE(player.until(
        [](const Media& m) { return m.type == 20 && m.body.find("NetStream.Seek.Notify") != std::string::npos; }, &media));
    ASSERT_TRUE(player.until([](const Media& m) { return m.type == 9; }, &media));
    EXPECT_TRUE(isKeyFrame(media));
    EXPECT_GT(int64_t(media.timestamp), int64_t(back / 1000) * 1000);
    EXPECT_LE(int64_t(media.timestamp), int64_t(back) + 1100);
    const uint32_t first = media.timestamp;
    const auto burstStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(player.until([&](const Media& m) { return m.type == 9 && m.timestamp >= first + 4000; }, &media));
    // In real time the four seconds would take four; a loaded machine delays a burst by far less.
    EXPECT_LT(std::chrono::steady_clock::now() - burstStart, std::chrono::milliseconds(3000)) << "a burst, not real time";

    // A play that starts 7 s back gets the same, and no live picture first.
    const int from = positionInHour() - kBackMs;
    LibrtmpPlayer starting(server.url("live/ts"));
    ASSERT_TRUE(starting.play(from));
    const auto picture = [](const Media& m) { return m.type == 9 && m.body.size() > 1 && m.body[1] == 1; };
    ASSERT_TRUE(starting.until(picture, &media));
    EXPECT_TRUE(isKeyFrame(media));
    EXPECT_GT(int64_t(media.timestamp), int64_t(from / 1000) * 1000);
    EXPECT_LE(int64_t(media.timestamp), int64_t(from) + 1100);

    // Forward past now: live again, from a key frame, at the present position in the hour.
    ASSERT_TRUE(player.seek(positionInHour() + 5000));
    ASSERT_TRUE(player.until(
        [](const Media& m) { return m.type == 20 && m.body.find("NetStream.Seek.Notify") != std::string::npos; }, &media));
    ASSERT_TRUE(player.until([](const Media& m) { return m.type == 9; }, &media));
    EXPECT_TRUE(isKeyFrame(media));
    EXPECT_NEAR(double(media.timestamp), double(positionInHour()), 2500);

    // The publisher, still on, ends its publication as ffmpeg does when it is told to stop.
    ASSERT_TRUE(publisher.running()) << readWholeFile(server.file("publish.err"));
    publisher.signal(SIGINT);
    publisher.wait(kClientTimeoutMs);
    const double published = testsupport::publishedSeconds(progress);
    ASSERT_TRUE(server.waitForLog("Exit Close ClientBroadcastStreamWithPlayback", 60000));

    // The hour's file: records one after another to the end, each index entry at a key frame's record
    // with that record's time.
    const std::string folder = hourFolderOf(server, "ts");
    const std::string data = readWholeFile(folder + "playback.dat");
    const std::string index = readWholeFile(folder + "playback.dat.index");
    std::map<uint32_t, std::pair<uint32_t, bool>> records;  // position: time, key frame
    size_t at = 0;
    uint32_t lastTime = 0;
    while (at + 9 <= data.size()) {
        const uint32_t length = littleEndian32(data, at + 5);
        ASSERT_LE(at + 9 + length, data.size()) << "record at " << at;
        const uint32_t time = littleEndian32(data, at + 1);
        EXPECT_GE(time + 100, lastTime) << "at " << at;
        lastTime = time;
        records[static_cast<uint32_t>(at)] = {time, data[at] == 0 && length > 0 && (uint8_t(data[at + 9]) >> 4) == 1};
        at += 9 + length;
    }
    EXPECT_EQ(at, data.size()) << "no cut record at the end";
    // About 68 records a second (25 pictures, 43 sound frames), a key frame each second.
    EXPECT_GT(double(records.size()), (published - 2) * 60) << published << " s published";
    ASSERT_EQ(index.size() % 8, 0u);
    EXPECT_GE(double(index.size() / 8), published - 2) << "a key frame every second of " << published;
    for (size_t entry = 0; entry < index.size(); entry += 8) {
        auto found = records.find(littleEndian32(index, entry));
        ASSERT_NE(found, records.end()) << "entry " << entry / 8;
        EXPECT_TRUE(found->second.second) << "entry " << entry / 8 << " is not at a key frame";
        EXPECT_EQ(found->second.first, littleEndian32(index, entry + 4));
    }
}

// Two time-shift channels, the disk of one of which stops answering (the test hook holds every disk call
// named by a path in its folder, from a SIGUSR2 to the next): a seek back into its hour's file returns at
// once and the file is not even opened until the disk answers, while a seek back into the other channel's
// file gets its burst meanwhile; once the disk answers, the held player gets the key frame after its
// position, as ever.
TEST(TimeShiftEndToEnd, ASeekBackIntoAChannelWhoseDiskDoesNotAnswerWaitsWhileAnotherChannelsSeekIsServed) {
    const std::string zone = zoneAtHalfPast();
    setenv("TZ", zone.c_str(), 1);
    tzset();
    RtmpTestServer::Options options;
    options.timeZone = zone;
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"ts\" playback=\"true\" />"
                            "<live id=\"4\" appname=\"live\" livename=\"held\" playback=\"true\" />";
    options.environment = {"ZELK_TEST_TIMESHIFT_LIVE_EDGE_MS=3000", "ZELK_TEST_STALLED_WRITES=/data/live/held/",
                           "ZELK_TEST_STALLED_WRITES_SIGNAL=1"};
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();

    testsupport::TestMedia source;
    source.seconds = 60;
    source.videoOptions = {"-preset", "ultrafast", "-keyint_min", "25", "-sc_threshold", "0"};
    std::vector<std::unique_ptr<SpawnedProgram>> publishers;
    for (const char* name : {"ts", "held"}) {
        const std::string progress = server.file(std::string(name) + ".progress");
        publishers.push_back(std::make_unique<SpawnedProgram>(
            testsupport::publishCommand(source, server.url(std::string("live/") + name), progress),
            server.file(std::string(name) + ".out"), server.file(std::string(name) + ".err")));
    }
    // Both hour files hold the seconds the seeks go back into.
    ASSERT_TRUE(testsupport::eventually([&] {
        return testsupport::publishedSeconds(server.file("ts.progress")) >= kBackMs / 1000 + 2 &&
               testsupport::publishedSeconds(server.file("held.progress")) >= kBackMs / 1000 + 2;
    })) << server.log();
    LibrtmpPlayer heldPlayer(server.url("live/held"));
    LibrtmpPlayer otherPlayer(server.url("live/ts"));
    Media media;
    for (LibrtmpPlayer* player : {&heldPlayer, &otherPlayer}) {
        ASSERT_TRUE(player->play());
        ASSERT_TRUE(player->until([](const Media& m) { return m.type == 9; }, &media));
    }

    server.signal(SIGUSR2);  // the held channel's disk stops answering
    // The channel's own recording is held first: the hold is on before the seek, however late a loaded
    // machine lets the server take the signal.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return testsupport::hasLineWith(server.log(), {server.file("data/live/held/"), "has not returned"}); },
        std::chrono::seconds(60)))
        << server.log();
    const std::string heldFile = hourFolderOf(server, "held") + "playback.dat";
    const int heldBack = positionInHour() - kBackMs;
    ASSERT_TRUE(heldPlayer.seek(heldBack));
    ASSERT_TRUE(testsupport::eventually(
        [&] { return testsupport::hasLineWith(server.log(), {"disk-calls: a job on " + heldFile, "has not returned"}); },
        std::chrono::seconds(60)))
        << server.log();

    const int otherBack = positionInHour() - kBackMs;
    ASSERT_TRUE(otherPlayer.seek(otherBack));
    ASSERT_TRUE(otherPlayer.until(
        [](const Media& m) { return m.type == 20 && m.body.find("NetStream.Seek.Notify") != std::string::npos; }, &media));
    ASSERT_TRUE(otherPlayer.until([](const Media& m) { return m.type == 9; }, &media));
    EXPECT_TRUE(isKeyFrame(media));
    EXPECT_GT(int64_t(media.timestamp), int64_t(otherBack / 1000) * 1000);
    const uint32_t first = media.timestamp;
    ASSERT_TRUE(otherPlayer.until([&](const Media& m) { return m.type == 9 && m.timestamp >= first + 4000; }, &media))
        << "the burst of the other channel's file";
    const std::string opening = "open playback file for sending " + heldFile;
    EXPECT_EQ(server.log().find(opening), std::string::npos) << "the held file was opened while its disk did not answer";

    server.signal(SIGUSR2);  // the disk answers again
    ASSERT_TRUE(heldPlayer.until(
        [](const Media& m) { return m.type == 20 && m.body.find("NetStream.Seek.Notify") != std::string::npos; }, &media));
    ASSERT_TRUE(heldPlayer.until([](const Media& m) { return m.type == 9; }, &media)) << server.log();
    EXPECT_TRUE(isKeyFrame(media));
    EXPECT_GT(int64_t(media.timestamp), int64_t(heldBack / 1000) * 1000);
    EXPECT_LE(int64_t(media.timestamp), int64_t(heldBack) + 1100);
    EXPECT_NE(server.log().find(opening), std::string::npos);
    EXPECT_TRUE(server.running());
}

// The same held disk for longer than the disk threads' give-up time (shortened to 2 s): the held player is
// told NetStream.Play.StreamNotFound within the limit and a little more, under one line for the file
// system, rather than left waiting as long as the disk holds, and so is a player that seeks twice in a row;
// once the disk answers, a player of the channel seeks back into the same hour's file and gets its key
// frame.
TEST(TimeShiftEndToEnd, ASeekBackIntoAChannelWhoseDiskDoesNotAnswerPastTheLimitIsToldAndPlaysOnceItAnswers) {
    constexpr int kGiveUpMs = 2000;
    const std::string zone = zoneAtHalfPast();
    setenv("TZ", zone.c_str(), 1);
    tzset();
    RtmpTestServer::Options options;
    options.timeZone = zone;
    options.extraChannels = "<live id=\"4\" appname=\"live\" livename=\"held\" playback=\"true\" />";
    options.environment = {"ZELK_TEST_TIMESHIFT_LIVE_EDGE_MS=3000", "ZELK_TEST_STALLED_WRITES=/data/live/held/",
                           "ZELK_TEST_STALLED_WRITES_SIGNAL=1",
                           "ZELK_TEST_DISK_GIVE_UP_MS=" + std::to_string(kGiveUpMs)};
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();

    testsupport::TestMedia source;
    source.seconds = 60;
    source.videoOptions = {"-preset", "ultrafast", "-keyint_min", "25", "-sc_threshold", "0"};
    SpawnedProgram publisher(testsupport::publishCommand(source, server.url("live/held"), server.file("held.progress")),
                             server.file("held.out"), server.file("held.err"));
    ASSERT_TRUE(testsupport::eventually(
        [&] { return testsupport::publishedSeconds(server.file("held.progress")) >= kBackMs / 1000 + 2; }))
        << server.log();
    Media media;
    {
        LibrtmpPlayer heldPlayer(server.url("live/held"));
        ASSERT_TRUE(heldPlayer.play());
        ASSERT_TRUE(heldPlayer.until([](const Media& m) { return m.type == 9; }, &media));

        server.signal(SIGUSR2);  // the channel's disk stops answering
        const std::string heldFile = hourFolderOf(server, "held") + "playback.dat";
        // The channel's own recording is held first, so the hold is on before the seek.
        ASSERT_TRUE(testsupport::eventually(
            [&] { return testsupport::hasLineWith(server.log(), {server.file("data/live/held/"), "has not returned"}); },
            std::chrono::seconds(60)))
            << server.log();
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(heldPlayer.seek(positionInHour() - kBackMs));
        ASSERT_TRUE(heldPlayer.until(
            [](const Media& m) { return m.type == 20 && m.body.find("NetStream.Play.StreamNotFound") != std::string::npos; },
            &media))
            << server.log();
        EXPECT_LE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(kGiveUpMs + 5000));
        // The log's own thread writes the lines a moment after the player's answer went: waited for.
        EXPECT_TRUE(server.waitForLog("a time-shift play's first read", 30000)) << server.log();
        EXPECT_TRUE(server.waitForLog("has not answered a call on " + heldFile, 30000)) << server.log();
        EXPECT_EQ(server.log().find("open playback file for sending " + heldFile), std::string::npos) << server.log();

        // A seek that follows another before the first is answered waits behind the first one's read: it is
        // answered within the limit of its own request all the same.
        LibrtmpPlayer twice(server.url("live/held"));
        ASSERT_TRUE(twice.play());
        ASSERT_TRUE(twice.until([](const Media& m) { return m.type == 9; }, &media));
        ASSERT_TRUE(twice.seek(positionInHour() - kBackMs));
        ASSERT_TRUE(twice.seek(positionInHour() - kBackMs - 1000));
        const auto askedAgain = std::chrono::steady_clock::now();
        ASSERT_TRUE(twice.until(
            [](const Media& m) { return m.type == 20 && m.body.find("NetStream.Play.StreamNotFound") != std::string::npos; },
            &media))
            << server.log();
        EXPECT_LE(std::chrono::steady_clock::now() - askedAgain, std::chrono::milliseconds(kGiveUpMs + 5000));
    }

    server.signal(SIGUSR2);  // the disk answers again
    LibrtmpPlayer player(server.url("live/held"));
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(player.until([](const Media& m) { return m.type == 9; }, &media));
    const int back = positionInHour() - kBackMs;
    ASSERT_TRUE(player.seek(back));
    ASSERT_TRUE(player.until(
        [](const Media& m) { return m.type == 20 && m.body.find("NetStream.Seek.Notify") != std::string::npos; }, &media))
        << server.log();
    ASSERT_TRUE(player.until([](const Media& m) { return m.type == 9; }, &media)) << server.log();
    EXPECT_TRUE(isKeyFrame(media));
    EXPECT_GT(int64_t(media.timestamp), int64_t(back / 1000) * 1000);
    EXPECT_TRUE(server.running());
}

}  // namespace
