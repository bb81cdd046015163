// A real browser plays the server's HTTP-FLV with mpegts.js on a page that zelkhub itself serves
// (tests/support/BrowserCheck.h): /flv/ sends no CORS headers, so only a page of the same origin may
// read it. Without node, npm's packages or a usable Chromium the test is skipped, saying why.
#include "tests/support/BrowserCheck.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using testsupport::SpawnedProgram;

TEST(FlvBrowser, ChromiumPlaysTheStreamWithMpegtsJsFromAPageTheServerServes) {
    const testsupport::BrowserCheck browser;
    if (!browser.skipReason().empty()) GTEST_SKIP() << browser.skipReason();

    RtmpTestServer server(RtmpTestServer::Options{});
    ASSERT_TRUE(server.httpStarted()) << server.log();
    testsupport::TestMedia media;
    media.seconds = 90;
    media.videoOptions = {"-profile:v", "baseline", "-preset", "veryfast"};
    SpawnedProgram publisher(testsupport::publishCommand(media, server.url("live/stream")), server.file("publish.out"),
                             server.file("publish.err"));
    ASSERT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes live/stream", 30000)) << server.log();
    browser.servePage(server.file("web"), "flv_player.html", "mpegts.js/dist/mpegts.js");

    std::string said;
    const int status = browser.play(server.httpUrl("/flv_player.html?live/stream"), "flv_check.png", server.file("check"), &said);
    if (status == 77) GTEST_SKIP() << said;
    EXPECT_EQ(0, status) << said << server.log();
    EXPECT_TRUE(fs::exists(browser.screenshotPath("flv_check.png"))) << browser.screenshotPath("flv_check.png");
}

}  // namespace
