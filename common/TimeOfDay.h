#pragma once

#include <ctime>
#include <string>

// Times of day as the recording manager's schedule writes them ("hh:mm:ss").

// Seconds of the day of a "hh:mm:ss" text; -1 when it is not three numbers separated by ":".
int secondsOfDayText(const std::string& text);
int secondsOfDay(const std::tm& time);
