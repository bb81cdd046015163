#pragma once

#include <ctime>
#include <optional>
#include <string>

// The window of a scheduled recording that the recording manager has started on a channel and not yet
// stopped: conf/zelkarchiveTask.xml names it (an "item" with the channel's "liveId" and the window's
// "startTime" and "endTime"). A StopRecord within that window ends the recording early, which the
// manager's own stop at the window's end does not.

// The window's end ("hh:mm:ss") when `now` lies in the window of a started task of the channel
// `liveId` in `taskFile`; none otherwise, also when the file cannot be read. Reads the file: not on an
// event loop.
std::optional<std::string> scheduledWindowEndAfter(const std::string& taskFile, int liveId, const std::tm& now);
