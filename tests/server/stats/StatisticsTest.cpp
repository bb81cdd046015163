#include "platform/Clock.h"
#include "server/stats/ClientUserInfo.h"
#include "server/stats/StatisticManager.h"
#include "server/stats/UserActiver.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class Statistics : public ::testing::Test {
protected:
    ClientUserInfo user(const std::string& ip, const std::string& app, const std::string& live, int type = 1,
                        const std::string& session = "") {
        ClientUserInfo info;
        info.ip = ip;
        info.appname = app;
        info.livename = live;
        info.type = type;
        info.session = session;
        info.setConnectTime(LocalDateTime::now());
        return info;
    }

    platform::ManualClock clock_;
    platform::ScopedClockOverride override_{clock_};
};

}  // namespace

TEST_F(Statistics, ConnectCounterMakesIdsUniqueAndWrapsAfterOneHundred) {
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        ids.insert(user("10.0.0.1", "live", "a").getId());
    }
    EXPECT_EQ(ids.size(), 100u);  // same millisecond, different ids
    // The 101st stamp uses a counter value again.
    EXPECT_EQ(ids.count(user("10.0.0.1", "live", "a").getId()), 1u);
    EXPECT_EQ(user("10.0.0.1", "", "").getId().rfind("10.0.0.1-", 0), 0u);
}

TEST_F(Statistics, JsonFormCountsSecondsSinceConnect) {
    ClientUserInfo info = user("10.0.0.2", "live", "cam", 3);
    info.liveId = 5;
    EXPECT_EQ(info.toJson()["startTime"].asInt(), 0);  // right after connecting
    clock_.advanceMs(2999);
    Json::Value value = info.toJson();
    EXPECT_EQ(value["startTime"].asInt(), 2);
    EXPECT_EQ(value["ip"].asString(), "10.0.0.2");
    EXPECT_EQ(value["id"].asString(), info.getId());
    EXPECT_EQ(value["type"].asInt(), 3);
    EXPECT_EQ(value["liveId"].asInt(), 5);
    EXPECT_EQ(value.getMemberNames(),
              (std::vector<std::string>{"appname", "id", "ip", "liveId", "livename", "startTime", "type"}));
    EXPECT_EQ(clientUserInfosToJson({}), "null\n");
}

TEST_F(Statistics, ListOperationsActOnTheFirstMatch) {
    StatisticManager manager;
    ClientUserInfo a = user("10.0.0.1", "live", "cam1", 1, "s1");
    ClientUserInfo b = user("10.0.0.2", "live", "cam2", 7, "s2");
    ClientUserInfo c = user("10.0.0.2", "live", "cam2", 7, "s3");
    ClientUserInfo d = user("10.0.0.3", "live", "cam2", 2, "s4");
    for (const ClientUserInfo& info : {a, b, c, d}) {
        manager.addUserInfo(info);
    }
    EXPECT_EQ(manager.getUserInfos("", "").size(), 4u);
    EXPECT_EQ(manager.getUserInfos("live", "cam2").size(), 3u);
    EXPECT_TRUE(manager.getUserInfos("live", "").empty());  // one empty argument still has to match
    EXPECT_EQ(manager.findHlsSession("10.0.0.2"), "s2");
    EXPECT_EQ(manager.findHlsUserId("10.0.0.2"), b.getId());
    EXPECT_EQ(manager.findHlsSession("10.0.0.3"), "");  // not an HLS viewer
    EXPECT_EQ(manager.findHlsSession("10.0.0.1"), "");

    manager.removeUserInfo(b);
    EXPECT_EQ(manager.findHlsSession("10.0.0.2"), "s3");
    manager.removeBySession("s4");
    manager.removeBySession("unknown");
    manager.removeUserInfo(b);
    std::vector<ClientUserInfo> left = manager.getUserInfos("", "");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].getId(), a.getId());
    EXPECT_EQ(left[1].getId(), c.getId());
    // By the id alone, as a holder that kept only the id removes its record.
    manager.removeById(c.getId());
    left = manager.getUserInfos("", "");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].getId(), a.getId());
}

