/*
 * Exercises the registry of remote programs through its public calls: registering hands out ids,
 * finds and lists read entries by id or protocol, ping refreshes an entry and removeExpired drops
 * those silent past the limit. Most tests pass 0 as the second constructor argument and install a
 * manual clock, so time moves only when the test advances it and sweeps run only when the test
 * calls removeExpired. One test relies on the background sweep instead and polls until the entry
 * is gone. The last test round-trips records through the JSON helpers.
 */
#include "server/remote/RegisterManager.h"

#include "platform/Clock.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

namespace {

std::unique_ptr<RegisterInfo> program(const std::string& protocol, int commandPort) {
    auto info = std::make_unique<RegisterInfo>();
    info->protocol = protocol;
    info->commandPort = commandPort;
    info->ip = "10.0.0." + std::to_string(commandPort % 256);
    info->key = "k" + std::to_string(commandPort);
    return info;
}

// Registries with no expiry thread: the test moves the clock and sweeps itself.
class RegisterManagerTest : public ::testing::Test {
protected:
    platform::ManualClock clock;
    // Members are built in declaration order, so the override is in effect before the registry
    // below is constructed.
    platform::ScopedClockOverride useClock{clock};
    RegisterManager registry{RegisterManager::kExpiryMs, 0};
};

TEST_F(RegisterManagerTest, IdsStartAtOneAndAreNeverReused) {
    EXPECT_EQ(registry.registerInfo(program("zlk", 1)), 1);
    EXPECT_EQ(registry.registerInfo(program("zlk", 2)), 2);
    // Both entries are now one millisecond past the limit and the sweep removes ids 1 and 2, yet
    // the next id is 3, so the counter never falls back.
    clock.advanceMs(RegisterManager::kExpiryMs + 1);
    registry.removeExpired();
    EXPECT_EQ(registry.registerInfo(program("zlk", 3)), 3);
    RegisterInfo found;
    ASSERT_TRUE(registry.findById(3, found));
    EXPECT_EQ(found.commandPort, 3);
    EXPECT_FALSE(registry.findById(1, found));
}

TEST_F(RegisterManagerTest, FindByProtocolGivesTheNewestUntilItExpires) {
    const int older = registry.registerInfo(program("TransferEngine", 7001));
    // The two engines register 3000 ms apart, and the later one is the one the lookup must return.
    clock.advanceMs(3000);
    const int newer = registry.registerInfo(program("TransferEngine", 7002));
    registry.registerInfo(program("zlk", 9001));

    // Repeating the lookup shows it stays on the same match rather than rotating among entries of
    // the protocol.
    for (int round = 0; round < 3; ++round) {
        RegisterInfo found;
        found.name = "untouched";
        ASSERT_TRUE(registry.findByProtocol("TransferEngine", found));
        EXPECT_EQ(found.id, newer);
        EXPECT_EQ(found.commandPort, 7002);
        EXPECT_EQ(found.ip, "10.0.0.90");
        EXPECT_EQ(found.protocol, "TransferEngine");
        EXPECT_EQ(found.name, "untouched");
        EXPECT_EQ(found.key, "");  // only id, port, address and protocol are copied
    }

    // The older one is kept alive, the newer one falls silent.
    clock.advanceMs(8000);
    // Clock is at 11000 ms here, so the ping resets the older entry's silence to zero.
    ASSERT_TRUE(registry.ping(older, "x"));
    clock.advanceMs(2001);
    // At 13001 ms the newer entry, silent since 3000 ms, is 10001 ms quiet and is dropped, while
    // the older one has been quiet only 2001 ms.
    registry.removeExpired();
    RegisterInfo found;
    ASSERT_TRUE(registry.findByProtocol("TransferEngine", found));
    EXPECT_EQ(found.id, older);

    // Protocol matching is exact: a case difference or a trailing space finds nothing.
    EXPECT_FALSE(registry.findByProtocol("transferengine", found));
    EXPECT_FALSE(registry.findByProtocol("TransferEngine ", found));
}

TEST_F(RegisterManagerTest, PingKeepsARegistrationAliveAndSilenceExpiresIt) {
    testsupport::LogCapture log;
    const int pinged = registry.registerInfo(program("zlk", 1));
    const int silent = registry.registerInfo(program("zlk", 2));
    // Each round moves 2000 ms and pings only the first entry, so the second goes 20000 ms without
    // a ping and the first sweep that sees it past the limit removes and logs it.
    for (int i = 0; i < 10; ++i) {
        clock.advanceMs(2000);
        ASSERT_TRUE(registry.ping(pinged, "list " + std::to_string(i)));
        registry.removeExpired();
    }
    std::vector<RegisterInfo> nodes;
    registry.listByProtocol("zlk", nodes);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].id, pinged);
    // The ping's text replaces the stored data, so the last round's text wins.
    EXPECT_EQ(nodes[0].data, "list 9");
    EXPECT_TRUE(log.contains("register info " + std::to_string(silent) + " time out"));
    EXPECT_FALSE(log.contains("register info " + std::to_string(pinged) + " time out"));
    // An expired id is not revived by a late ping.
    EXPECT_FALSE(registry.ping(silent, "late"));
}

