#include "platform/StopSignal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

// In a child process, since the second signal ends the process: the first signal is a request that a
// normal thread receives (also one raised before anyone waits), and the next one ends the process by
// its default action.
TEST(StopSignal, TheFirstSignalIsARequestAndTheSecondEndsTheProcess) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls after fork in a threaded process.
        if (!platform::installStopSignals()) ::_exit(10);
        ::raise(SIGTERM);
        if (platform::waitForStopSignal() != SIGTERM) ::_exit(11);
        ::raise(SIGINT);
        ::_exit(12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_STREQ(platform::stopSignalName(SIGTERM), "SIGTERM");
    EXPECT_STREQ(platform::stopSignalName(SIGINT), "SIGINT");
}
