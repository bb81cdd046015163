// Players of a high-rate camera on the built zelkhub that stall for a while, as a player on a wireless
// link does: the server sheds their video while their queues are too full instead of cutting them off, so
// that each plays on to the end of the stream, going on at a key frame; one that reads nothing for longer
// than the idle limit is closed, and the log says so.
#include "tests/support/Eventually.h"
#include "tests/support/LogLines.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SourceTree.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int kClientTimeoutMs = 120000;
constexpr int kMediaSeconds = 14;
// How long a player waits for data before it ends.
constexpr const char* kQuietEndMicros = "5000000";

// A group of pictures of the camera (about 10 MB) is twice the default max_buffer_size.
testsupport::TestMedia camera() { return testsupport::highRateCamera(kMediaSeconds); }

// Busy processes beside the test for as long as it runs, as on a loaded machine: the script keeps them
// busy while its command waits for a stop file, and stops them as it ends, also on its own after two
// minutes should the test be killed first. (A signal would wait for the command's end: the shell runs
// its traps only between commands.)
class BusyLoad {
public:
    BusyLoad(int processes, const std::string& files)
        : m_stopFile(files + ".stop"),
          m_script({testsupport::sourceTree() + "scripts/busy-load.sh", std::to_string(processes), "timeout", "120", "sh",
                    "-c", "while [ ! -e \"$0\" ]; do sleep 0.1; done", m_stopFile},
                   files + ".out", files + ".err") {}
    ~BusyLoad() {
        std::ofstream(m_stopFile) << "stop\n";
        m_script.wait(30000);
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

private:
    const std::string m_stopFile;
    SpawnedProgram m_script;
};

// A player reading the stream to its end with ffprobe, which lists each packet's kind and time.
struct Player {
    std::string name;
    std::string url;
    bool rtsp = false;
    std::unique_ptr<SpawnedProgram> probe;
};

// What a player's list (lines "<kind>,<pts_time>[,<flags>]" of ffprobe) holds. Each player's times start
// at its join (the server counts them from the first message it sends it), so only differences of times
// of one player mean the same for every player.
struct Received {
    double first = -1;       // the first packet's time, of either kind
    double last = -1;        // the last packet's time, of either kind
    double lastVideo = -1;
    double lastKeyFrame = -1;
    int video = 0;
    int audio = 0;
};

Received readPackets(const std::string& file) {
    Received received;
    std::istringstream lines(readWholeFile(file));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        const std::string kind = line.substr(0, comma);
        const size_t flags = line.find(',', comma + 1);
        const std::string time = line.substr(comma + 1, flags == std::string::npos ? std::string::npos : flags - comma - 1);
        if (time.empty() || time.find("N/A") != std::string::npos) continue;
        const double at = std::atof(time.c_str());
        if (received.first < 0 || at < received.first) received.first = at;
        received.last = std::max(received.last, at);
        if (kind == "video") {
            ++received.video;
            received.lastVideo = std::max(received.lastVideo, at);
            if (flags != std::string::npos && line.find('K', flags) != std::string::npos) {
                received.lastKeyFrame = std::max(received.lastKeyFrame, at);
            }
        } else if (kind == "audio") {
            ++received.audio;
        }
    }
    return received;
}

// A length of the stream in whole milliseconds: the players' times are printed in decimals that do not
// add up exactly (61.96 + 2 is not 63.96).
int64_t millis(double seconds) { return std::llround(seconds * 1000.0); }

// How far apart two places in the stream lie within a group of pictures, in milliseconds: each place is
// given by how long after a key frame it comes. Key frames come every `gopMs` of the stream, so two
// players that stop at one place of the stream stop at the same distance from their last key frames,
// whenever each joined and whichever groups of pictures each was spared.
int64_t apartInGop(double afterKeyFrame, double otherAfterKeyFrame, int64_t gopMs) {
    const int64_t apart = ((millis(afterKeyFrame) - millis(otherAfterKeyFrame)) % gopMs + gopMs) % gopMs;
    return std::min(apart, gopMs - apart);
}

