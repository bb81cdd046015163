#include "archive/RecordTask.h"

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

bool listsWeekday(const std::string& daysOfWeek, int weekday) {
    if (weekday == 0) return daysOfWeek.find_first_of("07") != std::string::npos;
    return daysOfWeek.find(static_cast<char>('0' + weekday)) != std::string::npos;
}

std::string recordDateText(const std::tm& time) {
    char text[16];
    return std::string(text, std::strftime(text, sizeof(text), "%Y%m%d", &time));
}

bool RecordTask::isDue(const std::tm& time) const {
    const int start = secondsOfDayText(startTime);
    const int end = secondsOfDayText(endTime);
    const int now = secondsOfDay(time);
    return start >= 0 && end >= 0 && start <= now && now < end && listsWeekday(daysOfWeek, time.tm_wday);
}

void RecordTask::copyScheduleFrom(const RecordTask& fresh) {
    liveId = fresh.liveId;
    name = fresh.name;
    startTime = fresh.startTime;
    endTime = fresh.endTime;
    daysOfWeek = fresh.daysOfWeek;
    parameters = fresh.parameters;
}
