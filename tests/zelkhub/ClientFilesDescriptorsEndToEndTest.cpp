// The built zelkhub at a low limit of open descriptors, with RTMP players of distinct files from one
// address: each play holds its file's descriptor beside its socket, and the file counts with the player's
// address. So when another address's connections make the descriptors run short, the ports' bound holds
// the plays' files as well as their sockets, and the players' address is seen to hold both: it keeps
// within its share as many plays as a socket and a file each leave. (Before, the files counted as the
// process's own: the bound came out lower by one descriptor a play, which every other address then paid,
// and the address that held them was taken to hold half as much.)
#include "tests/support/Eventually.h"
#include "tests/support/LogLines.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/RtmpLoadClients.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SilentConnections.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>


#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testsupport::eventually;

constexpr int kWaitMs = 60000;
constexpr int kLimit = 320;
constexpr int kReserve = kLimit / 8;
// More plays than an address's least share (64) holds sockets, as in a crowd of players behind one NAT.
constexpr int kPlays = 77;

// Two minutes of small pictures: longer than the test, light for 77 players.
std::string longClip() {
    testsupport::TestMedia media;
    media.size = "64x48";
    media.rate = 5;
    media.seconds = 120;
    media.audio = false;
    return testsupport::encodedClip(media, "flv");
}

// The first number after `before` in the first line of the log that holds every one of `parts`; -1 when
// there is none.
int numberInLine(const std::string& log, const std::vector<std::string>& parts, const std::string& before) {
    const std::vector<std::string> lines = testsupport::linesWith(log, parts);
    const size_t at = lines.empty() ? std::string::npos : lines.front().find(before);
    if (at == std::string::npos) return -1;
    return std::atoi(lines.front().c_str() + at + before.size());
}

TEST(ClientFilesDescriptorsEndToEnd, RtmpPlaysOfDistinctFilesCountWithTheirAddressAndInTheBound) {
    RtmpTestServer::Options options;
    options.vodInfo = "<vods><vod id=\"1\" appname=\"files\" /></vods>";
    options.launcher = {"prlimit", "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit)};
    RtmpTestServer server(options);
    for (const char* folder : {"data", "data/files"}) std::filesystem::create_directories(server.file(folder));
    const std::string clip = longClip();
    ASSERT_FALSE(clip.empty());
    for (int i = 0; i < kPlays; ++i) {
        std::filesystem::copy_file(clip, server.file("data/files/f" + std::to_string(i) + ".flv"));
    }
    ASSERT_TRUE(server.httpStarted()) << server.log();

    testsupport::rtmpload::Url url;
    url.host = "127.0.0.1";
    url.port = server.port();
    url.app = "files";
    url.playStart = 0;
    testsupport::RtmpLoadClients players(url, 10000, [](int, int64_t, const testsupport::rtmpload::FrameStamp*) {});
    for (int i = 0; i < kPlays; ++i) players.addPlayer("f" + std::to_string(i) + ".flv", i);
    ASSERT_TRUE(eventually([&] { return players.playersFed() == kPlays || players.failed() > 0; },
                           std::chrono::milliseconds(kWaitMs)) &&
                players.playersFed() == kPlays)
        << players.firstFailure() << "\n" << server.log();
    // What the rest of the process holds: its own work, not the plays' sockets and files.
    const int others = testsupport::openDescriptors(server.pid()) - 2 * kPlays;
    ASSERT_LT(others + 2 * kPlays, kLimit - kReserve - 20) << "the plays alone make descriptors run short";

    // Another address's idle connections take descriptors until the reserve is reached.
    testsupport::SilentConnections crowd(server.httpPort(), {"127.0.0.2"}, 200);
    ASSERT_TRUE(server.waitForLog("descriptors run short: port ", kWaitMs)) << server.log();
    const int bound = numberInLine(server.log(), {"descriptors run short: port "}, "the ports hold no more than ");
    // All but what the process holds of its own, within a margin for its work meanwhile; the plays' files
    // counted as its own would take one descriptor a play more.
    EXPECT_GE(bound, kLimit - kReserve - others - kPlays / 3) << server.log();

    // The players' address holds a socket and a file a play, more than its share: its oldest plays are
    // ended until it is within the share, each giving back both at once, so that half the share's worth
    // of plays goes on (taken for sockets alone, the files uncounted, all but a few would go on; the files
    // still counted while their readers close, none would).
    const std::vector<std::string> closedLine = {"of client 127.0.0.1 while descriptors ran short"};
    EXPECT_TRUE(eventually([&] { return testsupport::hasLineWith(server.log(), closedLine); },
                           std::chrono::milliseconds(kWaitMs)))
        << server.log();
    const int share = numberInLine(server.log(), closedLine, ", its share ");
    ASSERT_GE(share, 64) << server.log();
    // The pass that ends them says how many it ended (its line comes once a minute per address).
    const int closed = numberInLine(server.log(), closedLine, " closed ");
    EXPECT_GE(closed, kPlays - share / 2 - 2) << server.log();
    EXPECT_LE(closed, kPlays - share / 2 + 2) << server.log();
    EXPECT_TRUE(eventually([&] { return players.failed() >= closed; }, std::chrono::milliseconds(kWaitMs)))
        << server.log();
    EXPECT_TRUE(server.running());
}

}  // namespace
