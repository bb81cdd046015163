/*
 * Tests the rendezvous side of the P2P service. First it checks the peer table directly: entries
 * keyed by "ip:port" text, created by PING or UPDATE, dropped when silent, and bounded in size.
 * Then it checks the JSON body builders and parsers. Last it sends real datagrams on loopback to a
 * P2PServer bound to a free UDP port. Each datagram holds a type and a body, each after a 16-bit
 * big-endian length. Two clients take the parts of a file holder and an asker, so each has its own
 * port and its own table key.
 */
#include "server/p2p/P2PMessages.h"
#include "server/p2p/P2PPeerTable.h"
#include "server/p2p/P2PServer.h"
#include "server/core/PortService.h"

#include "platform/Clock.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackUdpClient.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using testsupport::LoopbackUdpClient;

namespace {

using testsupport::eventually;

// Long enough for any datagram that must arrive, however loaded the machine.
constexpr int kArrivalMs = 30000;

// Packs four octets with the first one highest. For example, ipOf(127, 0, 0, 1) is 127 << 24 | 1 =
// 2130706433, the host-order number that the server's replies carry.
constexpr uint32_t ipOf(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }
constexpr uint32_t kLoopback = ipOf(127, 0, 0, 1);

// A rendezvous datagram: the type and the body, each behind its 16-bit big-endian length.
std::string datagram(const std::string& type, const std::string& body) {
    std::string bytes;
    for (const std::string* text : {&type, &body}) {
        // The high byte comes first. A 17-byte body gives the bytes 0x00 0x11.
        bytes.push_back(static_cast<char>(text->size() >> 8));
        bytes.push_back(static_cast<char>(text->size() & 0xFF));
        bytes += *text;
    }
    return bytes;
}

// Waits up to 2 s until `done` holds.
// A rendezvous on a free port, with a holder and an asker on loopback.
class P2PServerLoopback : public ::testing::Test {
protected:
    // The server is bound before each test. A failed bind stops the test here, before any datagram
    // is sent.
    void SetUp() override {
        port = testsupport::freeUdpPort();
        ASSERT_TRUE(server.bind(port));
    }
    std::string keyOf(const LoopbackUdpClient& client) const { return P2PPeerTable::keyOf(kLoopback, client.port()); }
    bool known(const LoopbackUdpClient& client) {
        P2PPeerInfo info;
        return server.peers().peer(keyOf(client), info);
    }

    P2PServer server;
    uint16_t port = 0;
    // The holder and the asker are separate sockets. They get different ports and so count as
    // different peers.
    LoopbackUdpClient holder;
    LoopbackUdpClient asker;
};

}  // namespace

// A PING creates the peer with an empty app and live name. The later update stores the files but
// leaves those names empty, so findFile cannot match "live"/"cam1".
TEST(P2PPeerTable, PingCreatesAPeerWithEmptyNamesThatAnUpdateDoesNotRename) {
    P2PPeerTable table;
    const uint32_t ip = ipOf(192, 168, 1, 2);
    const std::string key = P2PPeerTable::keyOf(ip, 5000);
    EXPECT_EQ(key, "192.168.1.2:5000");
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
        table.update(P2PPeerTable::keyOf(ip, 5000), ip, 5000, "live", "cam1", {"x.ts", "y.ts"});
    }
    uint32_t ip = 0;
    uint16_t port = 0;
    // Both peers hold y.ts. The one whose key sorts first as text is returned, and that is
    // 10.0.0.2.
    ASSERT_TRUE(table.findFile("live", "cam1", "y.ts", ip, port));
    EXPECT_EQ(ip, ipOf(10, 0, 0, 2));
    EXPECT_EQ(port, 5000);
    // The live name is matched with case, so "Cam1" finds nothing.
    EXPECT_FALSE(table.findFile("live", "Cam1", "y.ts", ip, port));
    EXPECT_FALSE(table.findFile("live", "cam1", "z.ts", ip, port));
}

