// Live streams run their periodic work (engine pass, recording monitor, delay buffer) as steps on one
// shared pool: however many streams run, the process has the same threads, and every stream's work
// still gets done.
#include "streams/ClientBroadcastStream.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadCount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using testsupport::eventually;

constexpr int kStreams = 200;

// One channel: its stream (delayed by a second when `delayed`) and a player subscribed to it.
struct Channel {
    ClientBroadcastStream stream;
    RecordingConsumer player;
};

std::unique_ptr<Channel> startChannel(const std::string& folder, int number, bool delayed) {
    auto channel = std::make_unique<Channel>();
    channel->stream.setApp("live");
    channel->stream.setName("ch" + std::to_string(number));
    channel->stream.setDataFolder(folder + channel->stream.getName());
    channel->stream.setDelaySeconds(delayed ? 1 : 0);
    channel->stream.setTimings(fastTimings());
    channel->stream.start();
    channel->stream.subscribe(&channel->player);
    return channel;
}

// A key frame every 100 ms from `from` to `to` milliseconds.
void publish(ClientBroadcastStream& stream, int from, int to) {
    for (int timestamp = from; timestamp <= to; timestamp += 100) {
        auto frame = videoMessage({0x17, 0x01, 0x65}, timestamp);
        stream.pushMessage(frame.get());
    }
}

TEST(StreamTasks, TwoHundredStreamsWithAndWithoutADelayAddNoThreadAndEachDeliversItsMedia) {
    testsupport::TempFolder folder;
    // The first streams start the pool's threads.
    startChannel(folder.path(), 0, true)->stream.close();
    const int threadsBefore = testsupport::threadCount();

    std::vector<std::unique_ptr<Channel>> channels;
    for (int i = 1; i <= kStreams; ++i) channels.push_back(startChannel(folder.path(), i, i % 2 == 0));
    EXPECT_EQ(testsupport::threadCount(), threadsBefore) << "a stream starts no thread of its own";

    // Two seconds of media each: a player of an undelayed stream has it at once; a delayed stream
    // writes the first second and more to its buffer file and replays it.
    for (const auto& channel : channels) publish(channel->stream, 0, 2000);
    for (int i = 1; i <= kStreams; ++i) {
        Channel& channel = *channels[i - 1];
        if (i % 2 == 1) {
            EXPECT_EQ(channel.player.count(), 21u) << channel.stream.getName();
        } else {
            EXPECT_TRUE(eventually([&] { return channel.player.count() >= 10; }, std::chrono::seconds(60)))
                << channel.stream.getName() << " replayed " << channel.player.count();
        }
    }
    EXPECT_EQ(testsupport::threadCount(), threadsBefore);
    for (const auto& channel : channels) channel->stream.close();
}

}  // namespace
