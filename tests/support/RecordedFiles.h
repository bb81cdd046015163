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
// The files of all its recordings, in the order their start lines came.
std::vector<std::string> everyRecordingFileInLog(const std::string& log, const std::string& channel);

// Seconds since the epoch of a local date as the record index and the log write it ("2026-12-16
// 16:31:14", what follows the seconds left alone); 0 when it is none.
long long localDateSeconds(const std::string& date);
// The same of the local time that names a recording's file ("…]_20261216163114.flv"); 0 when it has none.
long long recordingNameSeconds(const std::string& file);

// Whether the record index, asked on the admin port (ListRecordFileIndexs), lists a record of `file`.
bool recordListedOnAdminPort(int adminPort, const std::string& file);

// The records of the record index kept in `indexFolder` (zelkhub's "recordIndex"), in the index's order:
// each record's attributes by name, with "order" (their names in the order written) and "file" (the
// record's text, the recorded file).
std::vector<std::map<std::string, std::string>> indexRecords(const std::string& indexFolder);
// The record of `file` among them; none ({}) while the index does not list it.
std::map<std::string, std::string> indexRecordOf(const std::string& indexFolder, const std::string& file);

// The duration of a media file as ffprobe sees it, in seconds; 0 when it sees none.
double probedSeconds(const std::string& file);

}  // namespace testsupport
