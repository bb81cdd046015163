#include "server/remote/Watchdog.h"

#include "common/ServerUtil.h"
#include "tests/support/DescriptorsUsedUp.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace {

using testsupport::eventually;

// Puts a copy of the built stand-in program (tests/server/remote/standin), which notes its process id and
// arguments in started.txt beside itself and waits to be killed, into the folder under that name.
void installStandIn(const testsupport::TempFolder& folder, const std::string& name) {
    const char* build = std::getenv("ZELK_BUILD_DIR");
    if (build == nullptr) {
        ADD_FAILURE() << "run under ctest, or set ZELK_BUILD_DIR";
        return;
    }
    std::filesystem::copy_file(std::string(build) + "/tests/server/remote/watchdog_standin", folder.file(name));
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
    installStandIn(root, name);

    // The list names programs as the configuration does; a missing one is skipped.
    PluginWatchdog watchdog(root.path(), {"absent-plugin.exe", name + ".exe"}, 100);
    std::thread rounds([&] { watchdog.run(); });

    int first = 0;
    EXPECT_TRUE(eventually([&] { return (first = ServerUtil::findProcessId(name)) != 0; }));
    EXPECT_TRUE(eventually([&] { return testsupport::readWholeFile(root.file("started.txt")).find(" zlk\n") !=
                                       std::string::npos; }));
    EXPECT_TRUE(log.contains("start exe " + root.file(name)));
    EXPECT_FALSE(log.contains("absent-plugin"));

    if (first != 0) {
        EXPECT_TRUE(ServerUtil::isProcessOfProgram(first, root.file(name)));
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        int second = 0;
        EXPECT_TRUE(eventually([&] {
            second = ServerUtil::findProcessId(name);
            return second != 0 && second != first;
        }));
        // The killed one was reaped, not left as a zombie.
        EXPECT_TRUE(eventually([&] { return processState(first) != 'Z'; }));
        EXPECT_FALSE(ServerUtil::isProcessOfProgram(first, root.file(name)));
    }

    watchdog.stop();
    rounds.join();
    const std::string started = testsupport::readWholeFile(root.file("started.txt"));
    EXPECT_EQ(started.find("zlk zlk"), std::string::npos);  // exactly one argument
    ServerUtil::killProcessesByName(name, SIGKILL);
    EXPECT_TRUE(eventually([&] { return ServerUtil::findProcessId(name) == 0; }));
}

// Two servers from two folders each keep their own copy of a program running: the copy another folder
// runs is not this folder's program.
TEST(PluginWatchdog, TheSameProgramRunningFromAnotherFolderDoesNotCount) {
    testsupport::TempFolder root;
    testsupport::TempFolder other;
    const std::string name = uniqueProgramName();
    installStandIn(root, name);
    installStandIn(other, name);
    const int otherPid = ServerUtil::startProcess({other.file(name), "zlk"});
    ASSERT_NE(otherPid, 0);
    ASSERT_TRUE(eventually([&] { return ServerUtil::findProcessOfProgram(other.file(name)) == otherPid; }));
    EXPECT_TRUE(ServerUtil::isProcessOfProgram(otherPid, other.file(name)));
    EXPECT_FALSE(ServerUtil::isProcessOfProgram(otherPid, root.file(name)));

    PluginWatchdog watchdog(root.path(), {name + ".exe"}, 50);
    std::thread rounds([&] { watchdog.run(); });
    int own = 0;
    EXPECT_TRUE(eventually([&] { return (own = ServerUtil::findProcessOfProgram(root.file(name))) != 0; }));
    EXPECT_NE(own, otherPid);
    const std::string startedFile = root.file("started.txt");
    EXPECT_TRUE(eventually([&] { return !testsupport::readWholeFile(startedFile).empty(); }));
    // Later rounds find this folder's copy running and start no second one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    watchdog.stop();
    rounds.join();
    EXPECT_EQ(testsupport::readWholeFile(startedFile), std::to_string(own) + " zlk\n");
    ServerUtil::killProcessesByName(name, SIGKILL);
    EXPECT_TRUE(eventually([&] { return ServerUtil::findProcessId(name) == 0; }));
}

// While the server has no descriptor free (an attack of idle connections, say), its programs are still
// seen running: a program taken for ended would be started again beside itself as soon as a descriptor
// is free for the start, and the copies would register with the server in turn.
TEST(PluginWatchdog, AProgramIsSeenRunningWhileNoDescriptorIsFree) {
    testsupport::TempFolder root;
    const std::string name = uniqueProgramName();
    installStandIn(root, name);
    const int pid = ServerUtil::startProcess({root.file(name), "zlk"});
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(eventually([&] { return ServerUtil::isProcessOfProgram(pid, root.file(name)); }));
    {
        testsupport::DescriptorsUsedUp usedUp(0);
        EXPECT_TRUE(ServerUtil::isProcessOfProgram(pid, root.file(name)));
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return !ServerUtil::isProcessOfProgram(pid, root.file(name)); }))
        << "a killed one is not, zombie or reaped";
}

// The server's stop stops the watchdog first: a round after that, or one under way when it came, starts
// nothing, although the program is missing.
TEST(PluginWatchdog, StartsNothingOnceStopped) {
    testsupport::TempFolder root;
    testsupport::LogCapture log;
    const std::string name = uniqueProgramName();
    installStandIn(root, name);
    PluginWatchdog watchdog(root.path(), {name + ".exe"}, 100);
    watchdog.stop();
    watchdog.checkOnce();
    watchdog.run();  // returns at once
    EXPECT_EQ(ServerUtil::findProcessId(name), 0);
    EXPECT_FALSE(std::filesystem::exists(root.file("started.txt")));
    EXPECT_FALSE(log.contains("start exe"));
}

TEST(PluginWatchdog, ProcessWideListHoldsTheTransferProgramAndTheRecordingManager) {
    EXPECT_EQ(watchdogPlugins(), (std::vector<std::string>{"zelkrelay.exe", "zelkarchive.exe"}));
}

}  // namespace
