/*
 * Provides the archive tests with a local clock they control, a date builder for one fixed week,
 * and writers for the schedule XML. LocalClock installs its manual clock through the override
 * member, so the code under test reads the time set here. Both set and timeOn convert with timegm.
 * That matches local time only because the constructor first fixes TZ to UTC.
 */
#include "tests/archive/ArchiveTestTools.h"

#include "common/AtomicFileWrite.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace archivetest {

LocalClock::LocalClock() {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    set(kYear, kMonth, kMonday, 9, 0, 0);
}

void LocalClock::set(int year, int month, int day, int hour, int minute, int second) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    clock_.setWallMs(int64_t(::timegm(&time)) * 1000);
}

std::tm timeOn(int weekday, int hour, int minute, int second) {
    std::tm time{};
    time.tm_year = kYear - 1900;
    time.tm_mon = kMonth - 1;
    // Sunday (0) is mapped to the end of the week. Weekday 1 gives the 14th, 6 gives the 19th, and
    // 0 gives 13 + 7, the 20th.
    time.tm_mday = kMonday - 1 + (weekday == 0 ? 7 : weekday);
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    ::timegm(&time);  // fills tm_wday
    EXPECT_EQ(time.tm_wday, weekday);
    return time;
}

std::string taskXml(const std::string& id, const std::string& liveId, const std::string& start,
                    const std::string& end, const std::string& days, const std::string& more) {
    return "<record id=\"" + id + "\" liveId=\"" + liveId + "\" startTime=\"" + start + "\" endTime=\"" + end +
           "\" daysOfWeek=\"" + days + "\"" + (more.empty() ? "" : " " + more) + " />\n";
}

void writeSchedule(const std::string& path, const std::string& tasks) {
    ASSERT_TRUE(writeFileAtomically(path, "<?xml version=\"1.0\" ?>\n<records>\n" + tasks + "</records>\n", 0644));
}

}  // namespace archivetest
