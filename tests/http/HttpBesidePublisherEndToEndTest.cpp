// The built zelkhub on one event loop while an encoder publishes to it in real time: another user's page
// is answered about as fast as without the publisher. The loop reads the publisher in batches, a few
// messages in each of its turns, and serves every other connection as its requests come meanwhile; a
// loop that paused after reading a publisher made every other user wait for the pause as well.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/http/ReplyTiming.h"
#include "tests/support/Eventually.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"

namespace {

// The other user's requests, each on a connection of its own: so many for each figure.
constexpr int kSamples = 20;
// What the publisher may add to the other user's median on a quiet machine.
constexpr double kQuietMarginMs = 5;
// On a crowded machine each wake-up of a server waits for a processor, and the scheduler favours the
// spared server, which sleeps more: the median beside the publisher may grow by as much as the spared
// server's whole figure. A loop that paused for its publisher added a share of its 25 ms pause to every
// reply, still well past that.
double allowedMarginMs(double baselineMs) { return std::max(kQuietMarginMs, baselineMs); }
// A burst of other work can still land on one figure; a loop that pauses for its publisher is slow in
// every figure, so the test takes the figure again before it fails.
constexpr int kFigures = 3;
// The other user's page.
const std::string kPage = "abc";

// A server on one event loop with the other user's page, logging as shipped.
std::unique_ptr<RtmpTestServer> oneLoopServer() {
    RtmpTestServer::Options options;
    options.extraStartup = "<event_loops>1</event_loops>";
    options.debugLog = false;
    auto server = std::make_unique<RtmpTestServer>(options);
    if (server->httpStarted() && ::mkdir(server->file("web").c_str(), 0755) == 0) {
        testsupport::writeWholeFile(server->file("web/page.html"), kPage);
    }
    return server;
}

TEST(HttpBesidePublisherEndToEndTest, AnotherUsersPageIsAnsweredAsFastAsWithoutAPublisherOnTheOneLoop) {
    // The publisher goes to the first; the second, without one, gives the figure without it at the same
    // moments.
    const std::unique_ptr<RtmpTestServer> server = oneLoopServer();
    const std::unique_ptr<RtmpTestServer> spared = oneLoopServer();
    ASSERT_GT(replyMs(server->httpPort(), "/page.html", kPage.size()), 0) << "the page is served: " << server->log();
    ASSERT_GT(replyMs(spared->httpPort(), "/page.html", kPage.size()), 0) << "the page is served: " << spared->log();

    // A pre-encoded clip sent at its own pace, as an encoder would: long enough to outlast the test.
    testsupport::TestMedia media;
    media.seconds = 60;
    const std::string progress = server->file("publish.progress");
    testsupport::SpawnedProgram publisher(testsupport::publishCommand(media, server->url("live/stream"), progress),
                                          server->file("publish.out"), server->file("publish.err"));
    ASSERT_TRUE(testsupport::eventually([&] { return testsupport::publishedSeconds(progress) >= 2; },
                                        std::chrono::seconds(60)))
        << server->log();
    RepliesInTurn replies;
    for (int figure = 0; figure < kFigures; ++figure) {
        replies = medianRepliesInTurn(server->httpPort(), spared->httpPort(), "/page.html", kPage.size(), kSamples);
        std::printf("another user's page: %.1f ms from a server without a publisher, %.1f ms beside one\n",
                    replies.baselineMs, replies.measuredMs);
        ASSERT_GT(replies.measuredMs, 0) << "the other user got no whole reply";
        if (replies.measuredMs <= replies.baselineMs + allowedMarginMs(replies.baselineMs)) break;
    }

    EXPECT_TRUE(publisher.running()) << "the publisher ended before the other user was measured";
    EXPECT_LE(replies.measuredMs, replies.baselineMs + allowedMarginMs(replies.baselineMs))
        << "without the publisher " << replies.baselineMs << " ms, beside it " << replies.measuredMs << " ms";
}

}  // namespace
