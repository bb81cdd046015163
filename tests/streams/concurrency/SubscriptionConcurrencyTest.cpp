// Consumers moved between live streams from several threads at once while producers push to every
// stream and one stream closes and hands its players to an always-on stream: each consumer ends up
// listed by at most one stream, and nothing deadlocks.
#include "streams/ClientBroadcastStream.h"
#include "streams/StreamServices.h"
#include "tests/streams/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Not started yet: a started stream's threads read the installed stream services.
std::unique_ptr<ClientBroadcastStream> namedStream(const char* name) {
    std::unique_ptr<ClientBroadcastStream> stream(new ClientBroadcastStream());
    stream->setApp("live");
    stream->setName(name);
    stream->setTimings(fastTimings());
    return stream;
}

// An always-on stand-in whose players go to a real stream, as the always-on streams' will.
class AlwaysOnStream : public IAlwaysOnStream, public IAlwaysOnRegistry {
public:
    explicit AlwaysOnStream(ClientBroadcastStream* target) : target_(target) {}
    IAlwaysOnStream* find(const std::string& app, const std::string& name) override {
        return app == "live" && name == "closing" ? this : nullptr;
    }
    void updateBitRates() override {}
    bool isStillFrameMode() override { return false; }
    void setStillFrame(IoBuffer*) override {}
    void startKeepAlive() override {}
    bool subscribe(IConsumer* consumer) override { return target_->subscribe(consumer); }
    void handOverConsumers(ClientBroadcastStream*) override {}
    int64_t lastThreeSecondsBits() override { return 0; }
    ClientBroadcastStream* broadcastStream() override { return nullptr; }

private:
    ClientBroadcastStream* target_;
};

}  // namespace

TEST(SubscriptionConcurrency, ConsumersMovedFromManyThreadsAreListedByOneStreamAtMost) {
    std::unique_ptr<ClientBroadcastStream> first = namedStream("first");
    std::unique_ptr<ClientBroadcastStream> second = namedStream("second");
    std::unique_ptr<ClientBroadcastStream> closing = namedStream("closing");
    AlwaysOnStream alwaysOn(second.get());
    StreamServices previous = streamServices();
    StreamServices services;
    services.alwaysOn = &alwaysOn;
    installStreamServices(services);

    std::vector<ClientBroadcastStream*> streams{first.get(), second.get(), closing.get()};
    for (ClientBroadcastStream* stream : streams) stream->start();
    std::vector<std::unique_ptr<RecordingConsumer>> players;
    for (int i = 0; i < 8; ++i) players.emplace_back(new RecordingConsumer());

    std::atomic<bool> producing{true};
    std::vector<std::thread> threads;
    for (ClientBroadcastStream* stream : streams) {
        threads.emplace_back([&, stream] {
            for (int i = 0; producing; ++i) {
                stream->pushMessage(videoMessage({i % 10 == 0 ? uint8_t(0x17) : uint8_t(0x27), 0x01}, i * 40).get());
                if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    std::vector<std::thread> movers;
    for (int mover = 0; mover < 3; ++mover) {
        movers.emplace_back([&, mover] {
            for (int round = 0; round < 300; ++round) {
                RecordingConsumer* player = players[(round + mover) % players.size()].get();
                if (round % 7 == mover) {
                    ClientBroadcastStream::leaveAnyStream(player);
                } else {
                    streams[(round * 7 + mover) % streams.size()]->subscribe(player);
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    closing->close();  // its players go over to the second stream, while the movers go on
    for (std::thread& thread : movers) thread.join();
    producing = false;
    for (std::thread& thread : threads) thread.join();

    size_t listed = first->consumerCount() + second->consumerCount() + closing->consumerCount();
    EXPECT_LE(listed, players.size());
    for (auto& player : players) ClientBroadcastStream::leaveAnyStream(player.get());
    EXPECT_EQ(first->consumerCount() + second->consumerCount() + closing->consumerCount(), 0u);
    first->close();
    second->close();
    installStreamServices(previous);
}
