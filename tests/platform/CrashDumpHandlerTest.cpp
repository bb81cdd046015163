#include "platform/CrashDumpHandler.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using testsupport::TempFolder;
using testsupport::readWholeFile;

namespace {

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* directory = opendir(folder.c_str());
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(directory);
    return names;
}

// The one dump the crashed child left: "<36-character GUID>.txt" with a backtrace of at least one frame.
std::string onlyDump(const std::string& folder) {
    std::vector<std::string> names = filesIn(folder);
    EXPECT_EQ(names.size(), 1u);
    if (names.size() != 1) return "";
    EXPECT_EQ(names[0].size(), 36u + 4u);
    EXPECT_EQ(names[0].substr(36), ".txt");
    std::string dump = readWholeFile(folder + names[0]);
    size_t backtrace = dump.find("backtrace:\n");
    EXPECT_NE(backtrace, std::string::npos);
    size_t maps = dump.find("maps:\n");
    EXPECT_GT(maps, backtrace + 12);  // frames stand between the two headings
    return dump;
}

// The address goes through a volatile variable so that the compiler cannot see the bad store coming.
volatile uintptr_t badAddress = 16;

void faultOnBadAddress() { *reinterpret_cast<volatile int*>(badAddress) = 1; }

// Recurses until the stack is gone; the handler must still run, on its alternate stack.
int overflowStack(int depth) {
    if (depth == INT32_MAX) return 0;
    volatile char frame[1024];
    frame[depth % sizeof(frame)] = static_cast<char>(depth);
    return overflowStack(depth + 1) + frame[(depth + 1) % sizeof(frame)];
}

// How a child that crashed of `signalNumber` after installing the handler ends: as the action the handler
// replaced has it end, as if no dump had been written first. Of the signal itself where that is the default
// action (a release build); where it is the sanitizer's own handler (AddressSanitizer's for SIGSEGV, SIGBUS
// and SIGFPE), with the sanitizer's report (`report`, a regular expression) and its exit status.
struct Death {
    std::function<bool(int)> status;
    std::string report;
};

Death deathOf(int signalNumber, const std::string& report) {
    struct sigaction before {};
    sigaction(signalNumber, nullptr, &before);
    const bool defaultAction = (before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_DFL;
    if (defaultAction) return {::testing::KilledBySignal(signalNumber), ""};
    return {[](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }, "Sanitizer: " + report};
}

[[noreturn]] void throwReplyError() { throw std::runtime_error("lost reply"); }

// An exception that reaches a noexcept boundary ends in std::terminate.
void throwFromNoexcept() noexcept { throwReplyError(); }

}  // namespace

TEST(CrashDumpHandlerDeathTest, SegmentationFaultLeavesADumpAndDiesOfTheSignal) {
    TempFolder folder;
    // The sanitizer's report names the true faulting address, as the dump does.
    const Death death = deathOf(SIGSEGV, "SEGV on unknown address 0x0*10 ");
    EXPECT_EXIT(
        {
            if (!platform::installCrashDumpHandler(folder.path())) std::exit(2);
            faultOnBadAddress();
        },
        death.status, death.report);
    std::string dump = onlyDump(folder.path());
    EXPECT_NE(dump.find("signal: 11 (SIGSEGV)\naddress: 0x10\n"), std::string::npos) << dump.substr(0, 300);
}

TEST(CrashDumpHandlerDeathTest, StackOverflowStillLeavesADump) {
    TempFolder folder;
    const Death death = deathOf(SIGSEGV, "stack-overflow");
    EXPECT_EXIT(
        {
            if (!platform::installCrashDumpHandler(folder.path())) std::exit(2);
            std::exit(overflowStack(0));
        },
        death.status, death.report);
    onlyDump(folder.path());
}

TEST(CrashDumpHandlerDeathTest, AbortAndOtherSignalsLeaveADump) {
    for (const auto& [signalNumber, report] : {std::pair<int, const char*>{SIGABRT, ""}, {SIGFPE, "FPE"},
                                                {SIGBUS, "BUS"}, {SIGILL, "ILL"}}) {
        TempFolder folder;
        const Death death = deathOf(signalNumber, report);
        EXPECT_EXIT(
            {
                if (!platform::installCrashDumpHandler(folder.path())) std::exit(2);
                if (signalNumber == SIGABRT) std::abort();
                raise(signalNumber);
            },
            death.status, death.report);
        std::string dump = onlyDump(folder.path());
        EXPECT_NE(dump.find("signal: " + std::to_string(signalNumber) + " ("), std::string::npos);
    }
}

TEST(CrashDumpHandlerDeathTest, TerminateWritesTheExceptionAndOneDumpOnly) {
    TempFolder folder;
    EXPECT_EXIT(
        {
            if (!platform::installCrashDumpHandler(folder.path())) std::exit(2);
            throwFromNoexcept();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    std::string dump = onlyDump(folder.path());
    EXPECT_NE(dump.find("crash: std::terminate\n"), std::string::npos);
    EXPECT_NE(dump.find("uncaught exception: lost reply\n"), std::string::npos);
}
