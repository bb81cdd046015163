// Always-on streams in still-frame mode with real live streams around them: a closing publisher leaves
// its last key frame and its players, which get that frame every keep-alive period, and the next
// publisher takes them back; the registry keeps the first stream of a name.
#include "streams/AlwaysOnBroadcastStream.h"

#include "streams/ClientBroadcastStream.h"
#include "streams/StreamServices.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using testsupport::eventually;

ClientBroadcastStream::Timings quickTimings() {
    ClientBroadcastStream::Timings timings = fastTimings();
    timings.keepAliveMs = 20;
    return timings;
}

class AlwaysOnStreamTest : public testing::Test {
protected:
    void SetUp() override {
        previous_ = streamServices();
        StreamServices services;
        services.alwaysOn = &registry_;
        installStreamServices(services);
        alwaysOn_ = new AlwaysOnBroadcastStream(true);
        alwaysOn_->setTimings(quickTimings());
        alwaysOn_->start();
        registry_.add("live", "ch1", alwaysOn_);
    }
    void TearDown() override { installStreamServices(previous_); }

    std::unique_ptr<ClientBroadcastStream> publisher() {
        std::unique_ptr<ClientBroadcastStream> stream(new ClientBroadcastStream());
        stream->setApp("live");
        stream->setName("ch1");
        stream->setTimings(fastTimings());
        stream->start();
        return stream;
    }

    StreamServices previous_;
    AlwaysOnBroadcastStreamManager registry_;
    AlwaysOnBroadcastStream* alwaysOn_ = nullptr;  // the registry's
};

TEST_F(AlwaysOnStreamTest, PlayersGetTheLastKeyFrameWhileThePublisherIsAwayAndGoBackToTheNextOne) {
    std::unique_ptr<ClientBroadcastStream> first = publisher();
    RecordingConsumer player;
    first->subscribe(&player);
    first->pushMessage(videoMessage({0x17, 0x01, 0x0A}, 1000).get());
    first->pushMessage(videoMessage({0x27, 0x01, 0x0B}, 1040).get());
    first->close();
    EXPECT_EQ(alwaysOn_->consumerCount(), 1u);

    // The cached key frame again and again, 20 ms apart on the player's timeline, which goes on 10 ms
    // after the last live message.
    ASSERT_TRUE(eventually([&] { return player.count() >= 6; }));
    std::vector<Received> seen = player.received();
    EXPECT_EQ(seen[2].payload, (std::vector<uint8_t>{0x17, 0x01, 0x0A}));
    EXPECT_EQ(seen[2].timestamp, 1050);
    for (size_t i = 3; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].payload, seen[2].payload);
        EXPECT_EQ(seen[i].timestamp - seen[i - 1].timestamp, 20) << i;
    }

    std::unique_ptr<ClientBroadcastStream> second = publisher();
    EXPECT_EQ(alwaysOn_->consumerCount(), 0u);
    EXPECT_EQ(second->consumerCount(), 1u);
    const size_t atHandOver = player.count();
    second->pushMessage(videoMessage({0x17, 0x01, 0x0C}, 0).get());
    ASSERT_TRUE(eventually([&] { return player.count() > atHandOver; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    seen = player.received();
    EXPECT_EQ(seen.size(), atHandOver + 1) << "no still frames after the publisher is back";
    EXPECT_EQ(seen.back().payload, (std::vector<uint8_t>{0x17, 0x01, 0x0C}));
    EXPECT_EQ(seen.back().timestamp, seen[atHandOver - 1].timestamp + 10);
    ClientBroadcastStream::leaveAnyStream(&player);
}

TEST_F(AlwaysOnStreamTest, NothingIsSentUntilAPublisherLeftAFrame) {
    RecordingConsumer player;
    alwaysOn_->subscribe(&player);
    alwaysOn_->startKeepAlive();  // nothing handed over: nothing to send
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(player.count(), 0u);
    ClientBroadcastStream::leaveAnyStream(&player);
}

TEST_F(AlwaysOnStreamTest, TheFirstStreamOfANameStaysTheOneFound) {
    auto* second = new AlwaysOnBroadcastStream(true);
    second->start();
    registry_.add("live", "ch1", second);
    EXPECT_EQ(registry_.find("live", "ch1"), alwaysOn_);
    EXPECT_EQ(registry_.find("live", "other"), nullptr);
    EXPECT_EQ(alwaysOn_->broadcastStream(), alwaysOn_);
}

}  // namespace
