#include "common/TimeOfDay.h"

#include <cstdio>

int secondsOfDayText(const std::string& text) {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    char rest = 0;
    // Three numbers and nothing after them: a shorter text says no time at all, so it is never due.
    if (std::sscanf(text.c_str(), "%d:%d:%d%c", &hours, &minutes, &seconds, &rest) != 3) return -1;
    if (hours < 0 || minutes < 0 || seconds < 0 || hours > 24 || minutes > 59 || seconds > 59) return -1;
    return hours * 3600 + minutes * 60 + seconds;
}

int secondsOfDay(const std::tm& time) { return time.tm_hour * 3600 + time.tm_min * 60 + time.tm_sec; }
