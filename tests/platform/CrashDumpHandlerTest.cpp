#include "platform/CrashDumpHandler.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>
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

[[noreturn]] void throwReplyError() { throw std::runtime_error("lost reply"); }

// An exception that reaches a noexcept boundary ends in std::terminate.
void throwFromNoexcept() noexcept { throwReplyError(); }

}  // namespace

TEST(CrashDumpHandlerDeathTest, SegmentationFaultLeavesADumpAndDiesOfTheSignal) {
    TempFolder folder;
    EXPECT_EXIT(
        {
            if (!platform::installCrashDumpHandler(folder.path())) std::exit(2);
            faultOnBadAddress();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    std::string dump = onlyDump(folder.path());
    EXPECT_NE(dump.find("signal: 11 (SIGSEGV)\naddress: 0x10\n"), std::string::npos) << dump.substr(0, 300);
}

TEST(CrashDumpHandlerDeathTest, StackOverflowStillLeavesADump) {
    TempFolder folder;
    EXPECT_EXIT(
        {
            if (!platform::installCrashDumpHandler(folder.path())) std::exit(2);
            std::exit(overflowStack(0));
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    onlyDump(folder.path());
}

TEST(CrashDumpHandlerDeathTest, AbortAndOtherSignalsLeaveADump) {
    for (int signalNumber : {SIGABRT, SIGFPE, SIGBUS, SIGILL}) {
        TempFolder folder;
        EXPECT_EXIT(
            {
                if (!platform::installCrashDumpHandler(folder.path())) std::exit(2);
                if (signalNumber == SIGABRT) std::abort();
                raise(signalNumber);
            },
            ::testing::KilledBySignal(signalNumber), "");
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
