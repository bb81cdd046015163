// A real browser plays the server's HLS with hls.js on a page that zelkhub itself serves
// (tests/support/BrowserCheck.h). Without node, npm's packages or a usable Chromium the test is skipped,
// saying why.
#include "tests/support/BrowserCheck.h"
#include "tests/support/Eventually.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using testsupport::SpawnedProgram;

// When the browser check reports a reason, node, npm's packages or Chromium is unusable, and the
// test skips with that reason.
TEST(HlsBrowser, ChromiumPlaysTheStreamWithHlsJsFromAPageTheServerServes) {
    const testsupport::BrowserCheck browser;
    if (!browser.skipReason().empty()) GTEST_SKIP() << browser.skipReason();

    RtmpTestServer::Options options;
    options.extraStartup = "<hls duration=\"2\" slicenum=\"3\" />";
    // The HLS settings and a channel with enableHLS set make the server write the playlist that
    // the wait below looks for.
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"tv\" enableHLS=\"true\" />";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    testsupport::TestMedia media;
    // Ninety seconds of media keeps the publisher running for the whole browser check.
    media.seconds = 90;
    media.videoOptions = {"-profile:v", "baseline", "-preset", "veryfast"};
    SpawnedProgram publisher(testsupport::publishCommand(media, server.url("live/tv")), server.file("publish.out"),
                             server.file("publish.err"));
    // The page is served only once the playlist file exists, so the browser does not start against
    // a missing stream.
    ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(server.file("data/live/tv/stream.m3u8")); },
                                        std::chrono::seconds(30)))
        << server.log();
    browser.servePage(server.file("web"), "hls_player.html", "hls.js/dist/hls.min.js");

    std::string said;
    const int status = browser.play(server.httpUrl("/hls_player.html?live/tv"), "hls_check.png", server.file("check"), &said);
    // A status of 77 from play makes the test skip with what the check said. Any other nonzero
    // status fails the test.
    if (status == 77) GTEST_SKIP() << said;
    EXPECT_EQ(0, status) << said << server.log();
    EXPECT_TRUE(fs::exists(browser.screenshotPath("hls_check.png"))) << browser.screenshotPath("hls_check.png");
}

}  // namespace
