// A real browser plays the server's HTTP-FLV with mpegts.js on a page that zelkhub itself serves
// (tests/support/BrowserCheck.h): /flv/ sends no CORS headers, so only a page of the same origin may
// read it. Without node, npm's packages or a usable Chromium the test is skipped, saying why.
#include "tests/support/BrowserCheck.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"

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
    SpawnedProgram publisher({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                              "testsrc=size=320x240:rate=25:duration=90", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=44100:duration=90", "-c:v", "libx264", "-profile:v",
                              "baseline", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-b:a",
                              "64k", "-f", "flv", server.url("live/stream")},
                             server.file("publish.out"), server.file("publish.err"));
    ASSERT_TRUE(server.waitForLog("Exit RRTMPConnection.Publish", 30000)) << server.log();
    browser.servePage(server.file("web"), "flv_player.html", "mpegts.js/dist/mpegts.js");

    std::string said;
    const int status = browser.play(server.httpUrl("/flv_player.html?live/stream"), "flv_check.png", server.file("check"), &said);
    if (status == 77) GTEST_SKIP() << said;
    EXPECT_EQ(0, status) << said << server.log();
    EXPECT_TRUE(fs::exists(browser.screenshotPath("flv_check.png"))) << browser.screenshotPath("flv_check.png");
}

}  // namespace
