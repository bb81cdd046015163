// The built zelkhub and zelkrelay in one program folder: the watchdog starts the transfer program, which
// registers on the admin port; zelkhub relays its commands; the program ends once zelkhub is gone, and
// none is started while zelkhub stops.
#include "common/ServerUtil.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/AdminPortClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/HeldLockFile.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

namespace {

using testsupport::eventually;

std::string ask(const RtmpTestServer& server, const std::string& command, const std::string& body = "") {
    return testsupport::adminRequest(server.adminPort(), command, body).value_or("<none>");
}

// Whether the process runs (a zombie has ended).
bool processRuns(int pid) {
    const std::string stat = testsupport::readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool isDecimal(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

TEST(ZelkhubRelay, TheWatchdogsTransferProgramRegistersAnswersThroughTheAdminPortAndEndsWithTheServer) {
    RtmpTestServer::Options options;
    options.withTransferProgram = true;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return ask(server, "GetPlugName", "zelkrelay.exe") == "ok"; }, std::chrono::seconds(60)))
        << testsupport::readWholeFile(server.file("logs/zelkrelay.log"));
    // The watchdog starts it with its first rounds (5 s apart): a loaded machine adds the start of a
    // sanitized program to that.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));
    // The transfer program logs its registration once the answer is back, a moment after the server lists it.
    const std::string registered =
        "registered with the server 127.0.0.1:" + std::to_string(server.adminPort()) + ", registration id 1";
    EXPECT_TRUE(eventually([&] {
        return testsupport::readWholeFile(server.file("logs/zelkrelay.log")).find(registered) != std::string::npos;
    }, std::chrono::seconds(60)))
        << testsupport::readWholeFile(server.file("logs/zelkrelay.log"));
    const int relay = ServerUtil::findProcessOfProgram(server.file("zelkrelay"));
    ASSERT_NE(relay, 0);

    EXPECT_EQ(ask(server, "CpuUsage"), "0");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string usage = ask(server, "CpuUsage");
    EXPECT_TRUE(isDecimal(usage)) << usage;
    EXPECT_EQ(ask(server, "States", "00000000-0000-0000-0000-000000000000"),
              "{\"errmsg\":\"\",\"percent\":100,\"state\":\"finish\"}\n");

    server.kill(SIGKILL);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return !processRuns(relay); }, std::chrono::seconds(30)));
    // With its next keep-alive (2 s apart), not after a registration's 10 s expiry.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(9));
}

// The transfer program killed just before the stop signal, with the stop held for its whole time by a
// recording that waits for the record index (its lock held by flock): the watchdog's rounds (5 s apart) go
// on during the stop's 6 s, and start nothing once the stop has begun.
TEST(ZelkhubRelay, NoTransferProgramIsStartedOnceTheStopHasBegun) {
    RtmpTestServer::Options options;
    options.withTransferProgram = true;
    options.extraChannels = R"(<live id="41" appname="idx" livename="a" recordType="0" format="flv" />)";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    ASSERT_TRUE(
        eventually([&] { return ask(server, "GetPlugName", "zelkrelay.exe") == "ok"; }, std::chrono::seconds(60)))
        << testsupport::readWholeFile(server.file("logs/zelkrelay.log"));
    const int relay = ServerUtil::findProcessOfProgram(server.file("zelkrelay"));
    ASSERT_NE(relay, 0);

    testsupport::HeldLockFile holder(server.file("recordIndex/recordIndex_lock"), server.file("flock"));
    ASSERT_EQ(holder.waitHeld(), "");
    testsupport::TestMedia media;
    media.seconds = 60;
    testsupport::SpawnedProgram publisher(testsupport::publishCommand(media, server.url("idx/a")),
                                          server.file("publisher.out"), server.file("publisher.err"));
    ASSERT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes idx/a", 60000)) << server.log();
    const std::optional<std::string> asked = testsupport::adminRequest(
        server.adminPort(), "StartRecord", R"({"appName":"idx","name":"a","recordFile":"held"})");
    ASSERT_TRUE(asked.has_value());
    ASSERT_TRUE(server.waitForLog("[WARN] recording of idx/a waits for the record index", 60000)) << server.log();

    ASSERT_EQ(::kill(relay, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return !processRuns(relay); }));
    server.signal(SIGTERM);
    ASSERT_TRUE(server.waitForLog("stopping: done, the server exits", 30000)) << server.log();
    const std::string log = server.log();
    const size_t began = log.find("stopping: SIGTERM received");
    ASSERT_NE(began, std::string::npos) << log;
    // The recording waited for its record to the end of the stop's time, past a round of the watchdog.
    EXPECT_NE(log.find("edits of the record index wait for its lock file", began), std::string::npos) << log;
    EXPECT_EQ(log.find("start exe ", began), std::string::npos) << log;
    EXPECT_EQ(ServerUtil::findProcessOfProgram(server.file("zelkrelay")), 0);
    EXPECT_EQ(server.wait(30000), 0) << server.log();
}
