// The built zelkhub with a VOD application's folder on a small ext4 file system frozen with fsfreeze, whose
// share of the disk threads uploads to it hold: a request for a file there waits in the file system's line,
// and once it has waited the (shortened) limit it is answered that the file cannot be read now, where it
// used to be closed without an answer by the idle limit: HTTP with 503 and Retry-After, an RTMP play with
// NetStream.Play.StreamNotFound, an RTSP DESCRIBE with 503 and Retry-After. One log line names the file
// system for all of them. The uploads keep waiting, and are written once the disk is thawed. Plays of MP4
// files without their frame index, whose calls freeze while they run (the index's side file is written
// there), are answered so too after the limit, and play once the disk is thawed. A seek, or a pause and
// resume, of an RTMP play whose read the disk holds is answered after the limit as the play would be; a play
// of another file on that stream plays at once.
#include "tests/support/Elapsed.h"
#include "tests/support/Eventually.h"
#include "tests/support/FrozenDisk.h"
#include "tests/support/LogLines.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"
#include "tests/zelkhub/LibrtmpPlayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::msSince;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

// The limit, shortened from 10 s.
constexpr int64_t kGiveUpMs = 2000;
// More uploads than the file system's share of the disk threads (4): the last waits in its line.
constexpr int kUploads = 5;
// Well inside the idle limit that used to close such a request (32.7 s), with room for a busy machine.
constexpr int64_t kAnsweredWithinMs = kGiveUpMs + 15000;

// A server whose VOD application "held" lies in data/held/, where the test hook holds every disk call named
// by a path that contains `heldPart` from a SIGUSR2 to the next, and a request's call is given up after
// `limitMs`.
RtmpTestServer::Options heldVodOptions(const std::string& heldPart, int64_t limitMs) {
    RtmpTestServer::Options options;
    options.vodInfo = R"(<vods><vod id="3" appname="held" datapath="" sso="false" createDate="2026-01-01 00:00:00" )"
                      R"(/></vods>)";
    options.environment = {"ZELK_TEST_STALLED_WRITES=" + heldPart, "ZELK_TEST_STALLED_WRITES_SIGNAL=1",
                           "ZELK_TEST_DISK_GIVE_UP_MS=" + std::to_string(limitMs)};
    return options;
}

// A clip of a minute under each of `names` in the held application's folder; false when none was made.
bool addHeldClips(const RtmpTestServer& server, const std::vector<std::string>& names) {
    std::filesystem::create_directories(server.file("data/held"));
    testsupport::TestMedia media;
    media.seconds = 60;
    const std::string clip = testsupport::encodedClip(media, "flv");
    if (clip.empty()) return false;
    for (const std::string& name : names) std::filesystem::copy_file(clip, server.file("data/held/" + name));
    return true;
}

