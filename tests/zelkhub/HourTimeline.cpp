/*
 * Builds a POSIX zone string that puts local time near half past the hour, and reports the current
 * offset into the local hour.
 */
#include "tests/zelkhub/HourTimeline.h"

#include <cstdio>
#include <ctime>

std::string zoneAtHalfPast() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // Minutes east of UTC: UTC minute 10 gives (30-10+60)%60 = 20, so local minute 30; minute 45
    // gives 45 (local 90, next hour's 30).
    const int east = (30 - utc.tm_min + 60) % 60;
    char text[32];
    std::snprintf(text, sizeof(text), "<ZLK>-0:%02d", east);
    return text;
}

int positionInHour() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Whole seconds only, so 0 to 3599000.
    return local.tm_min * 60000 + local.tm_sec * 1000;
}
