/*
 * Tests the P2P peer table and the JSON bodies of its messages. The table tests drive ping,
 * update, findFile, peer and removeSilentPeers through keys built by keyOf, using a manual clock
 * for expiry and a log capture for the timeout line. The message tests check the exact reply text
 * and how update and query bodies are parsed, including type checks on each field.
 */
#include "server/P2PMessages.h"
#include "server/P2PPeerTable.h"

#include "platform/Clock.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t ipOf(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

}  // namespace

TEST(P2PPeerTable, PingCreatesAPeerWithEmptyNamesThatAnUpdateDoesNotRename) {
    P2PPeerTable table;
    const uint32_t ip = ipOf(192, 168, 1, 2);
    const std::string key = P2PPeerTable::keyOf(ip, 5000);
    EXPECT_EQ(key, "192.168.1.2:5000");
    // The ping comes first, so the peer exists with empty app and live names; the update then
    // changes only its files, and findFile by those names fails.
    table.ping(key, ip, 5000);
    table.update(key, ip, 5000, "live", "cam1", {"a.ts", "b.ts"});
    P2PPeerInfo info;
    ASSERT_TRUE(table.peer(key, info));
    EXPECT_EQ(info.app, "");
    EXPECT_EQ(info.live, "");
    EXPECT_EQ(info.files, (std::vector<std::string>{"a.ts", "b.ts"}));
    uint32_t foundIp = 0;
    uint16_t foundPort = 0;
    EXPECT_FALSE(table.findFile("live", "cam1", "a.ts", foundIp, foundPort));
}

TEST(P2PPeerTable, FirstUpdateRecordsNamesAndTheFirstHolderByKeyTextIsFound) {
    P2PPeerTable table;
    // "10.0.0.2:5000" sorts before "9.0.0.1:5000" as text.
    for (uint32_t ip : {ipOf(9, 0, 0, 1), ipOf(10, 0, 0, 2)}) {
        // Both peers hold the same names and files, so the lookup shows which holder wins when
        // several match.
        table.update(P2PPeerTable::keyOf(ip, 5000), ip, 5000, "live", "cam1", {"x.ts", "y.ts"});
    }
    uint32_t ip = 0;
    uint16_t port = 0;
    ASSERT_TRUE(table.findFile("live", "cam1", "y.ts", ip, port));
    EXPECT_EQ(ip, ipOf(10, 0, 0, 2));
    EXPECT_EQ(port, 5000);
    // Names are compared case by case, and a file no peer lists is not found.
    EXPECT_FALSE(table.findFile("live", "Cam1", "y.ts", ip, port));
    EXPECT_FALSE(table.findFile("live", "cam1", "z.ts", ip, port));
}

TEST(P2PPeerTable, SilentPeersExpireAfter120SecondsAndActivityKeepsThem) {
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    testsupport::LogCapture log;
    P2PPeerTable table;
    const uint32_t holder = ipOf(10, 0, 0, 2);
    const uint32_t pinger = ipOf(10, 0, 0, 3);
    table.update(P2PPeerTable::keyOf(holder, 5000), holder, 5000, "live", "cam1", {"x.ts"});
    table.ping(P2PPeerTable::keyOf(pinger, 5000), pinger, 5000);
    // At 120000 ms the pinger is refreshed, but the holder's last activity is still at 0.
    clock.advanceMs(120000);
    table.ping(P2PPeerTable::keyOf(pinger, 5000), pinger, 5000);
    table.removeSilentPeers();
    EXPECT_EQ(table.size(), 2u);  // exactly 120 s is not more than 120 s
    // One more second puts the holder past the limit; only it is removed and its key logged.
    clock.advanceMs(1000);
    table.removeSilentPeers();
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(log.contains("DEBUG User timeout 10.0.0.2:5000\n"));
    uint32_t ip = 0;
    uint16_t port = 0;
    // The removed peer's files can no longer be found.
    EXPECT_FALSE(table.findFile("live", "cam1", "x.ts", ip, port));
}

TEST(P2PPeerTable, TheTableAndEachFileListAreBounded) {
    P2PPeerTable table;
    // Five pings beyond kMaxPeers still leave exactly kMaxPeers entries.
    for (uint32_t i = 0; i < P2PPeerTable::kMaxPeers + 5; ++i) table.ping(P2PPeerTable::keyOf(i, 1), i, 1);
    EXPECT_EQ(table.size(), P2PPeerTable::kMaxPeers);
    // Nine files over the limit are cut to kMaxFilesPerPeer; identical names each count toward it.
    table.update(P2PPeerTable::keyOf(0, 1), 0, 1, "a", "b", std::vector<std::string>(P2PPeerTable::kMaxFilesPerPeer + 9, "f"));
    P2PPeerInfo info;
    ASSERT_TRUE(table.peer(P2PPeerTable::keyOf(0, 1), info));
    EXPECT_EQ(info.files.size(), P2PPeerTable::kMaxFilesPerPeer);
}

TEST(P2PMessages, RepliesAreCompactSortedJsonWithANewline) {
    EXPECT_EQ(p2pQueryResultBody(true, ipOf(10, 0, 0, 2), 5000), "{\"ip\":167772162,\"port\":5000,\"result\":true}\n");
    // A false result holds only the result key, whatever ip and port are passed.
    EXPECT_EQ(p2pQueryResultBody(false, 1, 2), "{\"result\":false}\n");
    // The largest address and port print as plain unsigned numbers.
    EXPECT_EQ(p2pCreateHoleBody(ipOf(255, 255, 255, 255), 65535), "{\"ip\":4294967295,\"port\":65535}\n");
}

TEST(P2PMessages, BodiesAreReadWithTypeChecks) {
    P2PUpdateBody update;
    // The parser accepts a block comment, skips the non-string 7 in files, and leaves live empty
    // because it is a number.
    ASSERT_TRUE(parseP2PUpdateBody("{\"app\":\"live\",/* note */\"files\":[\"a\",7,\"b\"],\"live\":3}", update));
    EXPECT_EQ(update.app, "live");
    EXPECT_EQ(update.live, "");
    EXPECT_EQ(update.files, (std::vector<std::string>{"a", "b"}));
    // Text that is not JSON and a top-level array are both refused.
    EXPECT_FALSE(parseP2PUpdateBody("not json", update));
    EXPECT_FALSE(parseP2PUpdateBody("[1,2]", update));
    P2PQueryBody query;
    ASSERT_TRUE(parseP2PQueryBody("{\"app\":\"a\",\"live\":\"l\",\"file\":\"f\"}", query));
    EXPECT_EQ(query.app + query.live + query.file, "alf");
    // An empty body is refused as well.
    EXPECT_FALSE(parseP2PQueryBody("", query));
}