TEST_F(RegisterManagerTest, ExpiryIsStrictlyAfterTheLimit) {
    const int id = registry.registerInfo(program("zlk", 1));
    // Sitting exactly at the limit keeps the entry; one more millisecond removes it.
    clock.advanceMs(RegisterManager::kExpiryMs);
    registry.removeExpired();
    RegisterInfo found;
    EXPECT_TRUE(registry.findById(id, found));
    clock.advanceMs(1);
    registry.removeExpired();
    EXPECT_FALSE(registry.findById(id, found));
}

TEST_F(RegisterManagerTest, ListByProtocolIsNewestFirst) {
    registry.registerInfo(program("zlk", 1));
    registry.registerInfo(program("TransferEngine", 5));
    registry.registerInfo(program("zlk", 2));
    registry.registerInfo(program("zlk", 3));
    std::vector<RegisterInfo> nodes;
    registry.listByProtocol("zlk", nodes);
    ASSERT_EQ(nodes.size(), 3u);
    // Ids follow registration order across protocols, so the TransferEngine entry takes id 2 and
    // the zlk list reads 4, 3, 1.
    EXPECT_EQ(nodes[0].id, 4);
    EXPECT_EQ(nodes[1].id, 3);
    EXPECT_EQ(nodes[2].id, 1);
    EXPECT_EQ(nodes[2].key, "k1");  // whole records, unlike the finds
}

// The real expiry thread, with a short expiry so the test does not wait ten seconds.
TEST(RegisterManagerThread, ExpiryThreadDropsSilentRegistrations) {
    testsupport::LogCapture log;
    // A 100 ms limit with a nonzero second argument starts the background sweep, which removes the
    // entry without any test call.
    RegisterManager registry(100, 10);
    const int id = registry.registerInfo(program("zlk", 1));
    RegisterInfo found;
    EXPECT_TRUE(testsupport::eventually([&] { return !registry.findById(id, found); }));
    EXPECT_TRUE(log.contains("register info 1 time out"));
}

TEST(RegisterInfoJson, ReadsWhatItWritesAndToleratesBadInput) {
    RegisterInfo info;
    info.protocol = "zlk";
    info.commandPort = 1936;
    info.httpPort = 8080;
    info.ip = "10.1.2.3";
    info.data = "[{\"id\":1}]\n";
    info.key = "secret";
    info.id = 4;
    info.name = "zelkrelay.exe";
    // A default record rides along to check that empty fields survive the round trip too.
    std::vector<RegisterInfo> list{info, RegisterInfo()};
    const std::string text = registerInfosToJson(list);
    EXPECT_EQ(text.back(), '\n');
    std::vector<RegisterInfo> back;
    registerInfosFromJson(text, back);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].toJson(), info.toJson());
    EXPECT_EQ(back[1].toJson(), RegisterInfo().toJson());

    // An empty list is written as null, still followed by the newline.
    EXPECT_EQ(registerInfosToJson({}), "null\n");
    // Neither non-JSON text nor a lone object changes the vector, which still holds the two
    // records read above.
    registerInfosFromJson("not json", back);
    registerInfosFromJson("{\"id\":1}", back);
    EXPECT_EQ(back.size(), 2u);

    RegisterInfo kept = info;
    // Text that does not parse leaves every field of the record as it was.
    kept.fromJsonText("{broken");
    EXPECT_EQ(kept.toJson(), info.toJson());
    // Members of the wrong type read as absent instead of throwing.
    RegisterInfo typed;
    typed.fromJsonText(R"({"protocol":5,"commandPort":"1936","httpPort":8080,"key":["x"]})");
    EXPECT_EQ(typed.protocol, "");
    EXPECT_EQ(typed.commandPort, 0);
    EXPECT_EQ(typed.httpPort, 8080);
    EXPECT_EQ(typed.key, "");
}

}  // namespace
