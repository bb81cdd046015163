#include "netlib/NioSocketAcceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "common/HoldCount.h"
#include "netlib/AcceptPause.h"
#include "netlib/AddressDescriptors.h"
#include "netlib/CloseWhenSent.h"
#include "netlib/EventLoops.h"
#include "netlib/IoBuffer.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "netlib/SessionRef.h"
#include "platform/Clock.h"
#include "tests/netlib/LineEchoProtocol.h"
#include "tests/netlib/TestClient.h"
#include "tests/support/DescriptorsUsedUp.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/Gate.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogLines.h"

namespace {

using testsupport::DescriptorsUsedUp;
using testsupport::eventually;
using testsupport::hasLineWith;
using SteadyClock = std::chrono::steady_clock;

// Milliseconds since `start`.
double msSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// The number of times `text` holds `needle`.
size_t countOf(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// A buffer holding the text, for the send queue.
IoBuffer* bufferOf(const std::string& text) {
    auto* buffer = new IoBuffer(static_cast<int>(text.size()));
    buffer->putBytes(text.data(), static_cast<int>(text.size()));
    return buffer;
}

// A real acceptor running the line echo protocol on a free loopback port, once over IPv4 and once over
// IPv6. Tear-down stops the acceptor (which ends the sessions still open), checks that every session
// was ended exactly once and deletes the ended sessions.
class AcceptorTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        acceptor.handler = &handler;
        acceptor.maxSessions = 64;
        port = testsupport::freeTcpPort();
    }
    void bind() { ASSERT_TRUE(acceptor.bind(port)) << acceptor.errorText(); }
    void TearDown() override {
        acceptor.stop();
        EXPECT_EQ(acceptor.sessionCount(), 0);
        for (const auto& [session, count] : handler.closeCounts()) {
            EXPECT_EQ(count, 1) << "sessionClosed of " << session;
        }
        LazyDeleteObjectManager::getInstance()->deleteAllNow();
    }
    bool ipv6() const { return GetParam(); }
    std::unique_ptr<TestClient> connect(int receiveBufferSize = 0) {
        return std::make_unique<TestClient>(port, ipv6(), receiveBufferSize);
    }
    // Sends a line and waits for it to come back, which shows the session is served.
    static bool echoes(TestClient& client, const std::string& line) {
        return client.sendAll(line) && client.receive(line.size()) == line;
    }
    // Puts the acceptor's clock in the test's hands; before bind(), since the sweep thread reads it.
    void useManualClock() { clockOverride.emplace(clock); }
    // Binds; with `limit` sessions served, the next connection is closed as it is taken, with `refusal`
    // in the log, and once one of them has ended a connection is served again.
    void expectTheSurplusRefused(int limit, const std::string& refusal) {
        bind();
        std::vector<std::unique_ptr<TestClient>> admitted;
        for (int i = 0; i < limit; ++i) {
            admitted.push_back(connect());
            ASSERT_TRUE(echoes(*admitted.back(), "in\n"));
        }
        auto surplus = connect();
        EXPECT_TRUE(surplus->waitClosedByServer());
        EXPECT_TRUE(eventually([&] { return log.contains(refusal); })) << log.text();
        EXPECT_EQ(handler.createdCount(), limit);

        admitted.front()->close();
        ASSERT_TRUE(eventually([&] { return acceptor.sessionCount() == limit - 1; }));
        auto later = connect();
        EXPECT_TRUE(echoes(*later, "room again\n"));
    }

    platform::ManualClock clock;
    std::optional<platform::ScopedClockOverride> clockOverride;  // outlives the loops' threads
    testsupport::LogCapture log;
    LineEchoHandler handler;
    // Loops of the test's own, which end with it, before its clock does.
    EventLoops loops{2};
    NioSocketAcceptor acceptor{loops};
    int port = 0;
};

