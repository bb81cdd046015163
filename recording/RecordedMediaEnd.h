#pragma once

#include <string>

// When a recording's media ends, for the line of its recovery at the next start: the time of its last
// frame as the file holds it (the last whole FLV tag, the MP4's last sample), counted from the start of
// its record (`createDate`, "YYYY-MM-DD HH:MM:SS" local time), whose recording begins with the file's
// first frame. The record itself keeps the end date its finish gives it. Reads the file: on the disk
// threads of its file system. "" when the file holds no frame it can read.
std::string recordedMediaEnd(const std::string& path, bool mp4, const std::string& createDate);
