#include "server/remote/Watchdog.h"

#include "common/ServerUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Stands in for the transfer program: notes its process id and arguments, then blocks reading a FIFO
// that nobody writes, until it is killed. It runs through its first line, so its process name is its
// file name, and it starts no other process.
const char* const kStandIn =
    "#!/bin/sh\n"
    "echo \"$$ $*\" >> \"${0%/*}/started.txt\"\n"
    "exec 3<> \"${0%/*}/hold\"\n"
    "read -r line <&3\n";

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// 'Z' for a zombie, 0 when the process is gone.
char processState(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Finding and killing by name reaches the whole machine: the stand-in gets a name no other program has
// (at most 15 characters, the length of a kernel process name).
std::string uniqueProgramName() {
    std::random_device random;
    char name[16];
    std::snprintf(name, sizeof(name), "zwdog%08x", random());
    return name;
}

TEST(PluginWatchdog, StartsTheProgramRestartsItAfterAKillAndLeavesNoZombie) {
    testsupport::TempFolder root;
    testsupport::LogCapture log;
    const std::string name = uniqueProgramName();
    testsupport::writeWholeFile(root.file(name), kStandIn);
    ASSERT_EQ(::chmod(root.file(name).c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(root.file("hold").c_str(), 0600), 0);

    // The list names programs as the configuration does; a missing one is skipped.
    PluginWatchdog watchdog(root.path(), {"absent-plugin.exe", name + ".exe"}, 100);
    std::thread rounds([&] { watchdog.run(); });

    int first = 0;
    EXPECT_TRUE(waitUntil([&] { return (first = ServerUtil::findProcessId(name)) != 0; }, std::chrono::seconds(5)));
    EXPECT_TRUE(waitUntil([&] { return testsupport::readWholeFile(root.file("started.txt")).find(" zlk\n") !=
                                       std::string::npos; },
                          std::chrono::seconds(5)));
    EXPECT_TRUE(log.contains("start exe " + root.file(name)));
    EXPECT_FALSE(log.contains("absent-plugin"));

    if (first != 0) {
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        int second = 0;
        EXPECT_TRUE(waitUntil([&] {
            second = ServerUtil::findProcessId(name);
            return second != 0 && second != first;
        }, std::chrono::seconds(5)));
        // The killed one was reaped, not left as a zombie.
        EXPECT_TRUE(waitUntil([&] { return processState(first) != 'Z'; }, std::chrono::seconds(5)));
    }

    watchdog.stop();
    rounds.join();
    const std::string started = testsupport::readWholeFile(root.file("started.txt"));
    EXPECT_EQ(started.find("zlk zlk"), std::string::npos);  // exactly one argument
    ServerUtil::killProcessesByName(name, SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return ServerUtil::findProcessId(name) == 0; }, std::chrono::seconds(5)));
}

TEST(PluginWatchdog, ProcessWideListHoldsTheTransferProgramAndTheRecordingManager) {
    EXPECT_EQ(watchdogPlugins(), (std::vector<std::string>{"zelkrelay.exe", "zelkarchive.exe"}));
}

}  // namespace
