// An RTMP connection that another thread may still use is held by a count, not kept by a delay: the
// stream it publishes and a play engine's step hold it, and the last of them (or the session, when it
// ends last) frees it, and with it the codec state it holds.
#include "server/rtmpsessions/RTMPConnection.h"

#include <gtest/gtest.h>

#include "rtmp/RtmpContext.h"
#include "streams/ClientBroadcastStream.h"

namespace {

TEST(RtmpConnectionHold, TheLastHolderFreesTheConnectionAndItsContext) {
    const int before = RTMPConnection::allocatedCount();
    auto* context = new RtmpContext();
    auto* connection = new RTMPConnection(nullptr, context);
    ClientBroadcastStream stream;
    stream.setPublisherConnection(connection);

    // The session ended: it lets go of its connection and context, as the handler does.
    connection->sessionLetsGo();
    context->sessionLetsGo();
    EXPECT_EQ(RTMPConnection::allocatedCount(), before + 1) << "the stream still holds the connection";
    EXPECT_EQ(stream.publisherConnection().get(), connection);
    EXPECT_EQ(connection->getContext(), context) << "which holds its context";

    // A holder of another thread (a play step) keeps it after the stream let go.
    RtmpConnectionRef step(connection);
    stream.forgetPublisherConnection(connection);
    EXPECT_EQ(stream.publisherConnection().get(), nullptr);
    EXPECT_EQ(RTMPConnection::allocatedCount(), before + 1);
    EXPECT_EQ(connection->getContext(), context);

    step = RtmpConnectionRef();
    EXPECT_EQ(RTMPConnection::allocatedCount(), before) << "the connection, then its context (ASan: no leak)";
}

// Nobody else holds it: the session's end frees it at once.
TEST(RtmpConnectionHold, AConnectionNobodyHoldsGoesWithItsSession) {
    const int before = RTMPConnection::allocatedCount();
    auto* context = new RtmpContext();
    auto* connection = new RTMPConnection(nullptr, context);
    EXPECT_EQ(RTMPConnection::allocatedCount(), before + 1);
    context->sessionLetsGo();  // the connection still holds it
    EXPECT_EQ(connection->getContext(), context);
    connection->sessionLetsGo();
    EXPECT_EQ(RTMPConnection::allocatedCount(), before);
}

}  // namespace
