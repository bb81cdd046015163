#include "relay/CpuUsageMeter.h"

#include "platform/Clock.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace {

TEST(ProcParsing, ProcessTicksAreUtimePlusStime) {
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime ...
    EXPECT_EQ(parseProcessCpuTicks("42 (zelkrelay) S 1 42 42 0 -1 4194560 100 0 0 0 250 40 0 0 20 0 9"), 290u);
    // A command name with blanks and parentheses.
    EXPECT_EQ(parseProcessCpuTicks("42 (a) b (c)) R 1 42 42 0 -1 0 0 0 0 0 7 3 0 0"), 10u);
    EXPECT_FALSE(parseProcessCpuTicks("42 zelkrelay S 1"));
    EXPECT_FALSE(parseProcessCpuTicks("42 (x) S 1 2 3"));
    EXPECT_FALSE(parseProcessCpuTicks(""));
}

TEST(ProcParsing, SystemTicksLeaveOutTheGuestColumns) {
    // user nice system idle iowait irq softirq steal guest guest_nice
    EXPECT_EQ(parseSystemCpuTicks("cpu  100 2 30 1000 5 1 1 1 50 7\ncpu0 1 1 1 1\n"), 1140u);
    // An older kernel with only four columns.
    EXPECT_EQ(parseSystemCpuTicks("cpu 1 2 3 4\n"), 10u);
    EXPECT_FALSE(parseSystemCpuTicks("cpu0 1 2 3 4\nintr 5\n"));
    EXPECT_FALSE(parseSystemCpuTicks("cpu 1 2\n"));
    EXPECT_FALSE(parseSystemCpuTicks(""));
}

// /proc texts the test moves forward by hand.
struct FakeProc {
    uint64_t system = 1000;
    uint64_t process = 100;
    bool readable = true;

    CpuUsageMeter::FileReader reader() {
        return [this](const char* path) -> std::optional<std::string> {
            if (!readable) return std::nullopt;
            if (std::string(path) == "/proc/stat") return "cpu " + std::to_string(system) + " 0 0 0\n";
            return "1 (x) R 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(process) + " 0 0 0";
        };
    }
};

TEST(CpuUsageMeter, FirstAnswerZeroThenTheShareSinceTheLastSample) {
    platform::ManualClock clock;
    platform::ScopedClockOverride override(clock);
    FakeProc proc;
    CpuUsageMeter meter(proc.reader());
    EXPECT_EQ(meter.getUsage(), 0);

    proc.system += 400;
    proc.process += 100;
    clock.advanceMs(100);
    EXPECT_EQ(meter.getUsage(), 0) << "within 250 ms the last answer is given again";
    clock.advanceMs(200);
    EXPECT_EQ(meter.getUsage(), 25);

    clock.advanceMs(300);
    EXPECT_EQ(meter.getUsage(), 25) << "no system time passed: the last answer";

    proc.system += 300;
    proc.process += 100;
    proc.readable = false;
    testsupport::LogCapture log;
    clock.advanceMs(300);
    EXPECT_EQ(meter.getUsage(), 25) << "a failed read answers the last usage";
    EXPECT_TRUE(log.contains("ERROR CpuUsage: cannot read the processor times"));

    proc.readable = true;
    clock.advanceMs(300);
    EXPECT_EQ(meter.getUsage(), 33);
}

TEST(CpuUsageMeter, TwoRealSamples300MsApart) {
    CpuUsageMeter meter;
    EXPECT_EQ(meter.getUsage(), 0);
    // Some work of this process between the two samples.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    volatile double sink = 0;
    while (std::chrono::steady_clock::now() < end) sink = sink + std::sqrt(static_cast<double>(sink) + 2.0);
    const int64_t usage = meter.getUsage();
    EXPECT_GE(usage, 0);
    EXPECT_LE(usage, 100);
}

}  // namespace
