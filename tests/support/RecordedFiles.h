#pragma once

#include <string>

namespace testsupport {

// What the end-to-end tests read of a recording: the file its start line in zelkhub's log names, and how
// long ffprobe finds it.

// The FLV file the first recording of `channel` ("app/name") writes, as the line "recording of <channel>
// starts: <file>" names it; "" before that line.
std::string recordingFileInLog(const std::string& log, const std::string& channel);
// The same of its latest recording.
std::string latestRecordingFileInLog(const std::string& log, const std::string& channel);

// The duration of a media file as ffprobe sees it, in seconds; 0 when it sees none.
double probedSeconds(const std::string& file);

}  // namespace testsupport