std::string occurrencesText(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

TEST(HeldDiskAnswersEndToEnd, RequestsForFilesOfAFrozenDiskAreAnsweredAfterTheLimitWhileItsUploadsWait) {
    RtmpTestServer::Options options;
    options.vodInfo = R"(<vods><vod id="3" appname="frozen" datapath="" sso="false" createDate="2026-01-01 00:00:00" /></vods>)";
    options.environment = {"ZELK_TEST_DISK_GIVE_UP_MS=" + std::to_string(kGiveUpMs)};
    RtmpTestServer server(options);
    std::filesystem::create_directories(server.file("data"));
    testsupport::FrozenDisk disk(server.folder(), server.file("data/frozen"));
    if (!disk.usable()) GTEST_SKIP() << "no file system to freeze: " << disk.why();
    testsupport::TestMedia media;
    media.seconds = 2;
    const std::string clip = testsupport::encodedClip(media, "flv");
    ASSERT_FALSE(clip.empty());
    // A file of its own for each request, so that none is kept open or known before it is asked.
    for (const char* name : {"before.flv", "http.flv", "rtmp.flv", "rtsp.flv"}) {
        std::filesystem::copy_file(clip, server.file(std::string("data/frozen/") + name));
    }
    testsupport::writeWholeFile(server.file("upload.bin"), testsupport::randomBytes(100000, 1));
    ASSERT_TRUE(server.httpStarted()) << server.log();
    std::string status;
    ASSERT_EQ(testsupport::runProgram({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
                                       server.httpUrl("/frozen/before.flv")},
                                      status),
              0);
    ASSERT_EQ(status, "200") << "the file is served before the freeze\n" << server.log();

    const size_t frozenAt = server.log().size();
    ASSERT_TRUE(disk.freeze());
    const std::string login = std::string(RtmpTestServer::kUser) + ":" + RtmpTestServer::kPassword;
    std::vector<std::unique_ptr<SpawnedProgram>> uploads;
    for (int n = 0; n < kUploads; ++n) {
        const std::string name = "upload" + std::to_string(n);
        uploads.push_back(std::make_unique<SpawnedProgram>(
            std::vector<std::string>{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "300", "-u",
                                     login, "--data-binary", "@" + server.file("upload.bin"),
                                     server.httpUrl("/admin/UploadVodFile/frozen/" + name + ".flv")},
            server.file(name + ".status"), server.file(name + ".err")));
    }
    const std::string silentLine = "disk-calls: the file system at " + disk.mountFolder() + " does not answer";
    ASSERT_TRUE(server.waitForLog(silentLine, 120000)) << server.log();

    // HTTP: 503 with Retry-After, after the limit.
    auto asked = Clock::now();
    std::string header;
    (void)testsupport::runProgram({"curl", "-s", "-D", "-", "-o", "/dev/null", "--max-time", "60",
                                   server.httpUrl("/frozen/http.flv")},
                                  header);
    const int64_t httpMs = msSince(asked);
    EXPECT_EQ(header.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << header << server.log();
    EXPECT_NE(header.find("\r\nRetry-After: 2\r\n"), std::string::npos) << header;
    EXPECT_GE(httpMs, kGiveUpMs);
    EXPECT_LE(httpMs, kAnsweredWithinMs);

    // RTMP: the play is refused with StreamNotFound, the code of the error that answers it (which rtmpdump
    // shows with its debug lines, and then waits on).
    asked = Clock::now();
    SpawnedProgram player(
        {"rtmpdump", "-V", "-m", "60", "-r", server.url("frozen/rtmp.flv"), "-o", server.file("rtmp.out")},
        server.file("rtmpdump.out"), server.file("rtmpdump.err"));
    const auto refused = [&] {
        return readWholeFile(server.file("rtmpdump.err")).find("NetStream.Play.StreamNotFound") != std::string::npos;
    };
    EXPECT_TRUE(testsupport::eventually(refused, std::chrono::seconds(60))) << readWholeFile(server.file("rtmpdump.err"));
    EXPECT_LE(msSince(asked), kAnsweredWithinMs);

    // RTSP: 503 with Retry-After to the DESCRIBE (ffprobe traces each line of the reply).
    asked = Clock::now();
    SpawnedProgram probe({"ffprobe", "-v", "trace", "-rtsp_transport", "tcp", "-timeout", "60000000",
                          server.rtspUrl("frozen/rtsp.flv")},
                         server.file("ffprobe.out"), server.file("ffprobe.err"));
    EXPECT_NE(probe.wait(120000), 0);
    const int64_t rtspMs = msSince(asked);
    const std::string rtsp = readWholeFile(server.file("ffprobe.err"));
    EXPECT_NE(rtsp.find("line='RTSP/1.0 503 Service Unavailable'"), std::string::npos) << rtsp << server.log();
    EXPECT_NE(rtsp.find("line='Retry-After: 2'"), std::string::npos) << rtsp;
    EXPECT_LE(rtspMs, kAnsweredWithinMs);

    // One line for the three, naming the file system (the log's own thread may write it a moment after the
    // answers went).
    ASSERT_TRUE(server.waitForLog("has not taken up a call on", 30000)) << server.log();
    const std::vector<std::string> givenUp =
        testsupport::linesWith(server.log().substr(frozenAt), {"has not taken up a call on"});
    ASSERT_EQ(givenUp.size(), 1u) << occurrencesText(givenUp);
    EXPECT_NE(givenUp[0].find("disk-calls: the file system at " + disk.mountFolder() + " has not taken up"),
              std::string::npos)
        << givenUp[0];

    // The uploads wait for the disk, however long, and are written once it answers.
    for (const auto& upload : uploads) EXPECT_TRUE(upload->running());
    ASSERT_TRUE(disk.thaw());
    for (int n = 0; n < kUploads; ++n) {
        const std::string name = "upload" + std::to_string(n);
        EXPECT_EQ(uploads[static_cast<size_t>(n)]->wait(120000), 0) << readWholeFile(server.file(name + ".err"));
        EXPECT_EQ(readWholeFile(server.file(name + ".status")), "201") << name << "\n" << server.log();
        EXPECT_EQ(readWholeFile(server.file("data/frozen/" + name + ".flv")), readWholeFile(server.file("upload.bin")));
    }
    EXPECT_TRUE(server.running());
}

// Each play of an MP4 file of the frozen disk runs its call (the file opens, and the side file of the frame
// index it builds is not written): it has a running place of the file system and none waits in the line.
// Each is answered within the limit and a little more: an HTTP delivery from a start time (a Flash player's,
// which builds the index) with 503 and Retry-After, an RTMP play with StreamNotFound, an RTSP DESCRIBE with
// 503 and Retry-After. Once the disk is thawed, the same plays work.
TEST(HeldDiskAnswersEndToEnd, PlaysWhoseFrameIndexIsBuiltOnAFrozenDiskAreAnsweredAfterTheLimitAndPlayAfterTheThaw) {
    RtmpTestServer::Options options;
    options.vodInfo = R"(<vods><vod id="3" appname="frozen" datapath="" sso="false" createDate="2026-01-01 00:00:00" /></vods>)";
    options.environment = {"ZELK_TEST_DISK_GIVE_UP_MS=" + std::to_string(kGiveUpMs)};
    RtmpTestServer server(options);
    std::filesystem::create_directories(server.file("data"));
    testsupport::FrozenDisk disk(server.folder(), server.file("data/frozen"));
    if (!disk.usable()) GTEST_SKIP() << "no file system to freeze: " << disk.why();
    testsupport::TestMedia media;
    media.seconds = 2;
    const std::string clip = testsupport::encodedClip(media, "mp4");
    ASSERT_FALSE(clip.empty());
    for (const char* name : {"http.mp4", "rtmp.mp4", "rtsp.mp4"}) {
        std::filesystem::copy_file(clip, server.file(std::string("data/frozen/") + name));
    }
    ASSERT_TRUE(server.httpStarted()) << server.log();
    // A Flash player's request from a start time: the server cuts the file by its frame index.
    const auto httpPlay = [&](const std::string& out) {
        return std::make_unique<SpawnedProgram>(
            std::vector<std::string>{"curl", "-s", "-D", "-", "-o", "/dev/null", "-e", "http://127.0.0.1/player.swf",
                                     "--max-time", "60", server.httpUrl("/frozen/http.mp4?start=1")},
            server.file(out + ".out"), server.file(out + ".err"));
    };

    const size_t frozenAt = server.log().size();
    ASSERT_TRUE(disk.freeze());
    const auto asked = Clock::now();
    std::unique_ptr<SpawnedProgram> http = httpPlay("http");
    SpawnedProgram rtmp(
        {"rtmpdump", "-V", "-m", "60", "-r", server.url("frozen/rtmp.mp4"), "-o", server.file("rtmp.flv")},
        server.file("rtmpdump.out"), server.file("rtmpdump.err"));
    SpawnedProgram rtsp({"ffprobe", "-v", "trace", "-rtsp_transport", "tcp", "-timeout", "60000000",
                         server.rtspUrl("frozen/rtsp.mp4")},
                        server.file("ffprobe.out"), server.file("ffprobe.err"));
    const int64_t toldWithinMs = kGiveUpMs + 5000;

    EXPECT_EQ(http->wait(120000), 0) << readWholeFile(server.file("http.err"));
    EXPECT_LE(msSince(asked), toldWithinMs);
    const std::string header = readWholeFile(server.file("http.out"));
    EXPECT_EQ(header.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << header << server.log();
    EXPECT_NE(header.find("\r\nRetry-After: 2\r\n"), std::string::npos) << header;

    const auto refused = [&] {
        return readWholeFile(server.file("rtmpdump.err")).find("NetStream.Play.StreamNotFound") != std::string::npos;
    };
    EXPECT_TRUE(testsupport::eventually(refused, std::chrono::seconds(60)))
        << readWholeFile(server.file("rtmpdump.err"));
    EXPECT_LE(msSince(asked), toldWithinMs);

    EXPECT_NE(rtsp.wait(120000), 0);
    EXPECT_LE(msSince(asked), toldWithinMs);
    const std::string described = readWholeFile(server.file("ffprobe.err"));
    EXPECT_NE(described.find("line='RTSP/1.0 503 Service Unavailable'"), std::string::npos)
        << described << server.log();
    EXPECT_NE(described.find("line='Retry-After: 2'"), std::string::npos) << described;

    // One line for the three, naming the file system; the held line of the RTMP play says its call builds
    // the frame index.
    ASSERT_TRUE(server.waitForLog("has not answered a call on", 30000)) << server.log();
    const std::string frozenLog = server.log().substr(frozenAt);
    const std::vector<std::string> givenUp =
        testsupport::linesWith(frozenLog, {"disk-calls: the file system at " + disk.mountFolder() + " has not"});
    ASSERT_EQ(givenUp.size(), 1u) << occurrencesText(givenUp) << frozenLog;
    EXPECT_NE(givenUp[0].find("has not answered a call on"), std::string::npos) << givenUp[0];
    EXPECT_NE(frozenLog.find("rtmp.mp4 (a play's first read, which builds the file's frame index when it has none) "
                             "has not returned"),
              std::string::npos)
        << frozenLog;

    // Thawed, the calls return (their answers dropped) and the plays work.
    ASSERT_TRUE(disk.thaw());
    std::unique_ptr<SpawnedProgram> httpAgain = httpPlay("http-again");
    SpawnedProgram rtmpAgain({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                              server.url("frozen/rtmp.mp4")},
                             server.file("rtmp-again.out"), server.file("rtmp-again.err"));
    SpawnedProgram rtspAgain({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                              "-of", "csv=p=0", server.rtspUrl("frozen/rtsp.mp4")},
                             server.file("rtsp-again.out"), server.file("rtsp-again.err"));
    EXPECT_EQ(httpAgain->wait(120000), 0) << readWholeFile(server.file("http-again.err"));
    const std::string again = readWholeFile(server.file("http-again.out"));
    EXPECT_EQ(again.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << again << server.log();
    EXPECT_EQ(rtmpAgain.wait(120000), 0) << readWholeFile(server.file("rtmp-again.err")) << server.log();
    EXPECT_NE(readWholeFile(server.file("rtmp-again.out")).find("h264"), std::string::npos);
    EXPECT_EQ(rtspAgain.wait(120000), 0) << readWholeFile(server.file("rtsp-again.err")) << server.log();
    EXPECT_NE(readWholeFile(server.file("rtsp-again.out")).find("h264"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(server.file("data/frozen/rtmp.mp4f.meta"))) << "the frame index was kept";
    EXPECT_TRUE(server.running());
}

// Two RTMP players of files of a VOD folder whose disk stops answering while they play (the test hook holds
// every disk call named by a path in the folder, from a SIGUSR2 to the next): a read of each is held. One
// player seeks, the other pauses and resumes, as viewers whose picture froze do. Each step is answered as the
// play would be, with NetStream.Play.StreamNotFound after its Seek.Notify or Unpause.Notify, within the
// limit of its own request and a little more, where it used to get nothing until the disk answered. Once
// the disk answers, the file plays and seeks again.
TEST(HeldDiskAnswersEndToEnd, ASeekOrAResumeBehindAHeldReadIsAnsweredAfterTheLimitAndThePlayWorksAfterTheHold) {
    // Long enough that the steps come well before the held reads' own limit (their lines are said after
    // 2 s), short enough for a test.
    constexpr int64_t kLimitMs = 8000;
    using Packet = LibrtmpPlayer::Packet;
    RtmpTestServer server(heldVodOptions("/data/held/", kLimitMs));
    ASSERT_TRUE(addHeldClips(server, {"seek.flv", "pause.flv"}));
    ASSERT_TRUE(server.started()) << server.log();
    const auto video = [](const Packet& packet) { return packet.type == 9; };
    const auto status = [](const std::string& code) {
        return [code](const Packet& packet) {
            return packet.type == 20 && packet.body.find(code) != std::string::npos;
        };
    };
    Packet packet;
    LibrtmpPlayer seeking(server.url("held/seek.flv"), false, 60);
    LibrtmpPlayer pausing(server.url("held/pause.flv"), false, 60);
    for (LibrtmpPlayer* player : {&seeking, &pausing}) {
        ASSERT_TRUE(player->play());
        ASSERT_TRUE(player->until(video, &packet)) << server.log();
    }

    server.signal(SIGUSR2);  // the folder's disk stops answering
    for (const char* name : {"seek.flv", "pause.flv"}) {
        const std::vector<std::string> heldRead = {
            "disk-calls: a job on " + server.file(std::string("data/held/") + name), "has not returned"};
        ASSERT_TRUE(testsupport::eventually([&] { return testsupport::hasLineWith(server.log(), heldRead); },
                                            std::chrono::seconds(60)))
            << server.log();
    }
    const auto seekAsked = Clock::now();
    ASSERT_TRUE(seeking.seek(20000));
    ASSERT_TRUE(pausing.pause(true, 3000));
    ASSERT_TRUE(pausing.pause(false, 3000));
    const auto resumeAsked = Clock::now();
    ASSERT_TRUE(seeking.until(status("NetStream.Seek.Notify"), &packet)) << server.log();
    ASSERT_TRUE(seeking.until(status("NetStream.Play.StreamNotFound"), &packet)) << server.log();
    EXPECT_LE(msSince(seekAsked), kLimitMs + 5000);
    ASSERT_TRUE(pausing.until(status("NetStream.Unpause.Notify"), &packet)) << server.log();
    ASSERT_TRUE(pausing.until(status("NetStream.Play.StreamNotFound"), &packet)) << server.log();
    EXPECT_LE(msSince(resumeAsked), kLimitMs + 5000);

    server.signal(SIGUSR2);  // the disk answers again
    LibrtmpPlayer again(server.url("held/seek.flv"), false, 60);
    ASSERT_TRUE(again.play());
    ASSERT_TRUE(again.until(video, &packet)) << server.log();
    ASSERT_TRUE(again.seek(20000));
    ASSERT_TRUE(again.until(status("NetStream.Seek.Notify"), &packet)) << server.log();
    ASSERT_TRUE(again.until([](const Packet& p) { return p.type == 9 && p.timestamp >= 19000; }, &packet))
        << server.log();
    EXPECT_TRUE(server.running());
}

// An RTMP player of a file of a VOD folder whose disk stops answering for that file while it plays (the test
// hook holds every disk call named by its path, from a SIGUSR2 to the next): a read of it is held. The player
// moves on to another file of the folder on the same stream, as a player of a list does: that file's media
// come at once while the read stays held, where the play used to wait behind it and be refused at the limit;
// and when the held read is given up, its play, replaced, is told nothing.
TEST(HeldDiskAnswersEndToEnd, APlayOfAnotherFileBehindAHeldReadPlaysAtOnceAndTheReplacedPlayIsToldNothing) {
    constexpr int64_t kLimitMs = 3000;
    using Packet = LibrtmpPlayer::Packet;
    RtmpTestServer server(heldVodOptions("/data/held/first.flv", kLimitMs));
    ASSERT_TRUE(addHeldClips(server, {"first.flv", "next.flv"}));
    ASSERT_TRUE(server.started()) << server.log();
    const std::string first = server.file("data/held/first.flv");
    LibrtmpPlayer player(server.url("held/first.flv"), false, 60);
    Packet packet;
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(player.until([](const Packet& got) { return got.type == 9; }, &packet)) << server.log();

    server.signal(SIGUSR2);  // the first file's disk stops answering
    ASSERT_TRUE(testsupport::eventually(
        [&] { return testsupport::hasLineWith(server.log(), {"disk-calls: a job on " + first, "has not returned"}); },
        std::chrono::seconds(60)))
        << server.log();
    const auto playedNext = Clock::now();
    ASSERT_TRUE(player.playNext("next.flv"));
    // What the player is told from here on; the next file's media follow its Play.Start.
    bool started = false;
    int refused = 0;
    const auto noting = [&](const Packet& got) {
        if (got.type != 20) return;
        if (got.body.find("NetStream.Play.Start") != std::string::npos) started = true;
        if (got.body.find("NetStream.Play.StreamNotFound") != std::string::npos) ++refused;
    };
    ASSERT_TRUE(player.until(
        [&](const Packet& got) {
            noting(got);
            return started && got.type == 9;
        },
        &packet))
        << "refused " << refused << " times\n" << server.log();
    EXPECT_FALSE(testsupport::hasLineWith(server.log(), {first, "returned after"})) << "the read was no longer held";

    // The held read is given up at its limit: the next file plays on, and nothing is said of the first. Its
    // media go out at most 2 s ahead of their time since its play began: a frame 3 s past the time the line
    // was seen went out after the give-up.
    ASSERT_TRUE(server.waitForLog("has not answered a call on " + first, 60000)) << server.log();
    const int64_t givenUpBy = msSince(playedNext);
    ASSERT_TRUE(player.until(
        [&](const Packet& got) {
            noting(got);
            return got.type == 9 && got.timestamp >= givenUpBy + 3000;
        },
        &packet))
        << server.log();
    EXPECT_EQ(refused, 0);
    server.signal(SIGUSR2);  // the disk answers again
    EXPECT_TRUE(server.running());
}

}  // namespace
