#pragma once

#include "common/TimeOfDay.h"

#include <ctime>
#include <string>
#include <utility>
#include <vector>

// One entry of the recording schedule (conf/zelkarchive.xml): a live channel's daily window on some
// weekdays, with the extra recording parameters handed to the server when the recording starts.
struct RecordTask {
    static constexpr size_t kMaxParameters = 20;

    std::string id;
    std::string liveId;
    std::string startTime;   // "hh:mm:ss", converted when needed
    std::string endTime;     // exclusive
    std::string name;        // part of the recording's file name; may be empty
    std::string daysOfWeek;  // a weekday counts when its digit occurs: 1 Monday .. 6 Saturday, 0 or 7 Sunday
    std::vector<std::pair<std::string, std::string>> parameters;  // names containing "m_", in file order
    std::string recordDate;  // "%04d%02d%02d" of the local day it was last chosen to start; "" until then

    bool ended = false;      // its recording is to be stopped
    bool deleted = false;    // it has left the schedule and goes once its recording is stopped
    bool recording = false;  // a recording of it runs on the server

    // Whether `time` (local) lies in the window on a listed weekday.
    bool isDue(const std::tm& time) const;
    // The schedule fields (not the flags, not recordDate) of `fresh`.
    void copyScheduleFrom(const RecordTask& fresh);
};

// Whether the weekday (0 Sunday .. 6 Saturday) is listed in a daysOfWeek text.
bool listsWeekday(const std::string& daysOfWeek, int weekday);
// "%04d%02d%02d" of a local time.
std::string recordDateText(const std::tm& time);
