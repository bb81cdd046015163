#include "netlib/BatchedReads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "netlib/EventLoops.h"
#include "netlib/IoSession.h"
#include "netlib/NioSocketAcceptor.h"
#include "tests/support/SocketPairSession.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Sessions = std::vector<IoSession*>;

// Sessions over socket pairs on loops that never start: the test alone drives the list.
class BatchedReadsTest : public testing::Test {
protected:
    void TearDown() override {
        for (IoSession* session : sessions) delete session;
        for (int peer : peers) ::close(peer);
    }
    IoSession* session() {
        int peer = -1;
        sessions.push_back(
            testsupport::openSocketPairSession(acceptor, static_cast<int>(sessions.size()), "192.0.2.7", 1935, peer));
        peers.push_back(peer);
        return sessions.back();
    }

    EventLoops loops{1};
    NioSocketAcceptor acceptor{loops};
    Sessions sessions;
    std::vector<int> peers;
    BatchedReads reads{milliseconds(25)};
    const BatchedReads::Clock::time_point start = BatchedReads::Clock::now();
};

// The first turn after a quiet spell comes at once, the next no sooner than the interval after it; each
// listed session is handed to a turn once, read again while it has bytes and for a few quiet turns, and
// one that ended never.
TEST_F(BatchedReadsTest, TurnsComeAnIntervalApartAndHandEachListedSessionOverOnce) {
    IoSession* encoder = session();
    IoSession* quiet = session();
    IoSession* ended = session();
    Sessions turn;  // a slice of a turn
    EXPECT_FALSE(reads.waiting());
    EXPECT_EQ(reads.msUntilTurn(start), -1);

    reads.setAside(encoder);
    reads.setAside(encoder);
    reads.setAside(quiet);
    EXPECT_EQ(reads.msUntilTurn(start), 0) << "nothing was read for an interval: the turn is due at once";
    reads.takeSlice(start, turn);
    EXPECT_EQ(turn, (Sessions{encoder, quiet}));
    EXPECT_TRUE(reads.keepAfterRead(encoder, true));
    EXPECT_TRUE(reads.keepAfterRead(quiet, true));

    EXPECT_EQ(reads.msUntilTurn(start + milliseconds(10)), 15);
    EXPECT_EQ(reads.msUntilTurn(start + microseconds(24500)), 1) << "rounded up, not early";
    reads.takeSlice(start + milliseconds(10), turn);
    EXPECT_TRUE(turn.empty()) << "not due yet";
    reads.setAside(quiet);
    reads.setAside(ended);
    reads.drop(ended);

    // The quiet session is let go of after its quiet turns; the encoder, which sends, stays.
    auto at = start;
    for (int quietTurn = 1; quietTurn <= BatchedReads::kQuietTurns; ++quietTurn) {
        at += milliseconds(25);
        reads.takeSlice(at, turn);
        EXPECT_EQ(turn, (Sessions{encoder, quiet})) << "turn " << quietTurn;
        EXPECT_TRUE(reads.keepAfterRead(encoder, true));
        EXPECT_EQ(reads.keepAfterRead(quiet, false), quietTurn < BatchedReads::kQuietTurns) << "turn " << quietTurn;
    }
    at += milliseconds(25);
    reads.takeSlice(at, turn);
    EXPECT_EQ(turn, (Sessions{encoder}));

    // A session that ends while its turn reads it is not kept.
    reads.drop(encoder);
    EXPECT_FALSE(reads.keepAfterRead(encoder, true));
    EXPECT_FALSE(reads.waiting());
    EXPECT_EQ(reads.msUntilTurn(at + milliseconds(5)), -1);

    reads.setAside(quiet);
    EXPECT_EQ(reads.msUntilTurn(at + milliseconds(10)), 15) << "an interval after the last turn";
    EXPECT_EQ(reads.msUntilTurn(at + milliseconds(200)), 0);
}

// A turn of many sessions is read a slice at a time, the loop serving what else is ready in between; a
// session that ends before its slice is not in it.
TEST_F(BatchedReadsTest, ATurnOfManySessionsIsReadASliceAtATime) {
    Sessions listed;
    for (int i = 0; i < BatchedReads::kSliceSessions + 3; ++i) {
        listed.push_back(session());
        reads.setAside(listed.back());
    }
    Sessions slice;
    reads.takeSlice(start, slice);
    EXPECT_EQ(slice, Sessions(listed.begin(), listed.begin() + BatchedReads::kSliceSessions));
    for (IoSession* read : slice) EXPECT_TRUE(reads.keepAfterRead(read, true));
    EXPECT_EQ(reads.msUntilTurn(start), 0) << "the rest of the turn is read at once";
    reads.drop(listed.back());
    reads.takeSlice(start + milliseconds(1), slice);
    EXPECT_EQ(slice, Sessions(listed.end() - 3, listed.end() - 1));
    for (IoSession* read : slice) EXPECT_TRUE(reads.keepAfterRead(read, true));
    EXPECT_EQ(reads.msUntilTurn(start + milliseconds(1)), 24) << "the next turn an interval after this one began";
    reads.takeSlice(start + milliseconds(25), slice);
    EXPECT_EQ(slice.size(), static_cast<size_t>(BatchedReads::kSliceSessions));
}

}  // namespace