// The manual clock replaces the real one for this scope, so silence is measured in steps the test
// controls.
TEST(P2PPeerTable, SilentPeersExpireAfter120SecondsAndActivityKeepsThem) {
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    testsupport::LogCapture log;
    P2PPeerTable table;
    const uint32_t holder = ipOf(10, 0, 0, 2);
    const uint32_t pinger = ipOf(10, 0, 0, 3);
    table.update(P2PPeerTable::keyOf(holder, 5000), holder, 5000, "live", "cam1", {"x.ts"});
    table.ping(P2PPeerTable::keyOf(pinger, 5000), pinger, 5000);
    clock.advanceMs(120000);
    table.ping(P2PPeerTable::keyOf(pinger, 5000), pinger, 5000);
    table.removeSilentPeers();
    EXPECT_EQ(table.size(), 2u);  // exactly 120 s is not more than 120 s
    // One more second makes the holder silent for 121 s, so it is removed. The pinger, silent for
    // 1 s, stays.
    clock.advanceMs(1000);
    table.removeSilentPeers();
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(log.contains("DEBUG User timeout 10.0.0.2:5000\n"));
    uint32_t ip = 0;
    uint16_t port = 0;
    // Removing the holder also removes its file list, so x.ts is no longer found.
    EXPECT_FALSE(table.findFile("live", "cam1", "x.ts", ip, port));
}

TEST(P2PPeerTable, TheTableAndEachFileListAreBounded) {
    P2PPeerTable table;
    for (uint32_t i = 0; i < P2PPeerTable::kMaxPeers + 5; ++i) table.ping(P2PPeerTable::keyOf(i, 1), i, 1);
    EXPECT_EQ(table.size(), P2PPeerTable::kMaxPeers);
    // kMaxFilesPerPeer + 9 names are offered, and the stored list is cut to kMaxFilesPerPeer.
    table.update(P2PPeerTable::keyOf(0, 1), 0, 1, "a", "b",
                 std::vector<std::string>(P2PPeerTable::kMaxFilesPerPeer + 9, "f"));
    P2PPeerInfo info;
    ASSERT_TRUE(table.peer(P2PPeerTable::keyOf(0, 1), info));
    EXPECT_EQ(info.files.size(), P2PPeerTable::kMaxFilesPerPeer);
}

TEST(P2PMessages, RepliesAreCompactSortedJsonWithANewline) {
    EXPECT_EQ(p2pQueryResultBody(true, ipOf(10, 0, 0, 2), 5000), "{\"ip\":167772162,\"port\":5000,\"result\":true}\n");
    EXPECT_EQ(p2pQueryResultBody(false, 1, 2), "{\"result\":false}\n");
    EXPECT_EQ(p2pCreateHoleBody(ipOf(255, 255, 255, 255), 65535), "{\"ip\":4294967295,\"port\":65535}\n");
}