TEST_F(Statistics, UntouchedRecordsExpireAfterTwoMinutes) {
    StatisticManager manager;
    ClientUserInfo idle = user("10.0.0.1", "live", "a", 1, "idle");
    ClientUserInfo active = user("10.0.0.2", "live", "a", 1, "active");
    manager.addUserInfo(idle);
    manager.addUserInfo(active);
    clock_.advanceMs(100000);
    manager.touchBySession("active");
    manager.touchById("");  // does nothing
    clock_.advanceMs(20000);
    manager.sweepExpired();
    EXPECT_EQ(manager.getUserInfos("", "").size(), 2u);  // exactly 120000 ms is not more than the limit
    clock_.advanceMs(1);
    manager.sweepExpired();
    std::vector<ClientUserInfo> left = manager.getUserInfos("", "");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].session, "active");
    clock_.advanceMs(StatisticManager::kExpiryMs);
    manager.touchById(active.getId());
    manager.sweepExpired();
    EXPECT_EQ(manager.getUserInfos("", "").size(), 1u);
}

// A record's connection as a protocol makes it: closing shuts the socket down; the session's end marks
// it ended before the descriptor is closed.
std::shared_ptr<ClientConnection> connectionOf(int fd) {
    return std::make_shared<ClientConnection>([fd] { ::shutdown(fd, SHUT_RDWR); });
}

// Whether the peer of `fd` has seen the end of the connection (without blocking).
bool peerSawEnd(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST_F(Statistics, DisconnectRemovesTheRecordAndEndsTheConnection) {
    StatisticManager manager;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ClientUserInfo info = user("10.0.0.9", "live", "a");
    info.connection = connectionOf(pair[0]);
    manager.addUserInfo(info);
    manager.addUserInfo(user("10.0.0.8", "live", "a"));  // no connection: only removed
    manager.disconnectUser("unknown");
    EXPECT_EQ(manager.getUserInfos("", "").size(), 2u);
    manager.disconnectUser(info.getId());
    EXPECT_EQ(manager.getUserInfos("", "").size(), 1u);
    EXPECT_TRUE(peerSawEnd(pair[1]));
    manager.disconnectUser(manager.getUserInfos("", "")[0].getId());
    EXPECT_TRUE(manager.getUserInfos("", "").empty());
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(Statistics, DisconnectOfARecordWhoseSessionEndedSparesTheConnectionReusingItsDescriptor) {
    StatisticManager manager;
    int first[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
    ClientUserInfo stale = user("10.0.0.9", "live", "a");
    stale.connection = connectionOf(first[0]);
    manager.addUserInfo(stale);
    // The session ends and its descriptor is closed, while its record is still listed.
    stale.connection->sessionEnded();
    const int endedNumber = first[0];
    ::close(first[0]);
    ::close(first[1]);
    // The next connection gets the same descriptor number.
    int second[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
    ASSERT_TRUE(second[0] == endedNumber || second[1] == endedNumber);
    manager.disconnectUser(stale.getId());
    EXPECT_TRUE(manager.getUserInfos("", "").empty());
    EXPECT_FALSE(peerSawEnd(second[0]));
    EXPECT_FALSE(peerSawEnd(second[1]));
    ASSERT_EQ(::send(second[0], "x", 1, 0), 1);  // still connected both ways
    char byte = 0;
    EXPECT_EQ(::recv(second[1], &byte, 1, 0), 1);
    ::close(second[0]);
    ::close(second[1]);
}

TEST_F(Statistics, UserActiverRefreshesAtMostOncePerMinute) {
    StatisticManager manager;
    ClientUserInfo info = user("10.0.0.7", "live", "touched");
    manager.addUserInfo(info);
    UserActiver activer(manager);
    activer.setUserId(info.getId());
    // A stream handling a message every second for three minutes keeps its client listed.
    for (int second = 0; second < 180; ++second) {
        activer.touch();
        clock_.advanceMs(1000);
        manager.sweepExpired();
        ASSERT_EQ(manager.getUserInfos("live", "touched").size(), 1u) << "second " << second;
    }
    // Touches closer together than a minute do not refresh: the record goes two minutes after the
    // last refresh, although it was touched 59 s after it.
    activer.touch();  // 60 s after the previous refresh
    clock_.advanceMs(59000);
    activer.touch();
    clock_.advanceMs(StatisticManager::kExpiryMs - 59000 + 1);
    manager.sweepExpired();
    EXPECT_TRUE(manager.getUserInfos("live", "touched").empty());
}
