#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

// What the end-to-end tests read of a recording: the file its start line in zelkhub's log names, and how
// long ffprobe finds it.

// The file the first recording of `channel` ("app/name") writes, as the line "recording of <channel>
// starts: <file>" names it; "" before that line.
std::string recordingFileInLog(const std::string& log, const std::string& channel);
// The same of its latest recording.
std::string latestRecordingFileInLog(const std::string& log, const std::string& channel);

// Whether the record index, asked on the admin port (ListRecordFileIndexs), lists a record of `file`.
bool recordListedOnAdminPort(int adminPort, const std::string& file);

// The records of the record index kept in `indexFolder` (zelkhub's "recordIndex"), in the index's order:
// each record's attributes by name, with "order" (their names in the order written) and "file" (the
// record's text, the recorded file).
std::vector<std::map<std::string, std::string>> indexRecords(const std::string& indexFolder);

// The duration of a media file as ffprobe sees it, in seconds; 0 when it sees none.
double probedSeconds(const std::string& file);

}  // namespace testsupport
