// The window of a scheduled recording that a StopRecord cuts short, read from the recording manager's
// list of started tasks.
#include "admin/ScheduledRecordingWindow.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

namespace {

// Only the hour, minute and second are set; every other field of the std::tm is zero-initialized.
std::tm timeOfDay(int hour, int minute, int second) {
    std::tm time{};
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}

TEST(ScheduledRecordingWindow, AStopWithinAStartedTasksWindowGetsItsEndAndTheManagersOwnStopAtTheEndDoesNot) {
    testsupport::TempFolder folder;
    const std::string tasks = folder.file("zelkarchiveTask.xml");
    // The two tasks are on different channels, 4 and 3, so a stop on channel 4 at 16:40 falls
    // inside channel 3's window but must not match it.
    testsupport::writeWholeFile(tasks, R"(<items><item liveId="4" id="a" startTime="08:00:00" endTime="09:00:00" />)"
                                       R"(<item liveId="3" id="b" startTime="16:36:00" endTime="16:52:00" /></items>)");
    const struct {
        const char* what;
        int liveId;
        std::tm now;
        // std::nullopt means the stop gets no scheduled end.
        std::optional<std::string> end;
    } cases[] = {
        {"within the window", 3, timeOfDay(16, 40, 0), "16:52:00"},
        {"at its start", 3, timeOfDay(16, 36, 0), "16:52:00"},
        {"at its end: the manager's own stop", 3, timeOfDay(16, 52, 0), std::nullopt},
        {"before it", 3, timeOfDay(16, 0, 0), std::nullopt},
        {"another channel's window", 4, timeOfDay(16, 40, 0), std::nullopt},
        {"a channel the manager did not start", 5, timeOfDay(16, 40, 0), std::nullopt},
    };
    // The window includes its start and excludes its end. At 16:36:00 the stop gets 16:52:00; at
    // exactly 16:52:00 it gets nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(scheduledWindowEndAfter(tasks, c.liveId, c.now), c.end);
    }
    // A task list that does not exist yields no end rather than an error.
    EXPECT_EQ(scheduledWindowEndAfter(folder.file("missing.xml"), 3, timeOfDay(16, 40, 0)), std::nullopt)
        << "no list: nothing was started by the schedule";
}

}  // namespace
