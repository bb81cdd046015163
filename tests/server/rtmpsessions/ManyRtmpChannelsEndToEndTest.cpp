// Two hundred channels of the built zelkhub, published at once with two RTMP players each, cost the
// server no thread of their own: their sessions and streams run on the event loops and pools that one
// channel already started. Each player gets the video of its own channel, each frame once and in the
// order it was published. The publishers and players are the light load clients of tests/support, all
// on one thread of this process, so that the test loads the server and not itself; every other
// publisher sends as real encoders do (128-byte chunks, each piece in a send of its own), the others in
// bulk.
#include "common/ServerUtil.h"
#include "tests/support/Eventually.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/RtmpLoadClients.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/TestMedia.h"
#include "tests/support/ThreadCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace {

using testsupport::RtmpLoadClients;
using testsupport::rtmpload::FrameStamp;

constexpr int kLaterChannels = 200;
constexpr int kChannels = 1 + kLaterChannels;
constexpr int kPlayersPerChannel = 2;
constexpr int kPlayers = kChannels * kPlayersPerChannel;
constexpr int kFramesWanted = 3;  // video frames of its own channel that each player must receive
// One new connection every 10 ms: more at once overflow the server's listen backlog while a busy machine
// holds up its accepting, and the kernel then resets some of them.
constexpr int kOpenIntervalUs = 10000;

std::string channelName(int n) { return "ch" + std::to_string(n); }

// Player p plays channel p / kPlayersPerChannel + 1.
uint32_t channelOfPlayer(int player) { return static_cast<uint32_t>(player / kPlayersPerChannel + 1); }

// One player's video frames by the channel their stamps name, counted on the clients' thread; frames
// without a stamp (the codec's sequence header) are not counted. A publisher stamps each frame with the
// clock at sending, so a frame of its own channel whose stamp is not later than the one before it was
// delivered twice or out of order.
struct Received {
    std::atomic<int> own{0};
    std::atomic<int> stray{0};
    std::atomic<int> outOfOrder{0};
    int64_t lastSentNs = 0;  // the clients' thread only
};

// The server's threads, the most seen and their names then.
struct ThreadPeak {
    int pid = 0;
    int most = 0;
    std::string names;

    void sample() {
        const int now = testsupport::threadCountOf(pid);
        if (now <= most) return;
        most = now;
        names = testsupport::threadNamesOf(pid);
    }
};

TEST(ManyRtmpChannelsEndToEnd, TwoHundredChannelsWithTwoPlayersEachAddNoThreadAndEachPlayerGetsItsChannel) {
    RtmpTestServer::Options options;
    for (int n = 1; n <= kChannels; ++n) {
        options.extraChannels +=
            "<live id=\"" + std::to_string(n + 2) + "\" appname=\"live\" livename=\"" + channelName(n) + "\" />";
    }
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const int pid = ServerUtil::findProcessOfProgram(server.file("zelkhub"));
    ASSERT_GT(pid, 0);

    // Tiny pictures, five a second with a key frame each second, published in a loop.
    testsupport::TestMedia media;
    media.size = "64x48";
    media.rate = 5;
    media.audio = false;
    media.seconds = 4;
    const std::vector<FlvTag> tags = readFlvTags(testsupport::encodedClip(media, "flv"));
    ASSERT_FALSE(tags.empty());

    std::vector<Received> received(kPlayers);
    testsupport::rtmpload::Url url;
    url.host = "127.0.0.1";
    url.port = server.port();
    url.app = "live";
    RtmpLoadClients clients(url, kOpenIntervalUs, [&received](int player, int64_t, const FrameStamp* stamp) {
        if (stamp == nullptr) return;
        Received& frames = received[static_cast<size_t>(player)];
        if (stamp->channel != channelOfPlayer(player)) {
            ++frames.stray;
            return;
        }
        ++frames.own;
        if (stamp->sentNs <= frames.lastSentNs) ++frames.outOfOrder;
        frames.lastSentNs = stamp->sentNs;
    });
    auto addPlayers = [&clients](int firstChannel, int lastChannel) {
        for (int p = (firstChannel - 1) * kPlayersPerChannel; p < lastChannel * kPlayersPerChannel; ++p) {
            clients.addPlayer(channelName(static_cast<int>(channelOfPlayer(p))), p);
        }
    };
    auto fedPlayers = [&received](int players) {
        return static_cast<int>(std::count_if(received.begin(), received.begin() + players,
                                              [](const Received& frames) { return frames.own >= kFramesWanted; }));
    };
    auto strayPlayers = [&received] {
        return std::count_if(received.begin(), received.end(), [](const Received& frames) { return frames.stray > 0; });
    };
    auto disorderedPlayers = [&received] {
        return std::count_if(received.begin(), received.end(),
                             [](const Received& frames) { return frames.outOfOrder > 0; });
    };
    auto styleOf = [](int channel) {
        return channel % 2 == 0 ? RtmpLoadClients::PublisherStyle::kLikeEncoders : RtmpLoadClients::PublisherStyle::kBulk;
    };

    // The first channel with its players starts the loops and pools that every channel and player shares.
    clients.addPublisher(channelName(1), 1, tags, styleOf(1));
    ASSERT_TRUE(testsupport::eventually([&] { return clients.publishing() == 1 || clients.failed() > 0; },
                                        std::chrono::seconds(60)) &&
                clients.publishing() == 1)
        << clients.firstFailure() << "\n"
        << server.log();
    addPlayers(1, 1);
    ASSERT_TRUE(testsupport::eventually([&] { return fedPlayers(kPlayersPerChannel) == kPlayersPerChannel; },
                                        std::chrono::seconds(60)))
        << clients.failed() << " connections failed: " << clients.firstFailure() << "\n"
        << server.log();
    const int threadsBefore = testsupport::threadCountOf(pid);
    const std::string namesBefore = testsupport::threadNamesOf(pid);
    ThreadPeak peak{pid, threadsBefore, namesBefore};

    for (int n = 2; n <= kChannels; ++n) clients.addPublisher(channelName(n), static_cast<uint32_t>(n), tags, styleOf(n));
    const bool published = testsupport::eventually(
        [&] {
            peak.sample();
            return clients.publishing() == kChannels || clients.failed() > 0;
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(published && clients.publishing() == kChannels)
        << clients.publishing() << " of " << kChannels << " publishers accepted, " << clients.failed()
        << " connections failed: " << clients.firstFailure() << "\n"
        << server.log();

    addPlayers(2, kChannels);
    testsupport::eventually(
        [&] {
            peak.sample();
            return fedPlayers(kPlayers) == kPlayers || clients.failed() > 0 || strayPlayers() > 0;
        },
        std::chrono::seconds(180));
    EXPECT_EQ(fedPlayers(kPlayers), kPlayers) << "players with " << kFramesWanted << " frames of their channel";
    EXPECT_EQ(clients.failed(), 0) << "connections refused, closed or failed, first: " << clients.firstFailure();
    EXPECT_EQ(0, strayPlayers()) << "players that got another channel's video";
    EXPECT_EQ(0, disorderedPlayers()) << "players that got a frame twice or out of order";

    peak.sample();
    EXPECT_EQ(peak.most, threadsBefore) << "a channel and its players start no thread of their own; with one channel: "
                                        << namesBefore << "\nat most: " << peak.names;
    EXPECT_EQ(testsupport::threadCountOf(pid), threadsBefore) << testsupport::threadNamesOf(pid);
    EXPECT_TRUE(server.running());
    if (HasFailure()) ADD_FAILURE() << "the server's log:\n" << server.log();
}

}  // namespace
