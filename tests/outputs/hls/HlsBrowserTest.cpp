// A real browser plays the server's HLS: Debian's Chromium, driven by playwright-core, runs hls.js
// (npm, the versions locked in tests/browser/package-lock.json) on a page that zelkhub itself serves
// from its web folder. Without node, npm's packages or a usable Chromium the test is skipped, saying why.
#include "tests/support/Eventually.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SourceTree.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int kToolTimeoutMs = 300000;

// The checker and its npm packages in a folder of the build, installed with `npm ci` once per lock
// file; "" with `why` set when that cannot be done.
std::string installedChecker(std::string* why) {
    const char* build = std::getenv("ZELK_BUILD_DIR");
    if (build == nullptr) {
        *why = "run under ctest, or set ZELK_BUILD_DIR";
        return "";
    }
    const fs::path source = fs::path(testsupport::sourceTree()) / "tests" / "browser";
    const fs::path folder = fs::path(build) / "browser-checks";
    fs::create_directories(folder);
    const std::string lock = readWholeFile((source / "package-lock.json").string());
    const bool current = readWholeFile((folder / "package-lock.json").string()) == lock &&
                         fs::exists(folder / "node_modules" / "hls.js") && fs::exists(folder / "node_modules" / "playwright-core");
    for (const char* file : {"package.json", "package-lock.json", "hls_check.mjs", "hls_player.html"}) {
        fs::copy_file(source / file, folder / file, fs::copy_options::overwrite_existing);
    }
    if (!current) {
        SpawnedProgram npm({"npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--prefix", folder.string()},
                           (folder / "npm.out").string(), (folder / "npm.err").string());
        if (npm.wait(kToolTimeoutMs) != 0) {
            *why = "npm ci failed: " + readWholeFile((folder / "npm.err").string());
            return "";
        }
    }
    return folder.string();
}

TEST(HlsBrowser, ChromiumPlaysTheStreamWithHlsJsFromAPageTheServerServes) {
    if (!fs::exists("/usr/bin/node") || !fs::exists("/usr/bin/npm")) GTEST_SKIP() << "SKIP: no node or npm in /usr/bin";
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "SKIP: no Chromium (Debian package chromium)";
    std::string why;
    const std::string checker = installedChecker(&why);
    if (checker.empty()) GTEST_SKIP() << "SKIP: " << why;

    RtmpTestServer::Options options;
    options.extraStartup = "<hls duration=\"2\" slicenum=\"3\" />";
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"tv\" enableHLS=\"true\" />";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    SpawnedProgram publisher({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                              "testsrc=size=320x240:rate=25:duration=90", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=44100:duration=90", "-c:v", "libx264", "-profile:v",
                              "baseline", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-b:a",
                              "64k", "-f", "flv", server.url("live/tv")},
                             server.file("publish.out"), server.file("publish.err"));
    ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(server.file("data/live/tv/stream.m3u8")); },
                                        std::chrono::seconds(30)))
        << server.log();
    fs::create_directories(server.file("web"));
    fs::copy_file(fs::path(checker) / "hls_player.html", server.file("web/hls_player.html"));
    fs::copy_file(fs::path(checker) / "node_modules" / "hls.js" / "dist" / "hls.min.js", server.file("web/hls.min.js"));

    const std::string screenshot = (fs::path(checker) / "hls_check.png").string();
    SpawnedProgram check({"node", (fs::path(checker) / "hls_check.mjs").string(),
                          server.httpUrl("/hls_player.html?live/tv"), screenshot},
                         server.file("check.out"), server.file("check.err"));
    const int status = check.wait(kToolTimeoutMs);
    const std::string said = readWholeFile(server.file("check.out")) + readWholeFile(server.file("check.err"));
    if (status == 77) GTEST_SKIP() << said;
    EXPECT_EQ(0, status) << said << server.log();
    EXPECT_TRUE(fs::exists(screenshot)) << "the screenshot is kept at " << screenshot;
}

}  // namespace
