/*
 * Runs real child processes to test ServerUtil's process helpers: runAndWait's exit codes,
 * arguments passed without a shell, null standard streams with no inherited descriptors, and
 * startProcess with lookup and killing by program name through findProcessId and
 * killProcessesByName. Background programs are copies of /bin/sleep under unique names, so no
 * other process on the machine matches them. The eventually helper waits for exec and reaping,
 * which happen after the calls return.
 */
#include "common/ServerUtil.h"

#include "tests/support/TempFolder.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

using testsupport::TempFolder;
using testsupport::readWholeFile;

namespace {

using testsupport::eventually;

// lstat does not follow links, so a link counts as existing even if its target is gone.
bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// Waits up to five seconds for the condition.
}  // namespace

TEST(ServerUtilProcess, RunAndWaitReturnsTheExitCode) {
    EXPECT_EQ(ServerUtil::runAndWait({"/bin/sh", "-c", "exit 3"}), 3);
    EXPECT_EQ(ServerUtil::runAndWait({"/bin/true"}), 0);
    // A child killed by a signal reports 128 plus the signal number, for example 128 + 15 = 143
    // for SIGTERM on Linux.
    EXPECT_EQ(ServerUtil::runAndWait({"/bin/sh", "-c", "kill -TERM $$"}), 128 + SIGTERM);
    // A program that cannot be run and an empty argument list both give -1.
    EXPECT_EQ(ServerUtil::runAndWait({"/nonexistent/program"}), -1);
    EXPECT_EQ(ServerUtil::runAndWait({}), -1);
}

TEST(ServerUtilProcess, ArgumentsReachTheProgramWithoutAShell) {
    TempFolder folder;
    // The name holds shell separators and a command substitution; run without a shell, touch makes
    // a single file with this whole name.
    const std::string name = folder.file("a; touch zelk-shell-b; $(touch zelk-shell-c)");
    ASSERT_EQ(ServerUtil::runAndWait({"/usr/bin/touch", name}), 0);
    EXPECT_TRUE(exists(name));
    // A shell would have made these in the current folder.
    EXPECT_FALSE(exists("zelk-shell-b"));
    EXPECT_FALSE(exists("zelk-shell-c"));
}

TEST(ServerUtilProcess, ChildGetsNullStreamsAndNoInheritedDescriptors) {
    TempFolder folder;
    // Descriptor 77 is left open without close-on-exec in the parent; the script below writes
    // "inherited" if it is still open in the child.
    int inheritable = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(inheritable, 0);
    ASSERT_EQ(dup2(inheritable, 77), 77);
    const std::string report = folder.file("report");
    // $$ is the shell's pid, so the links read are the shell's own descriptors 0 to 2, and each
    // must be /dev/null even though readlink's output goes through the pipe.
    ASSERT_EQ(ServerUtil::runAndWait({"/bin/sh", "-c",
                                      "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | cat > '" + report +
                                          "'; test -e /proc/$$/fd/77 && echo inherited >> '" + report + "'; exit 0"}),
              0);
    close(77);
    close(inheritable);
    // Exactly three lines prove both that the streams were null and that descriptor 77 was not
    // passed on.
    EXPECT_EQ(readWholeFile(report), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(ServerUtilProcess, BackgroundProgramIsFoundKilledByNameAndReaped) {
    TempFolder folder;
    // A program file of its own name, so that nothing else on the machine matches it.
    const std::string programName = "zelkprobe" + std::to_string(getpid() % 100000);
    const std::string program = folder.file(programName);
    std::filesystem::copy_file("/bin/sleep", program);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);

    int pid = ServerUtil::startProcess({program, "30"});
    ASSERT_GT(pid, 0);
    // Lookup is retried because the child may not have exec'd the program yet when startProcess
    // returns.
    ASSERT_TRUE(eventually([&] { return ServerUtil::findProcessId(programName) == pid; }));
    std::string otherCase = programName;
    otherCase[0] = 'Z';
    // Changing only the first letter must not match, so names are compared with case.
    EXPECT_EQ(ServerUtil::findProcessId(otherCase), 0);
    EXPECT_EQ(ServerUtil::findProcessId("zelkprobe"), 0);  // a prefix is not the name

    // The result counts the processes signalled, here only the one started.
    EXPECT_EQ(ServerUtil::killProcessesByName(programName, SIGTERM), 1);
    EXPECT_TRUE(eventually([&] { return ServerUtil::findProcessId(programName) == 0; }));
    // Reaped, not left as a zombie.
    EXPECT_TRUE(eventually([&] { return !exists("/proc/" + std::to_string(pid)); }));
}

// The name is over 15 characters, so a 15-character prefix must not match and neither must a
// longer name; only the whole name is accepted.
TEST(ServerUtilProcess, LongProgramNamesAreMatchedWhole) {
    TempFolder folder;
    const std::string programName = "zelkprobe-long-name-" + std::to_string(getpid() % 100000);
    const std::string program = folder.file(programName);
    std::filesystem::copy_file("/bin/sleep", program);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);

    int pid = ServerUtil::startProcess({program, "30"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return ServerUtil::findProcessId(programName) == pid; }));
    EXPECT_EQ(ServerUtil::findProcessId(programName.substr(0, 15)), 0);
    EXPECT_EQ(ServerUtil::findProcessId(programName + "x"), 0);
    // Killed directly rather than through ServerUtil, yet the pid must still disappear from /proc,
    // so the child is reaped anyway.
    kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !exists("/proc/" + std::to_string(pid)); }));
}

TEST(ServerUtilProcess, StartProcessOfAMissingProgramReportsNothingStarted) {
    // 0 stands for nothing started, not a pid.
    EXPECT_EQ(ServerUtil::startProcess({"/nonexistent/program"}), 0);
}
