#pragma once

#include <string>

// The hour timeline of time-shift channels in tests: a time zone that keeps the end of an hour away
// from a test, and where in the hour the server is.

// A POSIX time zone whose local minute is now about 30 (seconds east of UTC as "<ZLK>-h:mm"), for the
// server and the test alike (TZ), so that no hour ends while a test runs.
std::string zoneAtHalfPast();

// Milliseconds into the local hour (minute and second), as the server's hour timeline counts.
int positionInHour();