// How often the text holds the needle.
size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// Waits until the server has subscribed `count` players to streams. A steady player started after that
// joins the stream after those players: each of them that is not cut then holds at least as much of
// the stream as the steady one.
bool playersSubscribed(const RtmpTestServer& server, size_t count) {
    return testsupport::eventually([&] { return occurrences(server.log(), "subscribe consumer ") >= count; },
                                   std::chrono::seconds(120));
}

// The times of the video packets that the player's list ("video,<pts_time>,<flags>" lines of ffprobe)
// holds after a gap of more than `gapSeconds` and which are not key frames; and how many gaps it has.
struct Resumptions {
    int gaps = 0;
    std::vector<double> notAtKeyFrame;
};

Resumptions resumptionsOf(const std::string& file, double gapSeconds) {
    Resumptions found;
    std::istringstream lines(readWholeFile(file));
    std::string line;
    double previous = -1;
    while (std::getline(lines, line)) {
        if (line.rfind("video,", 0) != 0) continue;
        const size_t comma = line.find(',', 6);
        if (comma == std::string::npos || line.compare(6, 3, "N/A") == 0) continue;
        const double at = std::atof(line.c_str() + 6);
        if (previous >= 0 && at - previous > gapSeconds) {
            ++found.gaps;
            if (line.find('K', comma) == std::string::npos) found.notAtKeyFrame.push_back(at);
        }
        previous = at;
    }
    return found;
}

