// The built zelkhub on one event loop while an encoder publishes to it in real time: another user's page
// is answered about as fast as without the publisher. The loop reads the publisher in batches, a few
// messages in each of its turns, and serves every other connection as its requests come meanwhile; a
// loop that paused after reading a publisher made every other user wait for the pause as well.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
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
// What a machine busy with other work may add to the median beside the publisher.
constexpr double kBusyMachineMarginMs = 5;

TEST(HttpBesidePublisherEndToEndTest, AnotherUsersPageIsAnsweredAsFastAsWithoutAPublisherOnTheOneLoop) {
    RtmpTestServer::Options options;
    options.extraStartup = "<event_loops>1</event_loops>";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    ASSERT_EQ(::mkdir(server.file("web").c_str(), 0755), 0);
    const std::string page = "abc";
    testsupport::writeWholeFile(server.file("web/page.html"), page);
    ASSERT_GT(replyMs(server.httpPort(), "/page.html", page.size()), 0) << "the page is served";
    const double alone = medianReplyMs(server.httpPort(), "/page.html", page.size(), kSamples);
    ASSERT_GT(alone, 0);

    // A pre-encoded clip sent at its own pace, as an encoder would: long enough to outlast the test.
    testsupport::TestMedia media;
    media.seconds = 60;
    const std::string progress = server.file("publish.progress");
    testsupport::SpawnedProgram publisher(testsupport::publishCommand(media, server.url("live/stream"), progress),
                                          server.file("publish.out"), server.file("publish.err"));
    ASSERT_TRUE(testsupport::eventually([&] { return testsupport::publishedSeconds(progress) >= 2; },
                                        std::chrono::seconds(60)))
        << server.log();
    const double beside = medianReplyMs(server.httpPort(), "/page.html", page.size(), kSamples);
    std::printf("another user's page: %.1f ms without the publisher, %.1f ms beside it\n", alone, beside);

    EXPECT_TRUE(publisher.running()) << "the publisher ended before the other user was measured";
    ASSERT_GT(beside, 0) << "the other user got no whole reply";
    EXPECT_LE(beside, alone + kBusyMachineMarginMs)
        << "without the publisher " << alone << " ms, beside it " << beside << " ms";
}

}  // namespace
