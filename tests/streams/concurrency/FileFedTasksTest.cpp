// Streams fed from the server's own files (file-fed channels, play-list items) read and pace their files
// as steps on the stream task pool: a hundred of each started at once add no thread to the process, each
// still delivers its file at the pace of its timestamps, none ahead of its time, and they close while
// they play. Always-on streams send their still frame the same way.
#include "streams/AlwaysOnBroadcastStream.h"
#include "streams/FLVBroadcastStream.h"
#include "streams/PlayListBroadcastStream.h"

#include "media/IConsumer.h"
#include "media/Message.h"
#include "media/RTMPMessage.h"
#include "netlib/IoBuffer.h"
#include "platform/Clock.h"
#include "tests/streams/ScriptedFiles.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/ThreadCount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using testsupport::eventually;

constexpr int kChannels = 100;
constexpr int kClipMs = 1000;

// A player that notes each message's timestamp and when it came, by the streams' clock.
class TimedPlayer : public IConsumer {
public:
    struct Arrival {
        int32_t timestamp;
        int64_t atMs;
    };

    const char* getClassName() const override { return "TimedPlayer"; }
    void pushMessage(RTMPMessage* message, int liveId) override {
        IConsumer::pushMessage(message, liveId);
        const int64_t now = platform::nowMs();
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.push_back({message->getBody()->getTimestamp(), now});
    }
    std::vector<Arrival> arrivals() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_.size();
    }

private:
    std::mutex mutex_;
    std::vector<Arrival> arrivals_;
};

class UnlistedFileFed : public FLVBroadcastStream {
public:
    std::shared_ptr<ClientBroadcastStream> registerStream() override { return nullptr; }
};

struct Channel {
    std::unique_ptr<ClientBroadcastStream> stream;
    TimedPlayer player;
};

std::unique_ptr<Channel> fileFedChannel(const std::string& file, int number) {
    auto stream = std::make_unique<UnlistedFileFed>();
    stream->setName("files" + std::to_string(number));
    stream->setFiles(file);
    auto channel = std::make_unique<Channel>();
    channel->stream = std::move(stream);
    return channel;
}

// A loop channel whose one item is the file.
std::unique_ptr<Channel> playListChannel(const std::string& file, int number) {
    auto stream = std::make_unique<PlayListBroadcastStream>(5);
    stream->setName("list" + std::to_string(number));
    PlayListEntrySettings item;
    item.id = 1;
    item.value = file;
    stream->setItems({item});
    auto channel = std::make_unique<Channel>();
    channel->stream = std::move(stream);
    return channel;
}

void start(Channel& channel) {
    channel.stream->setApp("live");
    channel.stream->setTimings(fastTimings());
    channel.stream->subscribe(&channel.player);
    channel.stream->start();
}

void stop(Channel& channel) {
    channel.stream->close();
    ClientBroadcastStream::leaveAnyStream(&channel.player);
}

TEST(FileFedTasks, AHundredFileFedChannelsAndPlayListItemsAddNoThreadAndPlayAtThePaceOfTheirFiles) {
    ScriptedFiles files;
    // One second of media: a frame every 100 ms, sound halfway between frames.
    const std::vector<ScriptedFiles::Frame> clip = ScriptedFiles::clip(kClipMs, 100, 500);
    const std::string file = files.add("clip.flv", clip);
    // The first stream of each kind starts what the process starts once (the pool's threads).
    for (auto make : {fileFedChannel, playListChannel}) {
        std::unique_ptr<Channel> first = make(file, 0);
        start(*first);
        ASSERT_TRUE(eventually([&] { return first->player.count() > 0; }));
        stop(*first);
    }
    const int threadsBefore = testsupport::threadCount();

    std::vector<std::unique_ptr<Channel>> channels;
    for (int i = 1; i <= kChannels; ++i) {
        channels.push_back(fileFedChannel(file, i));
        channels.push_back(playListChannel(file, i));
    }
    const int64_t started = platform::nowMs();
    for (const auto& channel : channels) start(*channel);
    EXPECT_EQ(testsupport::threadCount(), threadsBefore) << "a stream fed from a file starts no thread of its own";

    // The first pass over the file, in every channel.
    for (const auto& channel : channels) {
        ASSERT_TRUE(eventually([&] { return channel->player.count() >= clip.size(); }, std::chrono::seconds(60)))
            << channel->stream->getKey() << " got " << channel->player.count();
    }
    const int64_t took = platform::nowMs() - started;
    EXPECT_EQ(testsupport::threadCount(), threadsBefore);
    for (const auto& channel : channels) {
        std::vector<TimedPlayer::Arrival> arrivals = channel->player.arrivals();
        arrivals.resize(clip.size());
        for (size_t i = 0; i < arrivals.size(); ++i) {
            EXPECT_EQ(arrivals[i].timestamp, clip[i].timestamp) << channel->stream->getKey() << " #" << i;
            EXPECT_GE(arrivals[i].atMs - started, arrivals[i].timestamp)
                << channel->stream->getKey() << " #" << i << " came ahead of its time";
        }
    }
    // A generous bound for a loaded machine: the pace of the file, not many times slower.
    EXPECT_LT(took, kClipMs + 20000);

    // Closed while they play: each one's task has ended when its close returns, before the stream goes.
    for (const auto& channel : channels) stop(*channel);
    channels.clear();
    EXPECT_EQ(testsupport::threadCount(), threadsBefore);
}

// The frames of a spell: a start of the always-on stream's keep-alive with a frame handed over.
void startSpell(AlwaysOnBroadcastStream& stream, TimedPlayer& player) {
    ClientBroadcastStream::Timings timings = fastTimings();
    timings.keepAliveMs = 20;
    stream.setTimings(timings);
    stream.subscribe(&player);
    stream.start();
    IoBuffer frame;
    frame.putBytes("\x17\x01\x0A", 3);
    stream.setStillFrame(&frame);
    stream.startKeepAlive();
}

TEST(FileFedTasks, AHundredAlwaysOnStreamsSendingTheirStillFrameAddNoThread) {
    {
        AlwaysOnBroadcastStream first(true);
        TimedPlayer player;
        startSpell(first, player);
        ASSERT_TRUE(eventually([&] { return player.count() > 0; }));
        first.close();
        ClientBroadcastStream::leaveAnyStream(&player);
    }
    const int threadsBefore = testsupport::threadCount();

    std::vector<std::unique_ptr<AlwaysOnBroadcastStream>> streams;
    std::vector<std::unique_ptr<TimedPlayer>> players;
    for (int i = 0; i < kChannels; ++i) {
        streams.push_back(std::make_unique<AlwaysOnBroadcastStream>(true));
        players.push_back(std::make_unique<TimedPlayer>());
        startSpell(*streams.back(), *players.back());
    }
    EXPECT_EQ(testsupport::threadCount(), threadsBefore) << "a still frame is sent without a thread of its own";
    for (int i = 0; i < kChannels; ++i) {
        ASSERT_TRUE(eventually([&] { return players[i]->count() >= 5; }, std::chrono::seconds(60))) << i;
        const std::vector<TimedPlayer::Arrival> arrivals = players[i]->arrivals();
        for (size_t n = 0; n < 5; ++n) EXPECT_EQ(arrivals[n].timestamp, 20 * int32_t(n + 1)) << i << " #" << n;
    }
    EXPECT_EQ(testsupport::threadCount(), threadsBefore);
    for (int i = 0; i < kChannels; ++i) {
        streams[i]->close();
        ClientBroadcastStream::leaveAnyStream(players[i].get());
    }
}

}  // namespace