// Stops the program for `stallSeconds` once it has played for `playSeconds`, counted from the first bytes
// it wrote to `output` (a loaded machine may take seconds to start it and let it connect), on a thread of
// its own; joined (and the program running again) by the destructor.
class Stall {
public:
    Stall(SpawnedProgram& program, std::string output, int playSeconds, int stallSeconds)
        : m_thread([&program, output = std::move(output), playSeconds, stallSeconds] {
              const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
              std::error_code error;
              while (std::filesystem::file_size(output, error) == 0 || error) {
                  if (!program.running() || std::chrono::steady_clock::now() > giveUp) return;
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
              std::this_thread::sleep_for(std::chrono::seconds(playSeconds));
              program.signal(SIGSTOP);
              std::this_thread::sleep_for(std::chrono::seconds(stallSeconds));
              program.signal(SIGCONT);
          }) {}
    ~Stall() { m_thread.join(); }
    Stall(const Stall&) = delete;
    Stall& operator=(const Stall&) = delete;

private:
    std::thread m_thread;
};

// An HTTP player from another loopback address that reads for `playSeconds` from its first bytes, then
// nothing for `stallSeconds`, then on until the server ends the connection, on a thread of its own;
// joined by the destructor. Its receive buffer is small and fixed: left to the kernel, it may grow to
// megabytes while the player reads (more so on a loaded machine) and take in most of a stall, so that
// the server's side would fill only late in it.
class StallingHttpReader {
public:
    StallingHttpReader(const std::string& from, int port, const std::string& target, int playSeconds,
                       int stallSeconds)
        : m_thread([=] {
              const int fd = testsupport::connectLoopbackFrom(from, port, 120000, 65536);
              if (fd < 0) return;
              char buffer[65536];
              const auto readFor = [&](std::chrono::steady_clock::time_point until) {
                  while (std::chrono::steady_clock::now() < until) {
                      if (::recv(fd, buffer, sizeof(buffer), 0) <= 0) return false;
                  }
                  return true;
              };
              if (testsupport::sendEvery(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
                  ::recv(fd, buffer, sizeof(buffer), 0) > 0 &&
                  readFor(std::chrono::steady_clock::now() + std::chrono::seconds(playSeconds))) {
                  std::this_thread::sleep_for(std::chrono::seconds(stallSeconds));
                  readFor(std::chrono::steady_clock::time_point::max());
              }
              ::close(fd);
          }) {}
    ~StallingHttpReader() { m_thread.join(); }
    StallingHttpReader(const StallingHttpReader&) = delete;
    StallingHttpReader& operator=(const StallingHttpReader&) = delete;

private:
    std::thread m_thread;
};

TEST(HighRatePlayersEndToEnd, PlayersThatJoinAndStallAreNotCutAndPlayToTheEnd) {
    const testsupport::TestMedia media = camera();
    ASSERT_FALSE(testsupport::encodedClip(media, "flv").empty());
    RtmpTestServer server{RtmpTestServer::Options{}};
    ASSERT_TRUE(server.httpStarted()) << server.log();
    BusyLoad load(4, server.file("busy"));

    const std::string progress = server.file("publish.progress");
    SpawnedProgram publisher(testsupport::publishCommand(media, server.url("live/stream"), progress),
                             server.file("publish.out"), server.file("publish.err"));
    const auto play = [&](Player& player) {
        player.url = player.rtsp ? server.rtspUrl("live/stream") : server.url("live/stream");
        // The stream's end leaves the players without data, which after a while they take as its end.
        std::vector<std::string> command = {"ffprobe", "-v", "error"};
        if (player.rtsp) {
            command.insert(command.end(), {"-rtsp_transport", "tcp", "-timeout", kQuietEndMicros});
        } else {
            command.insert(command.end(), {"-rw_timeout", kQuietEndMicros});
        }
        command.insert(command.end(),
                       {"-show_entries", "packet=codec_type,pts_time,flags", "-of", "csv=p=0", player.url});
        player.probe = std::make_unique<SpawnedProgram>(command, server.file(player.name + ".out"),
                                                        server.file(player.name + ".err"));
    };
    // RTSP over TCP and RTMP, taking turns.
    std::vector<Player> players(4);
    std::vector<std::unique_ptr<Stall>> stalls;
    // One after the other, 0.75 s of the stream apart, all within its first group of pictures.
    for (size_t i = 0; i < players.size(); ++i) {
        const double joinAt = 0.5 + 0.75 * static_cast<double>(i);
        while (testsupport::publishedSeconds(progress) < joinAt) {
            ASSERT_TRUE(publisher.running()) << readWholeFile(server.file("publish.err"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Player& player = players[i];
        player.rtsp = i % 2 == 0;
        player.name = (player.rtsp ? "rtsp-" : "rtmp-") + std::to_string(i);
        play(player);
        stalls.push_back(std::make_unique<Stall>(*player.probe, server.file(player.name + ".out"), 3, 3));
    }
    // A player of each protocol that never stalls shows how much of the stream the server had for a
    // player of that protocol in this run, however slow the machine made the publisher and the players.
    ASSERT_TRUE(playersSubscribed(server, players.size())) << server.log();
    std::vector<Player> steady(2);
    for (size_t i = 0; i < steady.size(); ++i) {
        steady[i].rtsp = i == 0;
        steady[i].name = steady[i].rtsp ? "rtsp-steady" : "rtmp-steady";
        play(steady[i]);
    }
    EXPECT_EQ(0, publisher.wait(kClientTimeoutMs)) << readWholeFile(server.file("publish.err"));
    stalls.clear();
    for (Player& player : players) player.probe->wait(kClientTimeoutMs);
    for (Player& player : steady) player.probe->wait(kClientTimeoutMs);

    const std::string log = server.log();
    EXPECT_EQ(std::string::npos, log.find("because that buffer size is too big")) << log;
    EXPECT_EQ(std::string::npos, log.find(" and is closed: more than the idle limit of port ")) << log;
    const int64_t gopMs = media.keyFrameSeconds * 1000;
    const int64_t frameMs = 1000 / media.rate;
    for (const Player& player : players) {
        const Player& reference = steady[player.rtsp ? 0 : 1];
        const Received theSteady = readPackets(server.file(reference.name + ".out"));
        ASSERT_GE(theSteady.lastKeyFrame, 0) << reference.name << ": no key frame; "
                                             << readWholeFile(server.file(reference.name + ".err"));
        const std::string file = server.file(player.name + ".out");
        const Received received = readPackets(file);
        std::ostringstream got;
        got << player.name << ": " << received.video << " video and " << received.audio << " audio packets from "
            << received.first << " s to " << received.last << " s, the last video at " << received.lastVideo
            << " s, the last key frame at " << received.lastKeyFrame << " s; " << reference.name << ": from "
            << theSteady.first << " s to " << theSteady.last << " s, the last key frame at " << theSteady.lastKeyFrame
            << " s; " << readWholeFile(server.file(player.name + ".err"));
        ASSERT_GE(received.lastKeyFrame, 0) << got.str();
        // Not cut: having joined before the steady player, it holds at least as much of the stream, and
        // it stops where the steady player does within a group of pictures.
        EXPECT_GE(millis(received.last - received.first), millis(theSteady.last - theSteady.first) - frameMs)
            << got.str();
        EXPECT_LE(apartInGop(received.last - received.lastKeyFrame, theSteady.last - theSteady.lastKeyFrame, gopMs),
                  frameMs)
            << got.str();
        // Its video goes on at a key frame after each gap, and reaches the last group of pictures before
        // the one the steady player ended in: it plays on to the end as far as the server had it. A stalled
        // player still draining its backlog when the stream's last key frame passes (a loaded machine reads
        // slowly) sheds that last group, as a slow player does, so one group is allowed; a player that never
        // got video again after its stall ends far earlier.
        const Resumptions resumptions = resumptionsOf(file, 1.0);
        EXPECT_TRUE(resumptions.notAtKeyFrame.empty())
            << player.name << ": video went on without a key frame at " << resumptions.notAtKeyFrame.front() << " s";
        EXPECT_LE(millis(received.last - received.lastVideo),
                  millis(theSteady.last - theSteady.lastKeyFrame) + gopMs + frameMs)
            << got.str();
    }
}

}  // namespace


// Players of a 4 Mbit/s camera (RTMP and HTTP-FLV) that stall for 3, 10 and 25 s go on at a key frame
// once they read again, unannounced; two that stall for a minute, reading nothing for longer than the idle
// limit of 30 s once the buffers on the way are full, are closed by the idle sweep, each with one WARN
// that names the player, its stream, its protocol, how long it read nothing and the limit.
TEST(HighRatePlayersEndToEnd, StalledPlayersGoOnAtAKeyFrameAndOnesPastTheIdleLimitAreClosedWithAWarning) {
    testsupport::TestMedia media;
    media.seconds = 70;
    media.size = "640x360";
    media.pattern = "testsrc2";
    media.keyFrameSeconds = 2;
    media.audio = false;
    media.videoOptions = {"-preset", "ultrafast", "-b:v", "4M", "-minrate", "4M", "-maxrate", "4M", "-bufsize", "4M"};
    ASSERT_FALSE(testsupport::encodedClip(media, "flv").empty());
    RtmpTestServer server{RtmpTestServer::Options{}};
    ASSERT_TRUE(server.httpStarted()) << server.log();

    const std::string progress = server.file("publish.progress");
    SpawnedProgram publisher(testsupport::publishCommand(media, server.url("live/stream"), progress),
                             server.file("publish.out"), server.file("publish.err"));
    while (testsupport::publishedSeconds(progress) < 1.0) {
        ASSERT_TRUE(publisher.running()) << readWholeFile(server.file("publish.err"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string flvUrl = server.httpUrl("/flv/live/stream");
    const auto probe = [&](const std::string& url, bool http) {
        std::vector<std::string> command = {"ffprobe", "-v", "error"};
        if (!http) command.insert(command.end(), {"-rw_timeout", "10000000"});
        // A receive buffer of its own size: left to the kernel, it may grow to megabytes while the player
        // reads, and take in a whole stall without the server's queue ever filling, or go on taking in a
        // little now and then while the player is stopped, which the idle sweep rightly counts as reading.
        command.insert(command.end(), {"-recv_buffer_size", "65536"});
        command.insert(command.end(), {"-show_entries", "packet=codec_type,pts_time,flags", "-of", "csv=p=0", url});
        return command;
    };
    struct Stalled {
        std::string name;
        int stallSeconds;
        std::vector<std::string> command;
        std::unique_ptr<SpawnedProgram> program;
    };
    std::vector<Stalled> players;
    players.push_back({"rtmp-3", 3, probe(server.url("live/stream"), false), nullptr});
    players.push_back({"flv-10", 10, probe(flvUrl, true), nullptr});
    players.push_back({"rtmp-25", 25, probe(server.url("live/stream"), false), nullptr});
    players.push_back({"rtmp-60", 60, probe(server.url("live/stream"), false), nullptr});
    std::vector<std::unique_ptr<Stall>> stalls;
    for (Stalled& player : players) {
        player.program = std::make_unique<SpawnedProgram>(player.command, server.file(player.name + ".out"),
                                                          server.file(player.name + ".err"));
        if (player.stallSeconds == 0) continue;
        stalls.push_back(
            std::make_unique<Stall>(*player.program, server.file(player.name + ".out"), 3, player.stallSeconds));
    }
    // Another address, so that its line is not counted into the RTMP player's (one a minute per address).
    auto flv60 = std::make_unique<StallingHttpReader>("127.0.0.2", server.httpPort(), "/flv/live/stream", 3, 60);
    // One that never stalls, joined after the others, gets as far in the stream as the server takes the
    // publisher's last bytes: a loaded machine may not take the last seconds before the publisher hangs up.
    ASSERT_TRUE(playersSubscribed(server, players.size() + 1)) << server.log();
    SpawnedProgram steady(probe(server.url("live/stream"), false), server.file("rtmp-steady.out"),
                          server.file("rtmp-steady.err"));
    EXPECT_EQ(0, publisher.wait(kClientTimeoutMs)) << readWholeFile(server.file("publish.err"));
    stalls.clear();
    for (Stalled& player : players) player.program->wait(kClientTimeoutMs);
    steady.wait(kClientTimeoutMs);
    flv60.reset();

    const std::string log = server.log();
    EXPECT_EQ(std::string::npos, log.find("because that buffer size is too big")) << log;
    const std::string limit = " and is closed: more than the idle limit of port ";
    const auto closedLine = [&](const std::string& player, int port) {
        return testsupport::linesWith(
            log, {"[WARN] " + player + " read nothing for ", " s" + limit + std::to_string(port) + ", 30 s"});
    };
    EXPECT_EQ(closedLine("RTMP player 127.0.0.1 of live/stream", server.port()).size(), 1u) << log;
    EXPECT_EQ(closedLine("HTTP-FLV player 127.0.0.2 of live/stream", server.httpPort()).size(), 1u) << log;
    EXPECT_EQ(occurrences(log, limit), 2u) << "the players that go on are not closed\n" << log;
    const Received theSteady = readPackets(server.file("rtmp-steady.out"));
    ASSERT_GE(theSteady.lastKeyFrame, 0) << readWholeFile(server.file("rtmp-steady.err"));
    const int64_t gopMs = media.keyFrameSeconds * 1000;
    const int64_t frameMs = 1000 / media.rate;
    for (const Stalled& player : players) {
        if (player.stallSeconds > 30) continue;
        const std::string file = server.file(player.name + ".out");
        const Received received = readPackets(file);
        const Resumptions resumptions = resumptionsOf(file, 1.0);
        EXPECT_TRUE(resumptions.notAtKeyFrame.empty())
            << player.name << ": video went on without a key frame at " << resumptions.notAtKeyFrame.front() << " s";
        // To the end as far as the server has it: having joined before the steady player, it holds at least
        // as much of the stream, and its video stops where the steady player's does in a group of pictures.
        const std::string got = player.name + ": the last video at " + std::to_string(received.lastVideo) +
                                " s, the last key frame at " + std::to_string(received.lastKeyFrame) +
                                " s; the steady player's at " + std::to_string(theSteady.lastVideo) + " s and " +
                                std::to_string(theSteady.lastKeyFrame) + " s; " +
                                readWholeFile(server.file(player.name + ".err"));
        EXPECT_GE(millis(received.lastVideo - received.first), millis(theSteady.lastVideo - theSteady.first) - frameMs)
            << got;
        EXPECT_LE(apartInGop(received.lastVideo - received.lastKeyFrame, theSteady.lastVideo - theSteady.lastKeyFrame,
                             gopMs),
                  frameMs)
            << got;
        if (player.stallSeconds >= 10) {
            EXPECT_GE(resumptions.gaps, 1) << player.name << ": its video was shed";
        }
    }
}
