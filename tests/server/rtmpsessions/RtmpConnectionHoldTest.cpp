// An RTMP connection that another thread may still use is held by a count, not kept by the delay of
// deferred deletion: the stream it publishes and a play engine's step hold it, and deferred deletion frees
// it (and with it the codec state it holds) only once they have let go.
#include "server/rtmpsessions/RTMPConnection.h"

#include <gtest/gtest.h>

#include "netlib/LazyDeleteObjectManager.h"
#include "rtmp/RtmpContext.h"
#include "streams/ClientBroadcastStream.h"

namespace {

TEST(RtmpConnectionHold, DeferredDeletionWaitsForTheStreamThatHoldsTheConnectionAndItsContext) {
    LazyDeleteObjectManager deletion(0);
    auto* context = new RtmpContext();
    auto* connection = new RTMPConnection(nullptr, context);
    ClientBroadcastStream stream;
    stream.setPublisherConnection(connection);

    // The session ended: its connection and context go to deferred deletion, as the handler hands them.
    deletion.add(connection);
    deletion.add(context);
    deletion.deleteAllNow();
    EXPECT_EQ(deletion.pendingCount(), 2u) << "the stream still holds the connection, which holds its context";
    EXPECT_EQ(stream.publisherConnection().get(), connection);

    // A holder of another thread (a play step) keeps it after the stream let go.
    RtmpConnectionRef step(connection);
    stream.forgetPublisherConnection(connection);
    EXPECT_EQ(stream.publisherConnection().get(), nullptr);
    deletion.deleteAllNow();
    EXPECT_EQ(deletion.pendingCount(), 2u);

    step = RtmpConnectionRef();
    deletion.deleteAllNow();
    EXPECT_EQ(deletion.pendingCount(), 0u) << "the connection, then its context";
}

}  // namespace
