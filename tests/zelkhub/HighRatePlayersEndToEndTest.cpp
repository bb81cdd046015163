// Players of a 20 Mbit/s camera on the built zelkhub, joining one after the other on a busy machine and
// each stalling for a while as a player on a wireless link does: the server sheds their video while their
// queues are too full instead of cutting them off, so that each plays on to the end of the stream.
#include "tests/support/PublisherProgress.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SourceTree.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

struct Received {
    double first = -1;       // the first packet's time, of either kind
    double last = -1;        // the last packet's time, of either kind
    double lastVideo = -1;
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
        const std::string time = line.substr(comma + 1);
        if (time.empty() || time.find("N/A") != std::string::npos) continue;
        const double at = std::atof(time.c_str());
        if (received.first < 0 || at < received.first) received.first = at;
        received.last = std::max(received.last, at);
        if (kind == "video") {
            ++received.video;
            received.lastVideo = std::max(received.lastVideo, at);
        } else if (kind == "audio") {
            ++received.audio;
        }
    }
    return received;
}

// Stops the program for kStallSeconds once kPlaySeconds have passed, on a thread of its own; joined (and
// the program running again) by the destructor.
class Stall {
public:
    static constexpr int kPlaySeconds = 3;
    static constexpr int kStallSeconds = 3;

    explicit Stall(SpawnedProgram& program)
        : m_thread([&program] {
              std::this_thread::sleep_for(std::chrono::seconds(kPlaySeconds));
              program.signal(SIGSTOP);
              std::this_thread::sleep_for(std::chrono::seconds(kStallSeconds));
              program.signal(SIGCONT);
          }) {}
    ~Stall() { m_thread.join(); }
    Stall(const Stall&) = delete;
    Stall& operator=(const Stall&) = delete;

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
    // RTSP over TCP and RTMP, taking turns.
    std::vector<Player> players(4);
    for (size_t i = 0; i < players.size(); ++i) {
        Player& player = players[i];
        player.rtsp = i % 2 == 0;
        player.name = (player.rtsp ? "rtsp-" : "rtmp-") + std::to_string(i);
        player.url = player.rtsp ? server.rtspUrl("live/stream") : server.url("live/stream");
    }
    std::vector<std::unique_ptr<Stall>> stalls;
    // One after the other, 0.75 s of the stream apart, all within its first group of pictures: each has
    // more than 9 s of the stream still to come.
    for (size_t i = 0; i < players.size(); ++i) {
        const double joinAt = 0.5 + 0.75 * static_cast<double>(i);
        while (testsupport::publishedSeconds(progress) < joinAt) {
            ASSERT_TRUE(publisher.running()) << readWholeFile(server.file("publish.err"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Player& player = players[i];
        // The stream's end leaves the players without data, which after a while they take as its end.
        std::vector<std::string> command = {"ffprobe", "-v", "error"};
        if (player.rtsp) {
            command.insert(command.end(), {"-rtsp_transport", "tcp", "-timeout", kQuietEndMicros});
        } else {
            command.insert(command.end(), {"-rw_timeout", kQuietEndMicros});
        }
        command.insert(command.end(), {"-show_entries", "packet=codec_type,pts_time", "-of", "csv=p=0", player.url});
        player.probe = std::make_unique<SpawnedProgram>(command, server.file(player.name + ".out"),
                                                        server.file(player.name + ".err"));
        stalls.push_back(std::make_unique<Stall>(*player.probe));
    }
    EXPECT_EQ(0, publisher.wait(kClientTimeoutMs)) << readWholeFile(server.file("publish.err"));
    stalls.clear();
    for (Player& player : players) player.probe->wait(kClientTimeoutMs);

    EXPECT_EQ(std::string::npos, server.log().find("because that buffer size is too big")) << server.log();
    for (const Player& player : players) {
        const Received received = readPackets(server.file(player.name + ".out"));
        // Audio all along, and the video again after the stall: the stream's end is in reach.
        EXPECT_GE(received.last - received.first, 9.0)
            << player.name << ": " << received.video << " video and " << received.audio << " audio packets from "
            << received.first << " s to " << received.last << " s; " << readWholeFile(server.file(player.name + ".err"));
        EXPECT_GT(received.lastVideo, received.last - 3.0) << player.name << ": the last video at " << received.lastVideo
                                                            << " s, the last packet at " << received.last << " s";
    }
}

}  // namespace