TEST(P2PMessages, BodiesAreReadWithTypeChecks) {
    P2PUpdateBody update;
    // A comment inside the JSON is accepted. The number 7 in files is skipped. The numeric live
    // reads as empty text rather than failing the parse.
    ASSERT_TRUE(parseP2PUpdateBody("{\"app\":\"live\",/* note */\"files\":[\"a\",7,\"b\"],\"live\":3}", update));
    EXPECT_EQ(update.app, "live");
    EXPECT_EQ(update.live, "");
    EXPECT_EQ(update.files, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(parseP2PUpdateBody("not json", update));
    EXPECT_FALSE(parseP2PUpdateBody("[1,2]", update));
    P2PQueryBody query;
    ASSERT_TRUE(parseP2PQueryBody("{\"app\":\"a\",\"live\":\"l\",\"file\":\"f\"}", query));
    EXPECT_EQ(query.app + query.live + query.file, "alf");
    EXPECT_FALSE(parseP2PQueryBody("", query));
}

TEST_F(P2PServerLoopback, PingAndUpdateAreRecordedWithoutReply) {
    holder.sendTo(port, datagram("PING", ""));
    ASSERT_TRUE(eventually([&] { return known(holder); }));
    holder.sendTo(port, datagram("UPDATE", "{\"app\":\"live\",\"files\":[\"1.ts\",\"2.ts\"],\"live\":\"cam1\"}"));
    ASSERT_TRUE(eventually([&] {
        P2PPeerInfo info;
        return server.peers().peer(keyOf(holder), info) && info.files.size() == 2;
    }));
    // PING and UPDATE get no reply: a 100 ms wait returns nothing.
    EXPECT_EQ(holder.receive(100), "");
}

TEST_F(P2PServerLoopback, AQueryThatFindsAHolderIntroducesBothPeers) {
    holder.sendTo(port, datagram("UPDATE", "{\"app\":\"live\",\"files\":[\"1.ts\",\"2.ts\"],\"live\":\"cam1\"}"));
    ASSERT_TRUE(eventually([&] { return known(holder); }));
    asker.sendTo(port, datagram("QUERY", "{\"app\":\"live\",\"file\":\"2.ts\",\"live\":\"cam1\"}"));

    // 127.0.0.1 is 2130706433 in host byte order.
    const std::string createHole = "{\"ip\":2130706433,\"port\":" + std::to_string(asker.port()) + "}\n";
    // The holder is told the asker's address, so it can send toward the asker.
    EXPECT_EQ(holder.receive(kArrivalMs), datagram("CREATEHOLE", createHole));
    const std::string result = "{\"ip\":2130706433,\"port\":" + std::to_string(holder.port()) + ",\"result\":true}\n";
    EXPECT_EQ(asker.receive(kArrivalMs), datagram("QUERYRESULT", result));
    // The asker is not recorded by its query.
    EXPECT_FALSE(known(asker));
}

// The asker is told false, and the holder receives nothing.
TEST_F(P2PServerLoopback, AQueryThatFindsNothingGetsResultFalseAndNoHoleIsMade) {
    holder.sendTo(port, datagram("UPDATE", "{\"app\":\"live\",\"files\":[\"1.ts\"],\"live\":\"cam1\"}"));
    ASSERT_TRUE(eventually([&] { return known(holder); }));
    asker.sendTo(port, datagram("QUERY", "{\"app\":\"live\",\"file\":\"9.ts\",\"live\":\"cam1\"}"));
    // 0x0B is 11, the length of "QUERYRESULT". 0x11 is 17, the length of the body. With the two
    // length fields the datagram is 2 + 11 + 2 + 17 = 32 bytes, so the explicit length keeps the
    // zero bytes.
    EXPECT_EQ(asker.receive(kArrivalMs), std::string("\x00\x0BQUERYRESULT\x00\x11{\"result\":false}\n", 32));
    EXPECT_EQ(holder.receive(100), "");
}

TEST_F(P2PServerLoopback, BadDatagramsAreDroppedAndLeaveThePeerAsItWas) {
    testsupport::LogCapture log;
    holder.sendTo(port, datagram("UPDATE", "{\"app\":\"live\",\"files\":[\"1.ts\"],\"live\":\"cam1\"}"));
    ASSERT_TRUE(eventually([&] { return known(holder); }));
    P2PPeerInfo before;
    ASSERT_TRUE(server.peers().peer(keyOf(holder), before));
    // The cases are bad JSON, cut-off JSON and an unknown type. Then a length of 6 with only 3
    // type bytes following, and a single byte that cannot even hold a length.
    const std::string bad[] = {
        datagram("UPDATE", "not json"), datagram("QUERY", "{\"app\":"),
        datagram("HELLO", "{}"),        std::string("\x00\x06UPD", 5),  // type cut short
        std::string("\x00", 1),
    };
    // Every bad datagram comes from the holder. So if any one of them touched the holder's entry,
    // it would show in files or lastSeenMs.
    for (const std::string& bytes : bad) holder.sendTo(port, bytes);
    // A last good datagram shows that everything before it was handled.
    asker.sendTo(port, datagram("QUERY", "{\"app\":\"live\",\"file\":\"1.ts\",\"live\":\"cam1\"}"));
    EXPECT_NE(asker.receive(kArrivalMs), "");
    EXPECT_NE(holder.receive(kArrivalMs), "");  // the CREATEHOLE, and nothing else
    EXPECT_EQ(holder.receive(100), "");
    P2PPeerInfo after;
    ASSERT_TRUE(server.peers().peer(keyOf(holder), after));
    EXPECT_EQ(after.files, before.files);
    // An unchanged lastSeenMs shows that a dropped datagram does not count as activity from the
    // peer.
    EXPECT_EQ(after.lastSeenMs, before.lastSeenMs);
    EXPECT_TRUE(log.contains("ERROR receive a error update message\n"));
    EXPECT_TRUE(log.contains("ERROR receive an error query message\n"));
}

// A second server cannot bind a port the first one already holds. The failure is reported through
// errorText.
TEST(P2PServer, OpensAsAStartUpServiceAndReportsAPortInUse) {
    const uint16_t port = testsupport::freeUdpPort();
    P2PServer first;
    ASSERT_TRUE(first.bind(port));
    P2PServer second;
    EXPECT_FALSE(second.bind(port));
    // Start-up puts this text into "main: start up P2P port N error because of ...".
    EXPECT_EQ(second.errorText(), "error when bind port");
}