// A handler, decoder or encoder that throws ends its own session, with one log line naming the peer and
// the reason; everyone else is served on.
TEST_P(AcceptorTest, AnExceptionFromACallbackEndsThatSessionOnly) {
    bind();
    std::unique_ptr<TestClient> bystander = connect();
    ASSERT_TRUE(echoes(*bystander, "before\n"));
    struct Case {
        const char* line;
        const char* logged;
    };
    const Case cases[] = {
        {"throw\n", "receiving the session of %s on port %d failed: line refused; the session is closed"},
        {"nomem\n", "receiving the session of %s on port %d failed: std::bad_alloc; the session is closed"},
        {"encodefail\n", "writing to the session of %s failed: cannot encode; the session is closed"},
        {nullptr, "setting up the session of %s on port %d failed: set-up refused; the session is closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        handler.throwOnCreate = c.line == nullptr;
        std::unique_ptr<TestClient> failing = connect();
        if (c.line != nullptr) {
            ASSERT_TRUE(echoes(*failing, "hello\n"));
            ASSERT_TRUE(failing->sendAll(c.line));
        }
        EXPECT_TRUE(failing->waitClosedByServer());
        handler.throwOnCreate = false;
        EXPECT_TRUE(echoes(*bystander, "still served\n"));
        char expected[256];
        // Log lines write the peer in the standard form.
        std::snprintf(expected, sizeof(expected), c.logged, ipv6() ? "::1" : "127.0.0.1", port);
        const std::string text = log.text();
        size_t found = text.find(expected);
        EXPECT_NE(found, std::string::npos) << text;
        EXPECT_EQ(text.find(expected, found + 1), std::string::npos) << "logged once";
    }
    std::unique_ptr<TestClient> newcomer = connect();
    EXPECT_TRUE(echoes(*newcomer, "new\n"));
}

TEST_P(AcceptorTest, ManyConcurrentClientsGetTheirBytesBackInOrder) {
    bind();
    constexpr int clientCount = 40;
    constexpr int linesPerClient = 300;
    std::vector<std::string> failures(clientCount);
    std::vector<std::thread> clients;
    for (int c = 0; c < clientCount; ++c) {
        clients.emplace_back([&, c] {
            std::string expected;
            for (int line = 0; line < linesPerClient; ++line) {
                expected += "client " + std::to_string(c) + " line " + std::to_string(line) + "\n";
            }
            TestClient client(port, ipv6());
            // Send in pieces of random size, so lines are split across receives, while reading back.
            std::mt19937 random(static_cast<unsigned>(c));
            std::thread reader;
            std::string echoed;
            reader = std::thread([&] { echoed = client.receive(expected.size()); });
            for (size_t done = 0; done < expected.size();) {
                size_t piece = std::min<size_t>(1 + random() % 700, expected.size() - done);
                if (!client.sendAll(expected.substr(done, piece))) {
                    break;
                }
                done += piece;
            }
            reader.join();
            if (echoed != expected) {
                failures[static_cast<size_t>(c)] = "client " + std::to_string(c) + " got " +
                                                   std::to_string(echoed.size()) + " of " +
                                                   std::to_string(expected.size()) + " bytes or out of order";
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    for (const auto& failure : failures) {
        EXPECT_EQ(failure, "");
    }
    EXPECT_TRUE(handler.waitAllClosed(clientCount, TestClient::kWaitMs));
    EXPECT_GE(acceptor.totalBytesReceived.load(), acceptor.totalBytesSent.load());
    EXPECT_GT(acceptor.totalBytesSent.load(), uint64_t{clientCount} * linesPerClient * 15);
}

TEST_P(AcceptorTest, AReaderThatStopsIsCutOffAtTheQueueLimitWhileOthersGoOn) {
    acceptor.maxQueuedBytes = 256 * 1024;
    acceptor.sendBufferSize = 4096;
    bind();
    auto stalled = connect(4096);
    auto healthy = connect();
    ASSERT_TRUE(echoes(*healthy, "before\n"));

    // The stalled client sends lines but never reads their echoes.
    std::string lines;
    for (int i = 0; i < 2000; ++i) {
        lines += std::string(1000, 'x') + "\n";
    }
    std::thread sender([&] { stalled->sendAll(lines); });
    EXPECT_TRUE(eventually([&] { return log.contains("because that buffer size is too big"); }));
    sender.join();
    EXPECT_TRUE(stalled->waitClosedByServer());
    EXPECT_TRUE(echoes(*healthy, "after\n"));
    EXPECT_TRUE(eventually([&] { return acceptor.sessionCount() == 1; }));
}

TEST_P(AcceptorTest, AnIdleClientIsClosedByTheSweepAnActiveOneStays) {
    useManualClock();
    acceptor.idleSweepPeriodMs = 20;
    acceptor.idleLimitMs = 600;
    bind();
    auto idle = connect();
    auto active = connect();
    ASSERT_TRUE(echoes(*active, "hello\n"));
    ASSERT_TRUE(eventually([&] { return acceptor.sessionCount() == 2; }));
    clock.advanceMs(400);
    ASSERT_TRUE(echoes(*active, "still here\n"));
    EXPECT_TRUE(idle->silentFor(100)) << "idle for less than the limit, through several sweeps";
    clock.advanceMs(400);
    EXPECT_TRUE(idle->waitClosedByServer());
    EXPECT_TRUE(echoes(*active, "last\n"));
    EXPECT_TRUE(eventually([&] { return acceptor.sessionCount() == 1; }));
}

// A peer that reads a large send buffer slowly but steadily gives its loop no room to send for longer
// than the idle limit: the bytes that leave the socket show it reading, so the sweep leaves it; once it
// stops reading it is closed at the limit as any idle connection is.
TEST_P(AcceptorTest, AReaderOfAFullSendBufferIsIdleOnlyOnceItStopsReading) {
    acceptor.idleSweepPeriodMs = 20;
    acceptor.idleLimitMs = 1500;
    acceptor.sendBufferSize = 65536;  // most of the echoes wait in the session's queue
    bind();
    auto reader = connect(8192);
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += std::string(1000, 'x') + "\n";
    std::thread sender([&] { reader->sendAll(lines); });
    // The echoes fill the server's send buffer and the reader's: the server's sends stop. The reader goes
    // on for longer than those buffers' bytes last it, so that a connection closed meanwhile is seen.
    ASSERT_TRUE(eventually([&] { return acceptor.totalBytesSent.load() > 0; }));
    const auto steadyUntil = SteadyClock::now() + std::chrono::milliseconds(6 * acceptor.idleLimitMs);
    size_t received = 0;
    while (SteadyClock::now() < steadyUntil) {
        const std::string part = reader->receive(2048);
        ASSERT_EQ(part.size(), 2048u) << "cut off while reading, after " << received << " bytes";
        received += part.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    sender.join();
    std::printf("read %zu bytes steadily; the server sent %llu in all\n", received,
                static_cast<unsigned long long>(acceptor.totalBytesSent.load()));
    EXPECT_TRUE(reader->waitClosedByServer()) << "still open once it stopped reading";
    EXPECT_TRUE(eventually([&] { return acceptor.sessionCount() == 0; }));
}

// A connection that has not sent a whole message within the first-message limit is closed by the sweep,
// one with a message half sent or only a handshake sent included; one that sent a whole message is left
// to the idle limit. The connections closed so cost one line per address a minute, which counts them.
TEST_P(AcceptorTest, AConnectionWithoutAWholeFirstMessageIsClosedAtItsLimit) {
    useManualClock();
    acceptor.idleSweepPeriodMs = 20;
    acceptor.idleLimitMs = 60000;
    acceptor.firstMessageLimitMs = 500;
    bind();
    auto silent = connect();
    auto halfway = connect();
    auto greeted = connect();
    auto talking = connect();
    ASSERT_TRUE(halfway->sendAll("no end of line yet"));
    ASSERT_TRUE(echoes(*greeted, "hello\n"));
    ASSERT_TRUE(echoes(*talking, "hello\nfirst\n"));
    ASSERT_TRUE(eventually([&] { return acceptor.sessionCount() == 4; }));
    clock.advanceMs(400);
    EXPECT_TRUE(silent->silentFor(100)) << "within the limit, through several sweeps";
    clock.advanceMs(200);
    EXPECT_TRUE(silent->waitClosedByServer());
    EXPECT_TRUE(halfway->waitClosedByServer());
    EXPECT_TRUE(greeted->waitClosedByServer()) << "a handshake is not a first message";
    EXPECT_TRUE(echoes(*talking, "still served\n"));
    EXPECT_TRUE(eventually([&] { return acceptor.sessionCount() == 1; }));
    const std::string address = ipv6() ? "::/64" : "127.0.0.1";
    const std::string closed = "port " + std::to_string(port) + " closed 3 connections of client " + address +
                               " that sent no whole request: 3 at the limit of 500 ms";
    EXPECT_TRUE(eventually([&] { return log.contains(closed); })) << log.text();

    // More within the minute are counted, and told once it has passed.
    for (int i = 0; i < 2; ++i) {
        auto another = connect();
        ASSERT_TRUE(eventually([&] { return acceptor.sessionCount() == 2; }));
        clock.advanceMs(600);
        EXPECT_TRUE(another->waitClosedByServer());
        ASSERT_TRUE(eventually([&] { return acceptor.sessionCount() == 1; }));
    }
    EXPECT_TRUE(talking->silentFor(100));
    EXPECT_EQ(countOf(log.text(), "that sent no whole request"), 1u) << log.text();
    clock.advanceMs(60000);
    const std::string later = "port " + std::to_string(port) + " closed 2 connections of client " + address +
                              " that sent no whole request: 2 at the limit of 500 ms";
    EXPECT_TRUE(eventually([&] { return log.contains(later); })) << log.text();
}

// One peer address has at most maxSessionsPerAddress sessions: the surplus is closed as it is taken, with
// a line that names the peer, and the address is served again once one of its sessions has ended.
TEST_P(AcceptorTest, OnePeerAddressHasAtMostItsShareOfTheSessions) {
    acceptor.maxSessionsPerAddress = 2;
    expectTheSurplusRefused(2, "has 2 connections open on port " + std::to_string(port) + ", the most one address may have");
}

// Connections that have not sent a whole message have slots of their own, here three, two per address
// share. A new connection beyond either takes the place of the oldest such connection, of its share when
// the share's are full and of all otherwise, so that one that sends its message at once always gets in;
// the closed ones cost a line per share. The sessions past their first message count against maxSessions
// apart from them: a silent one whose first message comes while maxSessions talk takes the place of the
// one idle longest, and is closed unanswered only when each of them waits for its reply.
TEST_P(AcceptorTest, ANewConnectionTakesTheSlotOfTheOldestSilentOneOfItsShareOrOfAll) {
    acceptor.maxSessions = 4;
    acceptor.firstMessageSlots = 3;
    acceptor.firstMessageSlotsPerAddress = 2;
    bind();
    const std::string thisShare = ipv6() ? "::/64" : "127.0.0.1";
    const std::string otherShare = ipv6() ? "127.0.0.1" : "::/64";
    const auto fromOtherShare = [&] { return std::make_unique<TestClient>(port, !ipv6()); };
    const auto closedForNewer = [&](const std::string& share) {
        return "port " + std::to_string(port) + " closed 1 connection of client " + share +
               " that sent no whole request: 1 in favour of newer connections while the slots for them were full";
    };
    auto talking = connect();
    auto talkingToo = connect();
    ASSERT_TRUE(echoes(*talking, "in\n"));
    ASSERT_TRUE(echoes(*talkingToo, "in\n"));

    // Two of this share fill its slots: the oldest of them gives way.
    auto oldest = connect();
    ASSERT_TRUE(eventually([&] { return acceptor.sessionCount() == 3; }));
    auto older = connect();
    ASSERT_TRUE(eventually([&] { return acceptor.sessionCount() == 4; }));
    auto newcomer = connect();
    EXPECT_TRUE(echoes(*newcomer, "at once\n")) << "the newcomer is served";
    EXPECT_TRUE(oldest->waitClosedByServer()) << "the oldest silent connection of its share";
    EXPECT_TRUE(older->silentFor(100));
    EXPECT_TRUE(eventually([&] { return log.contains(closedForNewer(thisShare)); })) << log.text();
    older->close();
    ASSERT_TRUE(eventually([&] { return acceptor.sessionCount() == 3; }));

    // All three slots full, this share's not: the oldest of all gives way, of whichever share.
    auto otherOldest = fromOtherShare();
    ASSERT_TRUE(eventually([&] { return acceptor.sessionCount() == 4; }));
    auto silent = connect();
    ASSERT_TRUE(eventually([&] { return acceptor.sessionCount() == 5; }));
    auto otherNewer = fromOtherShare();
    ASSERT_TRUE(eventually([&] { return acceptor.sessionCount() == 6; }));
    auto newcomerToo = connect();
    EXPECT_TRUE(echoes(*newcomerToo, "at once\n"));
    EXPECT_TRUE(otherOldest->waitClosedByServer()) << "the oldest of all";
    EXPECT_TRUE(silent->silentFor(100));
    EXPECT_TRUE(otherNewer->silentFor(100));
    EXPECT_TRUE(eventually([&] { return log.contains(closedForNewer(otherShare)); })) << log.text();
    EXPECT_EQ(handler.createdCount(), 9);

    // Four talk now: a silent one whose first message comes takes the place of the one idle longest.
    ASSERT_TRUE(echoes(*talking, "again\n"));
    EXPECT_TRUE(echoes(*silent, "fifth\n"));
    EXPECT_TRUE(talkingToo->waitClosedByServer()) << "idle longest";
    EXPECT_TRUE(eventually([&] {
        return log.contains("port " + std::to_string(port) + " closed 1 connection of client " + thisShare +
                            " idle longest between requests, in favour of newer connections: 1 while the port had "
                            "its 4 sessions");
    })) << log.text();
    // Each of the four waits for its reply now: the next is closed unanswered.
    for (TestClient* waiting : {talking.get(), newcomer.get(), newcomerToo.get(), silent.get()}) {
        ASSERT_TRUE(echoes(*waiting, "wait\n"));
    }
    ASSERT_TRUE(otherNewer->sendAll("sixth\n"));
    EXPECT_TRUE(otherNewer->waitClosedByServer()) << "no echo comes first";
    EXPECT_TRUE(eventually([&] { return log.contains("exceed the max socket 4 on port " + std::to_string(port)); }));
    EXPECT_TRUE(echoes(*talking, "still served\n"));
    handler.releaseHeld();
}

// With first-message slots, the sessions past their first message of one address group are bounded too:
// a newcomer of a group that has its share takes the place of the group's session idle longest, however
// long another group's has been idle; when each of the group's waits for its reply, the newcomer is
// closed unanswered, with a line.
TEST_P(AcceptorTest, ANewcomerOfAFullShareTakesThePlaceOfItsLongestIdleSession) {
    acceptor.maxSessions = 4;
    acceptor.maxSessionsPerAddress = 2;
    acceptor.firstMessageSlots = 3;
    bind();
    const std::string thisShare = ipv6() ? "::/64" : "127.0.0.1";
    auto otherShare = std::make_unique<TestClient>(port, !ipv6());
    ASSERT_TRUE(echoes(*otherShare, "idlest of all\n"));
    auto first = connect();
    ASSERT_TRUE(echoes(*first, "in\n"));
    auto second = connect();
    ASSERT_TRUE(echoes(*second, "in\n"));
    ASSERT_TRUE(echoes(*first, "again\n"));

    auto newcomer = connect();
    EXPECT_TRUE(echoes(*newcomer, "in\n"));
    EXPECT_TRUE(second->waitClosedByServer()) << "the share's idle longest";
    EXPECT_TRUE(echoes(*otherShare, "still served\n"));
    EXPECT_TRUE(eventually([&] {
        return log.contains("port " + std::to_string(port) + " closed 1 connection of client " + thisShare +
                            " idle longest between requests, in favour of newer connections: 1 while the address "
                            "had its 2 sessions");
    })) << log.text();

    ASSERT_TRUE(echoes(*first, "wait\n"));
    ASSERT_TRUE(echoes(*newcomer, "wait\n"));
    auto refused = connect();
    ASSERT_TRUE(refused->sendAll("in\n"));
    EXPECT_TRUE(refused->waitClosedByServer()) << "no echo comes first";
    EXPECT_TRUE(eventually([&] {
        return log.contains("client " + thisShare + " has 2 sessions on port " + std::to_string(port) +
                            " past their first request, the most one address may have, and none of them is idle");
    })) << log.text();
    handler.releaseHeld();
}

// A session whose reply waits for something is left open by the sweep until that wait has ended.
TEST_P(AcceptorTest, AWaitingSessionIsNotIdleUntilItsWaitEnds) {
    useManualClock();
    acceptor.idleSweepPeriodMs = 20;
    acceptor.idleLimitMs = 600;
    handler.waitOpenMs = 2000;
    bind();
    auto idle = connect();
    auto waiting = connect();
    ASSERT_TRUE(echoes(*waiting, "wait\n"));
    ASSERT_TRUE(eventually([&] { return acceptor.sessionCount() == 2; }));
    clock.advanceMs(700);
    EXPECT_TRUE(idle->waitClosedByServer());
    EXPECT_TRUE(eventually([&] { return acceptor.sessionCount() == 1; }));
    clock.advanceMs(1200);
    EXPECT_TRUE(waiting->silentFor(100)) << "idle beyond the limit, but its wait has not ended";
    clock.advanceMs(200);
    EXPECT_TRUE(waiting->waitClosedByServer());
    EXPECT_TRUE(eventually([&] { return log.contains("waited beyond its time-out; the connection is closed"); }));
}

// Deferred deletion keeps an ended session while a SessionRef holds it, and frees it after.
TEST_P(AcceptorTest, AHeldSessionOutlivesDeferredDeletion) {
    bind();
    auto client = connect();
    ASSERT_TRUE(echoes(*client, "wait\n"));
    client->close();
    ASSERT_TRUE(eventually([&] { return acceptor.sessionCount() == 0; }));
    LazyDeleteObjectManager::getInstance()->deleteAllNow();
    std::vector<SessionRef> held = handler.heldSessions();
    ASSERT_EQ(held.size(), 1u);
    // Still allocated (ASan would report a use of freed memory), closed, and writes are dropped.
    EXPECT_TRUE(held.front()->isClosed());
    held.front()->enqueueWrite(new IoBuffer(16));
    EXPECT_EQ(held.front()->getQueuedBuffers(), 0);
    handler.releaseHeld();
    held.clear();
    LazyDeleteObjectManager::getInstance()->deleteAllNow();
}

// A paused session's bytes stay in the kernel until it is resumed; a hang-up while paused ends it.
TEST_P(AcceptorTest, APausedSessionIsReadAgainOnlyOnceResumed) {
    bind();
    auto client = connect();
    ASSERT_TRUE(echoes(*client, "pause\n"));
    const uint64_t before = acceptor.totalBytesReceived.load();
    ASSERT_TRUE(client->sendAll("after\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(acceptor.totalBytesReceived.load(), before);
    std::vector<SessionRef> held = handler.heldSessions();
    ASSERT_EQ(held.size(), 1u);
    held.front()->resumeReceive();
    EXPECT_EQ(client->receive(6), "after\n");
    ASSERT_TRUE(echoes(*client, "pause\n"));
    client->close();
    EXPECT_TRUE(eventually([&] { return acceptor.sessionCount() == 0; }));
    handler.releaseHeld();
}

// A session read in batches is read again no sooner than the batch interval after the round that read it
// began: each line below is sent once the previous one came back, so every one of them waits for its
// own round, and twenty of them take nineteen intervals at least. The session next to it, read as
// usual, is served all along.
TEST_P(AcceptorTest, ASessionReadInBatchesIsReadOncePerIntervalAtMost) {
    bind();
    auto batched = connect();
    auto usual = connect();
    ASSERT_TRUE(echoes(*batched, "batch\n"));
    constexpr int kLines = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        ASSERT_TRUE(echoes(*batched, line));
        ASSERT_TRUE(echoes(*usual, line));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds((kLines - 1) * EventLoops::kBatchedReadMs));
}

// A session read in batches takes all that waits in its socket in one turn, however small the port's read
// chunk: an encoder is read as fast as it sends, not a chunk per turn. The lines wait in the socket while
// the session's reading is paused, and are read once it is resumed.
TEST_P(AcceptorTest, ASessionReadInBatchesTakesAllItsSocketHoldsInOneTurnWhateverTheReadChunk) {
    constexpr int kChunk = 8192;
    acceptor.readChunk = kChunk;
    bind();
    auto client = connect();
    ASSERT_TRUE(echoes(*client, "batch\n"));
    ASSERT_TRUE(echoes(*client, "pause\n"));
    std::vector<SessionRef> held = handler.heldSessions();
    ASSERT_EQ(held.size(), 1u);
    std::string lines;
    while (lines.size() < 8 * kChunk) lines += std::string(1023, 'x') + "\n";
    ASSERT_TRUE(client->sendAll(lines));
    ASSERT_TRUE(eventually([&] {
        int waiting = 0;
        return ::ioctl(held.front()->getSocket(), FIONREAD, &waiting) == 0 && waiting == static_cast<int>(lines.size());
    }));
    const size_t before = handler.decoder.receiveRounds().size();
    held.front()->resumeReceive();
    EXPECT_EQ(client->receive(lines.size()), lines);

    std::vector<uint64_t> rounds = handler.decoder.receiveRounds();
    rounds.erase(rounds.begin(), rounds.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_GE(rounds.size(), 8u) << "a chunk at a time";
    EXPECT_EQ(std::set<uint64_t>(rounds.begin(), rounds.end()).size(), 1u) << "in one turn";
    handler.releaseHeld();
}

// What a thread other than the session's loop queues: live media waits for the port's write merging; a
// reply leaves at once, and takes the media waiting before it along, in order.
TEST_P(AcceptorTest, AnotherThreadsReplyLeavesAtOnceWhileLiveMediaWaitsForTheMerge) {
    constexpr int kMergeMs = 1000;
    acceptor.writeMergeDelayMs = kMergeMs;
    bind();
    auto client = connect();
    ASSERT_TRUE(echoes(*client, "wait\n"));
    std::vector<SessionRef> held = handler.heldSessions();
    ASSERT_EQ(held.size(), 1u);

    const auto mediaQueued = SteadyClock::now();
    held.front()->enqueueWrite(bufferOf("media\n"), SendTiming::kMerged);
    EXPECT_TRUE(client->silentFor(kMergeMs / 5)) << "live media waits for the merge";
    held.front()->enqueueWrite(bufferOf("reply\n"));
    EXPECT_EQ(client->receive(12), "media\nreply\n");
    EXPECT_LT(msSince(mediaQueued), kMergeMs) << "the reply waited for the media's merge";

    const auto asked = SteadyClock::now();
    held.front()->enqueueWrite(bufferOf("alone\n"));
    EXPECT_EQ(client->receive(6), "alone\n");
    EXPECT_LT(msSince(asked), kMergeMs / 2) << "a reply waited for the merge";
    handler.releaseHeld();
}

TEST_P(AcceptorTest, TheConnectionLimitRefusesTheSurplus) {
    acceptor.maxSessions = 3;
    expectTheSurplusRefused(3, "exceed the max socket 3 on port " + std::to_string(port));
}

// The CPU seconds the process spends over the next `period` (the test's own thread sleeps meanwhile).
double cpuSecondsOver(std::chrono::milliseconds period) {
    auto used = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    const double before = used();
    std::this_thread::sleep_for(period);
    return used() - before;
}

// A connection that cannot be accepted for want of descriptors waits in the backlog, and its listener
// stays readable: the listener rests instead of waking its loop over and over, so the process spends
// next to no CPU, the open session is served on, one WARN names the limit, and the waiting connection
// is taken once a descriptor is free, with a line that says so.
TEST_P(AcceptorTest, AcceptOutOfDescriptorsRestsTheListenerAndTakesTheWaitingConnectionOnceOneIsFree) {
    bind();
    auto served = connect();
    ASSERT_TRUE(echoes(*served, "before\n"));
    std::unique_ptr<TestClient> waiting;
    {
        DescriptorsUsedUp usedUp;
        waiting = connect();
        ASSERT_TRUE(waiting->connected());
        const std::string warning = "port " + std::to_string(port) +
                                    " cannot accept connections: Too many open files (the process's limit of open "
                                    "descriptors, " + usedUp.limitText() + ", is reached); it tries again every 500 ms";
        ASSERT_TRUE(eventually([&] { return log.contains(warning); })) << log.text();
        const double cpu = cpuSecondsOver(std::chrono::milliseconds(1500));
        EXPECT_LT(cpu, 0.3) << "CPU seconds in 1.5 s while accept fails";
        EXPECT_TRUE(echoes(*served, "meanwhile\n"));
        EXPECT_EQ(handler.createdCount(), 1);
    }
    EXPECT_TRUE(echoes(*waiting, "taken\n"));
    EXPECT_TRUE(eventually([&] { return log.contains("port " + std::to_string(port) + " accepts connections again"); }));
    const std::string text = log.text();
    size_t warnings = 0;
    for (size_t at = text.find("cannot accept connections"); at != std::string::npos;
         at = text.find("cannot accept connections", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << text;
}


// Connects a socket made before (when descriptors may have run out since) to the loopback port.
bool connectLoopback(int socket, int port, bool ipv6) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in);
    }
    return ::connect(socket, reinterpret_cast<sockaddr*>(&address), length) == 0;
}

// Whether the server ended the connection of `socket` (end of stream or reset) within the test client's
// wait.
bool closedByServer(int socket) {
    pollfd wait{socket, POLLIN, 0};
    char byte;
    return ::poll(&wait, 1, TestClient::kWaitMs) == 1 && ::recv(socket, &byte, 1, MSG_DONTWAIT) <= 0;
}

// While the process's own work holds every descriptor, it frees one now and then: a round of accept takes
// it for the waiting connections, one after the other, and closes each at once, since it would hold a
// descriptor of the reserve, which is the process's (each gives it back for the next). The shortage goes
// on, said once, and ends only once descriptors are free; then connections are served again. (The
// clients' sockets are made before the descriptors run out: they are the process's too. Each has sent its
// line before a descriptor is free for it, so that none is taken for a silent connection, which would give
// its descriptor back.)
TEST_P(AcceptorTest, ADescriptorFreedNowAndThenWhileConnectionsWaitGoesBackToTheProcess) {
    bind();
    auto served = connect();
    ASSERT_TRUE(echoes(*served, "before\n"));
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(::socket(GetParam() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::string shortage = "port " + std::to_string(port) + " cannot accept connections";
    const std::string over = "port " + std::to_string(port) + " accepts connections again";
    std::string during;
    {
        DescriptorsUsedUp usedUp(0);
        for (int socket : waiting) {
            ASSERT_TRUE(connectLoopback(socket, port, GetParam()));
            ASSERT_EQ(::send(socket, "line\n", 5, MSG_NOSIGNAL), 5);
        }
        ASSERT_TRUE(eventually([&] { return log.contains(shortage); })) << log.text();
        usedUp.freeOne();
        for (int socket : waiting) EXPECT_TRUE(closedByServer(socket));
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * AcceptPause::kPauseMs));  // rounds that run short
        during = log.text();
        EXPECT_EQ(handler.createdCount(), 1);
        EXPECT_TRUE(echoes(*served, "meanwhile\n"));
    }
    EXPECT_EQ(countOf(during, shortage), 1u) << during;
    EXPECT_EQ(countOf(during, over), 0u) << during;
    EXPECT_TRUE(eventually([&] { return echoes(*connect(), "after\n"); })) << log.text();
    EXPECT_TRUE(eventually([&] { return log.contains(over); })) << log.text();
    EXPECT_EQ(countOf(log.text(), shortage), 1u) << log.text();
    for (int socket : waiting) ::close(socket);
}

// While descriptors run short, the connections that have sent no whole first message give theirs back,
// the oldest first and whichever port of the loops they wait on: each connection taken within the reserve
// of the limit closes one of them, so the ports keep accepting, and one that ran out closes a reserve's
// worth; the connection then taken is closed too, since the process's own work holds the rest of the
// reserve. One WARN says the shortage began; the ports count the connections closed in their lines.
TEST_P(AcceptorTest, WhileDescriptorsRunShortTheOldestSilentConnectionsOfAnyPortGiveThemBack) {
    bind();
    const int otherPort = testsupport::freeTcpPort();
    LineEchoHandler otherHandler;
    NioSocketAcceptor other{loops};
    other.handler = &otherHandler;
    ASSERT_TRUE(other.bind(otherPort)) << other.errorText();
    auto served = connect();
    ASSERT_TRUE(echoes(*served, "before\n"));
    std::vector<std::unique_ptr<TestClient>> silent;  // the first on the other port, then taking turns
    for (int i = 0; i < 4; ++i) {
        silent.push_back(std::make_unique<TestClient>(i % 2 == 0 ? otherPort : port, ipv6()));
        ASSERT_TRUE(eventually([&] { return acceptor.sessionCount() + other.sessionCount() == i + 2; }));
    }
    std::unique_ptr<TestClient> newcomer;
    std::unique_ptr<TestClient> another;
    {
        DescriptorsUsedUp usedUp(4);  // within the reserve: a connection taken closes the oldest silent one
        newcomer = connect();
        EXPECT_TRUE(echoes(*newcomer, "taken\n"));
        EXPECT_TRUE(silent[0]->waitClosedByServer()) << "the oldest, on the other port";
        EXPECT_TRUE(silent[1]->silentFor(100));
        another = connect();
        EXPECT_TRUE(echoes(*another, "taken too\n"));
        EXPECT_TRUE(silent[1]->waitClosedByServer()) << "the next oldest, on this port";
        EXPECT_TRUE(silent[2]->silentFor(100));
        EXPECT_TRUE(echoes(*served, "meanwhile\n"));
    }
    {
        DescriptorsUsedUp usedUp;  // the client's socket takes the last: accept runs out
        auto last = connect();
        EXPECT_TRUE(silent[2]->waitClosedByServer());
        EXPECT_TRUE(silent[3]->waitClosedByServer());
        EXPECT_TRUE(last->waitClosedByServer());
        EXPECT_TRUE(echoes(*served, "meanwhile too\n"));
    }
    const std::string text = log.text();
    EXPECT_EQ(countOf(text, "descriptors run short: port "), 1u) << text;
    EXPECT_EQ(countOf(text, "cannot accept connections"), 0u) << text;
    const std::string share = ipv6() ? "::/64" : "127.0.0.1";
    for (int each : {port, otherPort}) {
        EXPECT_TRUE(eventually([&] {
            return hasLineWith(log.text(), {"port " + std::to_string(each) + " closed ", " of client " + share +
                                            " that sent no whole request: ", " for want of descriptors"});
        })) << log.text();
    }
    EXPECT_TRUE(eventually([&] {
        return hasLineWith(log.text(), {"port " + std::to_string(port) + " closed 1 connection of client " + share +
                                        " while descriptors ran short: 1 as they were taken, the ports holding "
                                        "their bound and no address more than this one"});
    })) << log.text();
    EXPECT_TRUE(echoes(*served, "after\n"));
    other.stop();
}

// While descriptors run short and no connection is left that has said nothing, the connections that talk
// share the descriptors by address: an address that holds its share (at least 64 descriptors) has its
// new connections closed as they are taken, another address's connection takes the place of the oldest
// connection of the address that holds the most, and one of the address that holds the most is closed as
// it is taken. Each is told, by address, in the port's lines.
// (Over IPv4 only: loopback has no second IPv6 /64.)
TEST_P(AcceptorTest, WhileDescriptorsRunShortTheAddressHoldingTheMostGivesWayToOthers) {
    if (ipv6()) GTEST_SKIP() << "loopback has one IPv6 address group";
    acceptor.maxSessions = 1000;
    bind();
    constexpr int kShare = 64;  // DescriptorShortage::kShareFloor: the bound here is far less than four times it
    std::vector<std::unique_ptr<TestClient>> holders;
    for (int i = 0; i < kShare; ++i) {
        holders.push_back(std::make_unique<TestClient>(port, false, 0, "127.0.0.1"));
        ASSERT_TRUE(echoes(*holders.back(), "hold\n")) << i;
    }
    auto second = std::make_unique<TestClient>(port, false, 0, "127.0.0.2");
    ASSERT_TRUE(echoes(*second, "hold too\n"));
    std::vector<std::unique_ptr<TestClient>> newcomers;
    const auto newcomer = [&](const char* from) {
        newcomers.push_back(std::make_unique<TestClient>(port, false, 0, from));
        return newcomers.back().get();
    };
    {
        DescriptorsUsedUp usedUp(6);  // within the reserve: the shortage begins with the next connection
        // 127.0.0.1 holds its share: its new connection is closed, and nobody else.
        EXPECT_TRUE(newcomer("127.0.0.1")->waitClosedByServer());
        EXPECT_TRUE(holders.front()->silentFor(100));
        // Another address's takes the place of the oldest of 127.0.0.1, which holds the most.
        EXPECT_TRUE(echoes(*newcomer("127.0.0.3"), "in\n"));
        EXPECT_TRUE(holders[0]->waitClosedByServer());
        EXPECT_TRUE(echoes(*newcomer("127.0.0.2"), "in too\n"));
        EXPECT_TRUE(holders[1]->waitClosedByServer());
        // Below its share now, 127.0.0.1 still holds the most: its new connection is closed.
        EXPECT_TRUE(newcomer("127.0.0.1")->waitClosedByServer());
        EXPECT_TRUE(echoes(*holders[2], "still here\n"));
        EXPECT_TRUE(echoes(*second, "still here\n"));
    }
    EXPECT_EQ(handler.createdCount(), kShare + 3);
    // The first line tells the first event at least; those that came within the same second with it.
    EXPECT_TRUE(eventually([&] {
        return hasLineWith(log.text(), {"port " + std::to_string(port) + " closed ",
                                        " of client 127.0.0.1 while descriptors ran short: ",
                                        "1 as they were taken, this address holding its share of the descriptors",
                                        ", its share 64 (one line a minute per address)"});
    })) << log.text();
    // Once descriptors are free again, the bound follows (within a second).
    EXPECT_TRUE(eventually([&] { return echoes(*connect(), "after\n"); }));
}

// Where a test holds a session's lock from a thread of its own: copyAttribute runs its copy under it.
testsupport::Gate* g_sessionLockGate = nullptr;
int waitAtSessionLockGate(const BaseObject*) {
    g_sessionLockGate->pass();
    return 0;
}

// While descriptors run short, an address over its share (64 descriptors here) gives back its own oldest
// connections until it is within the share, whatever they are doing: a reply under way, reading paused,
// the session's lock held by another thread (ended by its loop once the lock is let go, and counted as
// given back from the first). Connections taken before the shortage count, and so does what the address
// takes after its accepts (files its sessions send, say). It gives back as a connection of another address
// is taken, which is kept, and at each tick of the idle sweep; nobody else gives anything.
// (Over IPv4 only: loopback has no second IPv6 /64.)
TEST_P(AcceptorTest, WhileDescriptorsRunShortAnAddressOverItsShareGivesBackItsOldestWhateverTheyDo) {
    if (ipv6()) GTEST_SKIP() << "loopback has one IPv6 address group";
    acceptor.maxSessions = 1000;
    bind();
    constexpr int kShare = 64;  // DescriptorShortage::kShareFloor: the bound here is far less than four times it
    constexpr int kOver = 6;
    std::vector<std::unique_ptr<TestClient>> holders;
    for (int i = 0; i < kShare + kOver; ++i) {
        holders.push_back(std::make_unique<TestClient>(port, false, 0, "127.0.0.1"));
        const char* line = i == 0 || i == 2 ? "wait\n" : i == 1 ? "pause\n" : "hold\n";
        ASSERT_TRUE(echoes(*holders.back(), line)) << i;
    }
    auto second = std::make_unique<TestClient>(port, false, 0, "127.0.0.2");
    ASSERT_TRUE(echoes(*second, "hold too\n"));
    const std::vector<SessionRef> busy = handler.heldSessions();
    ASSERT_EQ(busy.size(), 3u);
    testsupport::Gate lockGate;
    g_sessionLockGate = &lockGate;
    std::thread locker([&] { (void)busy[2]->copyAttribute<int>("none", &waitAtSessionLockGate); });
    ASSERT_TRUE(eventually([&] { return lockGate.arrivals() == 1; }));
    std::unique_ptr<TestClient> newcomer;
    {
        DescriptorsUsedUp usedUp(6);  // within the reserve: the shortage begins with the next connection
        newcomer = std::make_unique<TestClient>(port, false, 0, "127.0.0.3");
        ASSERT_TRUE(eventually([&] { return handler.createdCount() == kShare + kOver + 2; }));
    }
    lockGate.open();
    locker.join();
    EXPECT_TRUE(echoes(*newcomer, "in\n"));
    for (int i = 0; i < kOver; ++i) EXPECT_TRUE(holders[i]->waitClosedByServer()) << i;
    EXPECT_TRUE(echoes(*holders[kOver], "still here\n"));
    EXPECT_TRUE(echoes(*second, "still here\n"));

    const std::shared_ptr<AddressDescriptors>& addresses = loops.shortage().addresses();
    addresses->add("127.0.0.1", 2);
    EXPECT_TRUE(holders[kOver]->waitClosedByServer());
    EXPECT_TRUE(holders[kOver + 1]->waitClosedByServer());
    EXPECT_TRUE(echoes(*holders[kOver + 2], "still here\n"));
    EXPECT_TRUE(echoes(*holders.back(), "still here\n"));
    EXPECT_TRUE(echoes(*second, "still here\n"));
    EXPECT_TRUE(echoes(*newcomer, "still here\n"));
    addresses->add("127.0.0.1", -2);
    EXPECT_EQ(handler.createdCount(), kShare + kOver + 2);
    EXPECT_TRUE(eventually([&] {
        return hasLineWith(log.text(), {"port " + std::to_string(port) + " closed ",
                                        " of client 127.0.0.1 while descriptors ran short: ",
                                        " the oldest first, this address holding more than its share of the "
                                        "descriptors; at the last, the address held ",
                                        ", its share 64 (one line a minute per address)"});
    })) << log.text();
    handler.releaseHeld();
}

// While descriptors run short, a connection closed as it is taken since the ports hold their bound is
// told as one of an address that no other holds more than only when that is so. Here another address
// holds more, every descriptor of it already on its way back (nothing of it is left to close in the
// newcomer's place).
TEST_P(AcceptorTest, WhileDescriptorsRunShortARefusalSaysNoAddressHoldsMoreOnlyWhenNoneDoes) {
    if (ipv6()) GTEST_SKIP() << "loopback has one IPv6 address group";
    bind();
    auto served = std::make_unique<TestClient>(port, false, 0, "127.0.0.1");
    ASSERT_TRUE(echoes(*served, "hold\n"));
    const std::shared_ptr<AddressDescriptors>& addresses = loops.shortage().addresses();
    addresses->add("127.0.0.9", 50);
    {
        DescriptorsUsedUp usedUp(6);  // within the reserve: the shortage begins with the next connection
        auto newcomer = std::make_unique<TestClient>(port, false, 0, "127.0.0.2");
        EXPECT_TRUE(newcomer->waitClosedByServer());
    }
    addresses->add("127.0.0.9", -50);
    EXPECT_TRUE(eventually([&] {
        return hasLineWith(log.text(), {"port " + std::to_string(port) + " closed 1 connection of client 127.0.0.2 "
                                        "while descriptors ran short: 1 as they were taken, the ports holding their "
                                        "bound; at the last, the address held 0 descriptors, its share 64"});
    })) << log.text();
    EXPECT_FALSE(log.contains("no address more than this one")) << log.text();
    EXPECT_TRUE(echoes(*served, "still here\n"));
}

TEST_P(AcceptorTest, ReceivesAreHandedOverInReadChunks) {
    bind();
    auto client = connect();
    std::string request(25000, 'r');
    request += "\n";
    ASSERT_TRUE(client->sendAll(request));
    EXPECT_EQ(client->receive(request.size()), request);
    EXPECT_LE(handler.decoder.largestReceive(), 10240);
    EXPECT_GE(handler.decoder.receiveCount(), 3);
}

TEST_P(AcceptorTest, SessionsEndOnceWhateverEndsThem) {
    bind();
    // Reset while the server still sends, an orderly close, a forced close by the server, and a
    // client left open for stop() to end.
    auto resetting = connect(4096);
    std::string big;
    for (int i = 0; i < 500; ++i) {
        big += std::string(999, 'b') + "\n";
    }
    ASSERT_TRUE(resetting->sendAll(big));
    resetting->abort();
    auto orderly = connect();
    ASSERT_TRUE(echoes(*orderly, "bye\n"));
    orderly->close();
    auto quitting = connect();
    ASSERT_TRUE(echoes(*quitting, "first\n"));
    ASSERT_TRUE(quitting->sendAll("quit\nignored\n"));
    EXPECT_TRUE(quitting->waitClosedByServer());
    EXPECT_TRUE(log.contains(") closed by the server"));
    auto leftOpen = connect();
    ASSERT_TRUE(echoes(*leftOpen, "stay\n"));
    EXPECT_TRUE(eventually([&] { return acceptor.sessionCount() == 1; }));
    EXPECT_EQ(handler.createdCount(), 4);
    // Tear-down stops the acceptor with one session open and checks each was ended once.
}

// The server's stop: the port closes while the sessions open then are served on and handed over, and
// each is closed once what was queued for it last has gone out; the stop's wait learns when.
TEST_P(AcceptorTest, StopAcceptingServesTheOpenSessionsOnWhichCloseOnceTheirLastBytesAreSent) {
    // Live media that another thread queues waits for the merge delay: closing at once would lose it.
    acceptor.writeMergeDelayMs = 300;
    bind();
    auto client = connect();
    ASSERT_TRUE(echoes(*client, "hello\n"));
    std::vector<SessionRef> open = acceptor.stopAccepting();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_FALSE(connect()->connected());
    EXPECT_TRUE(echoes(*client, "still served\n"));
    EXPECT_TRUE(acceptor.stopAccepting().empty());

    const std::string last = "the end\n";
    open[0]->enqueueWrite(bufferOf(last), SendTiming::kMerged);
    HoldCount sent;
    open[0]->closeWhenSent(sent.token());
    EXPECT_EQ(client->receive(last.size()), last);
    EXPECT_TRUE(client->waitClosedByServer(30000));
    // The server's side ended after its last bytes; what the peer still says is dropped, and the
    // connection ends, letting go of the stop's token, once the peer has closed too.
    EXPECT_TRUE(client->sendAll("late\n"));
    client->close();
    EXPECT_TRUE(sent.waitFor(std::chrono::seconds(30)));
    EXPECT_TRUE(eventually([&] { return acceptor.sessionCount() == 0; }));
}

// A session read in batches that is closed once its last bytes are sent reads and drops what its peer
// still says, and ends once the peer has closed too.
TEST_P(AcceptorTest, ASessionReadInBatchesClosedWhenSentEndsOnceItsPeerCloses) {
    bind();
    auto client = connect();
    ASSERT_TRUE(echoes(*client, "batch\n"));
    ASSERT_TRUE(echoes(*client, "wait\n"));
    std::vector<SessionRef> held = handler.heldSessions();
    ASSERT_EQ(held.size(), 1u);
    held.front()->enqueueWrite(bufferOf("the end\n"));
    HoldCount sent;
    held.front()->closeWhenSent(sent.token());
    EXPECT_EQ(client->receive(8), "the end\n");
    EXPECT_TRUE(client->waitClosedByServer(30000));
    EXPECT_TRUE(client->sendAll("late\n"));
    client->close();
    EXPECT_TRUE(sent.waitFor(std::chrono::seconds(30)));
    EXPECT_TRUE(eventually([&] { return acceptor.sessionCount() == 0; }));
    held.clear();
    handler.releaseHeld();
}

// A session closed once sent when its queue is empty already, while the kernel still holds its last
// bytes for a slow peer whose window is full: those bytes reach the peer whole, though the peer speaks
// after the close, and the connection ends, letting go of the stop's token, once the peer has closed
// too. The same when the end of a reply had asked for that close before the stop does.
TEST_P(AcceptorTest, ClosedWhenSentWithNothingQueuedTheKernelsUnsentBytesStillReachASlowPeer) {
    bind();
    std::string last;
    for (int i = 0; last.size() < 256 * 1024; ++i) last += std::to_string(i) + "\n";
    for (const bool closedByTheReplyFirst : {false, true}) {
        SCOPED_TRACE(closedByTheReplyFirst ? "closed by the reply, then by the stop" : "closed by the stop");
        auto client = connect(4096);
        ASSERT_TRUE(echoes(*client, "wait\n"));
        std::vector<SessionRef> held = handler.heldSessions();
        ASSERT_EQ(held.size(), 1u);
        const SessionRef session = held.front();
        held.clear();
        handler.releaseHeld();
        // Far more than the peer's window, well within the server's send buffer (sendBufferSize).
        session->enqueueWrite(bufferOf(last));
        ASSERT_TRUE(eventually([&] { return session->getQueuedBuffers() == 0 && !session->isSending(); }));
        if (closedByTheReplyFirst) session->closeWhenSent();
        HoldCount sent;
        session->closeWhenSent(sent.token());
        EXPECT_TRUE(client->sendAll("late\n"));
        const std::string received = client->receive(last.size());
        EXPECT_EQ(received.size(), last.size()) << "the peer lost the end of what was sent";
        EXPECT_TRUE(received == last);
        EXPECT_TRUE(client->waitClosedByServer(30000));
        EXPECT_FALSE(sent.waitFor(std::chrono::milliseconds(0))) << "let go of before the peer closed";
        client->close();
        EXPECT_TRUE(sent.waitFor(std::chrono::seconds(30)));
        EXPECT_TRUE(eventually([&] { return acceptor.sessionCount() == 0; }));
    }
}

TEST_P(AcceptorTest, RemoteAddressText) {
    bind();
    auto client = connect();
    ASSERT_TRUE(echoes(*client, "who\n"));
    EXPECT_EQ(handler.lastRemoteAddress(), ipv6() ? "00:00:00:00:00:00:00:01" : "127.0.0.1");
    // Loopback IPv4 peers are not logged; others are, at debug level, with the standard address form in the
    // log line.
    EXPECT_EQ(log.contains("Accepted a new client"), ipv6());
    if (ipv6()) {
        EXPECT_TRUE(log.contains("DEBUG Accepted a new client ::1 ")) << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(Loopback, AcceptorTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "IPv6" : "IPv4"; });

// The median milliseconds of `samples` round trips of a line through the echo protocol, a few
// milliseconds apart (so that they fall at every point of a loop's turns); -1 when one of them failed.
double medianEchoMs(TestClient& client, int samples) {
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        const auto sent = SteadyClock::now();
        if (!client.sendAll("ping\n") || client.receive(5) != "ping\n") return -1;
        times.push_back(msSince(sent));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A session read in batches (an encoder's) is read in its loop's turns, and the loop serves its other
// sessions meanwhile: while the encoder keeps sending, another client of the same loop gets its echo
// about as fast as without it. A loop that paused after each round that read the encoder made every
// other session wait for the pause too.
TEST(NioSocketAcceptor, ASessionReadInBatchesHoldsUpNoOtherSessionOfItsLoop) {
    // What a machine busy with other work may add to the median beside the encoder.
    constexpr double kBusyMachineMarginMs = 5;
    constexpr int kSamples = 20;
    EventLoops loops(1);
    LineEchoHandler handler;
    NioSocketAcceptor acceptor(loops);
    acceptor.handler = &handler;
    const int port = testsupport::freeTcpPort();
    ASSERT_TRUE(acceptor.bind(port)) << acceptor.errorText();
    TestClient encoder(port, false);
    TestClient other(port, false);
    ASSERT_TRUE(encoder.sendAll("batch\n") && encoder.receive(6) == "batch\n");
    const double alone = medianEchoMs(other, kSamples);
    ASSERT_GT(alone, 0);

    // The encoder sends a line every two milliseconds; its echoes wait unread in its socket.
    std::atomic<bool> done{false};
    std::thread sending([&] {
        while (!done.load() && encoder.sendAll("frame\n")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    ASSERT_TRUE(eventually([&] { return acceptor.totalBytesReceived.load() > 600; }));
    const uint64_t readBefore = acceptor.totalBytesReceived.load();
    const double beside = medianEchoMs(other, kSamples);
    const uint64_t readMeanwhile = acceptor.totalBytesReceived.load() - readBefore;
    done = true;
    sending.join();
    std::printf("another client's echo: %.2f ms alone, %.2f ms beside the encoder\n", alone, beside);

    EXPECT_GT(readMeanwhile, kSamples * 5u) << "the encoder was not read while the other client was served";
    ASSERT_GT(beside, 0);
    EXPECT_LE(beside, alone + kBusyMachineMarginMs) << "alone " << alone << " ms, beside the encoder " << beside << " ms";
    acceptor.stop();
    LazyDeleteObjectManager::getInstance()->deleteAllNow();
}

TEST(NioSocketAcceptor, BindsIPv6WhenTheIPv4PortIsTaken) {
    int port = testsupport::freeTcpPort();
    int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(blocker, 1), 0);

    LineEchoHandler handler;
    NioSocketAcceptor acceptor;
    acceptor.handler = &handler;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(acceptor.bind(port));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bind v4 fail " + std::to_string(port) + "\n");
    EXPECT_EQ(acceptor.errorText(), "error when bind port");
    {
        TestClient client(port, true);
        ASSERT_TRUE(client.sendAll("six\n"));
        EXPECT_EQ(client.receive(4), "six\n");
    }
    acceptor.stop();
    ::close(blocker);
    LazyDeleteObjectManager::getInstance()->deleteAllNow();
}

TEST(NioSocketAcceptor, BindFailsWhenNeitherFamilyListens) {
    int port = testsupport::freeTcpPort();
    NioSocketAcceptor first;
    ASSERT_TRUE(first.bind(port));
    NioSocketAcceptor second;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(second.bind(port));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(second.errorText(), "error when bind");
}

}  // namespace
