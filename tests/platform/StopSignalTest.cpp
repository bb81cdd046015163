#include "platform/StopSignal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

// Runs `child` in a child process (the second stop signal ends the process) with SIGINT and SIGTERM at
// their defaults, or SIGINT ignored as a shell's background job starts; its wait status.
template <class Child>
int statusOfChild(bool sigintIgnored, Child child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child starts the signal thread: glibc's fork leaves its allocator usable in the child.
        ::signal(SIGINT, sigintIgnored ? SIG_IGN : SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        if (!platform::installStopSignals()) ::_exit(10);
        child();
        ::_exit(0);
    }
    int status = -1;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) ADD_FAILURE() << "no child";
    return status;
}

// Sends the signal to the process, as `kill` and a terminal do (raise would send it to the calling thread,
// which has it blocked).
void signalProcess(int signalNumber) {
    ::kill(::getpid(), signalNumber);
}

}  // namespace

// The first signal is a request that a normal thread receives (also one sent before anyone waits), and
// the next one ends the process by its default action, while threads started after the signals were
// taken go on without ever taking one.
TEST(StopSignal, TheFirstSignalIsARequestAndTheSecondEndsTheProcess) {
    const int status = statusOfChild(false, [] {
        std::thread([] {
            for (;;) ::pause();
        }).detach();
        signalProcess(SIGTERM);
        if (platform::waitForStopSignal() != SIGTERM) ::_exit(11);
        std::thread([] { platform::waitForStopSignal(); }).join();
        signalProcess(SIGINT);
        ::sleep(60);
        ::_exit(12);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_STREQ(platform::stopSignalName(SIGTERM), "SIGTERM");
    EXPECT_STREQ(platform::stopSignalName(SIGINT), "SIGINT");
}

// Started with SIGINT ignored, as a shell's background job is, Ctrl-C neither asks for the stop nor
// ends it: only the script's SIGTERM does.
TEST(StopSignal, ASigintIgnoredAtStartStaysIgnored) {
    const int status = statusOfChild(true, [] {
        signalProcess(SIGINT);
        signalProcess(SIGTERM);
        if (platform::waitForStopSignal() != SIGTERM) ::_exit(11);
        signalProcess(SIGINT);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
