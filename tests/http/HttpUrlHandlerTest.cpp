// URL handlers: the session cookie, the prefix dispatch in its fixed order, and the session table's
// expiry and kinds on a manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/HTTPPacket.h"
#include "http/HttpSessionTable.h"
#include "http/HttpUrlHandler.h"
#include "http/HttpUrlHandlerRegistry.h"
#include "platform/Clock.h"
#include "server/stats/StatisticManager.h"

namespace {

// The cookie name must match exactly, standing at the start or after a ';' and spaces. The value
// is everything after the first '=' up to the next ';'. So "a=1;;  ZLK_SESSION_ID=v=w" gives
// "v=w", while "XZLK_SESSION_ID" and a bare name give "".
TEST(HttpUrlHandlerTest, SessionCookieIsFoundWhereverItStands) {
    struct Case {
        const char* header;
        const char* value;
    };
    const Case cases[] = {
        {"ZLK_SESSION_ID=abc", "abc"},
        {"other=1; ZLK_SESSION_ID=abc", "abc"},
        {"ZLK_SESSION_ID=abc; other=1", "abc"},
        {"ZLK_SESSION_ID=", ""},
        {"XZLK_SESSION_ID=abc", ""},        // a longer name that ends with it
        {"ZLK_SESSION_IDX=abc", ""},
        {"ZLK_SESSION_ID", ""},
        {"", ""},
        {"a=1;;  ZLK_SESSION_ID=v=w", "v=w"},
    };
    // Each failed case prints its header, so it is clear which input broke.
    for (const Case& c : cases) {
        EXPECT_EQ(HttpUrlHandler::getCookieValue(c.header, HttpUrlHandler::kSessionCookie), c.value) << c.header;
    }
}

// A handler that claims whatever prefix it was built with and remembers the URL of its last
// request.
class NamedHandler : public HttpUrlHandler {
public:
    explicit NamedHandler(std::string prefix) : prefix_(std::move(prefix)) {}
    std::string getUrlPrefix() const override { return prefix_; }
    void handleRequest(HTTPPacket* request, IoSession*) override { lastUrl = request->url; }
    std::string lastUrl;

private:
    std::string prefix_;
};

TEST(HttpUrlHandlerTest, DispatchByPrefixInPositionOrder) {
    HttpUrlHandlerRegistry registry;
    // A registry with nothing installed answers nullptr rather than failing.
    EXPECT_EQ(registry.match("/client/ListLiveInfos"), nullptr) << "an empty position matches nothing";
    auto client = std::make_unique<NamedHandler>("/client/");
    auto admin = std::make_unique<NamedHandler>("/admin/");
    // Two handlers whose prefixes both fit: the earlier position wins.
    auto flv = std::make_unique<NamedHandler>("/f");
    auto ts = std::make_unique<NamedHandler>("/flv/");
    // The raw pointers are taken before ownership moves into the registry, so the test can compare
    // what match() returns.
    NamedHandler* clientSeen = client.get();
    NamedHandler* adminSeen = admin.get();
    NamedHandler* flvSeen = flv.get();
    // Installed in an order different from the positions, which shows that the order of install
    // does not decide the match.
    registry.install(HttpUrlHandlerRegistry::kTs, std::move(ts));
    registry.install(HttpUrlHandlerRegistry::kFlv, std::move(flv));
    registry.install(HttpUrlHandlerRegistry::kAdmin, std::move(admin));
    registry.install(HttpUrlHandlerRegistry::kClient, std::move(client));
    EXPECT_EQ(registry.match("/client/ListLiveInfos"), clientSeen);
    EXPECT_EQ(registry.match("/client/"), clientSeen);
    // Matching is case-sensitive and needs the whole prefix, trailing slash included, so "/client"
    // and "/clientX/" find nothing.
    EXPECT_EQ(registry.match("/client"), nullptr);
    EXPECT_EQ(registry.match("/clientX/"), nullptr);
    EXPECT_EQ(registry.match("/Admin/ListLiveInfos"), nullptr);
    EXPECT_EQ(registry.match("/admin/ListLiveInfos"), adminSeen);
    // "/flv/live/a" fits both "/f" at kFlv and "/flv/" at kTs; kFlv is the position consulted
    // first.
    EXPECT_EQ(registry.match("/flv/live/a"), flvSeen);
}

// With the clock override, the table's time moves only through advanceMs, so the lifetimes can be
// hit to the millisecond.
class SessionTableTest : public testing::Test {
protected:
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock{clock};
    StatisticManager statistics;
    HttpSessionTable table{statistics};
};

// The lifetime is inclusive: the entry survives a sweep at exactly kAdminLifetimeMs and is gone
// one millisecond later.
TEST_F(SessionTableTest, AdminSessionLivesForTwoMinutesAfterItsLastTouch) {
    table.touch("guid-1", HttpSessionTable::Kind::kAdminLogin);
    clock.advanceMs(HttpSessionTable::kAdminLifetimeMs);
    table.sweep();
    EXPECT_TRUE(table.contains("guid-1", HttpSessionTable::Kind::kAdminLogin));
    clock.advanceMs(1);
    table.sweep();
    EXPECT_FALSE(table.contains("guid-1", HttpSessionTable::Kind::kAdminLogin));
}

// 130 one-second steps run past the admin lifetime. "looked" was last touched at time 0 and
// expires, while "used" is touched every step and stays.
TEST_F(SessionTableTest, ContainsDoesNotKeepAnIdAliveButTouchDoes) {
    table.touch("looked", HttpSessionTable::Kind::kAdminLogin);
    table.touch("used", HttpSessionTable::Kind::kAdminLogin);
    for (int second = 0; second < 130; ++second) {
        clock.advanceMs(1000);
        (void)table.contains("looked", HttpSessionTable::Kind::kAdminLogin);
        table.touch("used", HttpSessionTable::Kind::kAdminLogin);
        table.sweep();
    }
    EXPECT_FALSE(table.contains("looked", HttpSessionTable::Kind::kAdminLogin));
    EXPECT_TRUE(table.contains("used", HttpSessionTable::Kind::kAdminLogin));
}

// Expiry of an HLS entry also removes the matching viewer from the statistics, so findHlsSession
// for its IP turns empty at the same sweep.
TEST_F(SessionTableTest, HlsViewerExpiresAfterAMinuteAndLeavesTheStatistics) {
    ClientUserInfo viewer;
    viewer.ip = "10.0.0.5";
    viewer.type = ClientUserInfo::kHlsViewer;
    viewer.session = "HLS_guid-2";
    viewer.setConnectTime(LocalDateTime::now());
    statistics.addUserInfo(viewer);
    table.touch("HLS_guid-2", HttpSessionTable::Kind::kHlsViewer);
    clock.advanceMs(HttpSessionTable::kHlsLifetimeMs);
    table.sweep();
    EXPECT_TRUE(table.contains("HLS_guid-2", HttpSessionTable::Kind::kHlsViewer));
    EXPECT_EQ(statistics.findHlsSession("10.0.0.5"), "HLS_guid-2");
    clock.advanceMs(1);
    table.sweep();
    EXPECT_FALSE(table.contains("HLS_guid-2", HttpSessionTable::Kind::kHlsViewer));
    EXPECT_EQ(statistics.findHlsSession("10.0.0.5"), "");
}

TEST_F(SessionTableTest, AnIdCountsOnlyAsTheKindThatEnteredIt) {
    table.touch("HLS_guid-3", HttpSessionTable::Kind::kHlsViewer);
    EXPECT_FALSE(table.contains("HLS_guid-3", HttpSessionTable::Kind::kAdminLogin));
    table.touch("guid-4", HttpSessionTable::Kind::kAdminLogin);
    EXPECT_FALSE(table.contains("guid-4", HttpSessionTable::Kind::kHlsViewer));
    // The same text entered as both kinds keeps two entries with their own lifetimes.
    table.touch("guid-4", HttpSessionTable::Kind::kHlsViewer);
    // Both entries were touched at the same moment. One millisecond past the HLS lifetime, only
    // the HLS entry is gone, which requires the admin lifetime to be the longer one.
    clock.advanceMs(HttpSessionTable::kHlsLifetimeMs + 1);
    table.sweep();
    EXPECT_TRUE(table.contains("guid-4", HttpSessionTable::Kind::kAdminLogin));
    EXPECT_FALSE(table.contains("guid-4", HttpSessionTable::Kind::kHlsViewer));
}

}  // namespace
