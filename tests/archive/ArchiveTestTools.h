#pragma once

#include "platform/Clock.h"

#include <ctime>
#include <string>

namespace archivetest {

// The test's local time is UTC (TZ fixed in the test's own environment) and moves only when told:
// the schedule's passes read it through the clock override.
class LocalClock {
public:
    LocalClock();
    // Sets the wall clock to that local date and time.
    void set(int year, int month, int day, int hour, int minute, int second);
    void advanceSeconds(int seconds) { clock_.advanceMs(int64_t(seconds) * 1000); }

private:
    platform::ManualClock clock_;
    platform::ScopedClockOverride override_{clock_};
};

// Monday 14 December 2026, the weekday the tests' schedules use ("1").
constexpr int kYear = 2026;
constexpr int kMonth = 12;
constexpr int kMonday = 14;

// A local time on that week: `weekday` 0 Sunday (the 20th) to 6 Saturday.
std::tm timeOn(int weekday, int hour, int minute, int second);

// One task element of the schedule file.
std::string taskXml(const std::string& id, const std::string& liveId, const std::string& start,
                    const std::string& end, const std::string& days, const std::string& more = "");
// A schedule file with those task elements, written atomically (a new inode, as the server's upload makes).
void writeSchedule(const std::string& path, const std::string& tasks);

}  // namespace archivetest
