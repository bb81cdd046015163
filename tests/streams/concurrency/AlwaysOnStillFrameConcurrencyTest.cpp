// An always-on stream sends its still frame every millisecond while players join from another thread:
// each joiner is handed the cached frame, whose payload the steps after it share and must not touch
// meanwhile, and gets it whole.
#include "streams/AlwaysOnBroadcastStream.h"

#include "netlib/IoBuffer.h"
#include "streams/ClientBroadcastStream.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

TEST(AlwaysOnStillFrameConcurrency, PlayersJoiningWhileTheStillFrameGoesOutGetItWhole) {
    AlwaysOnBroadcastStream alwaysOn(true);
    ClientBroadcastStream::Timings timings = fastTimings();
    timings.keepAliveMs = 1;
    alwaysOn.setTimings(timings);
    alwaysOn.start();
    const std::vector<uint8_t> frame = {0x17, 0x01, 0x00, 0x00, 0x00, 0x65, 0x88, 0x84, 0x00};
    IoBuffer body;
    body.putBytes(frame.data(), static_cast<int>(frame.size()));
    alwaysOn.setStillFrame(&body);
    alwaysOn.startKeepAlive();

    for (int round = 0; round < 200; ++round) {
        RecordingConsumer player;
        ASSERT_TRUE(alwaysOn.subscribe(&player));
        ASSERT_TRUE(testsupport::eventually([&] { return player.count() >= 2; })) << round;
        ClientBroadcastStream::leaveAnyStream(&player);
        for (const Received& got : player.received()) ASSERT_EQ(got.payload, frame) << round;
    }
    alwaysOn.close();
}

}  // namespace
