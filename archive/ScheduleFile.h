#pragma once

#include "archive/RecordTask.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>

class TiXmlElement;

// The recording schedule conf/zelkarchive.xml: tasks are the root's first "record" child and every
// element after it; the first of two tasks with the same id counts. A file that cannot be read or has no
// root element yields no tasks. A task whose name could not be part of a file name ("/", "\", ".." or a
// control character) is refused with a log line.
std::map<std::string, std::unique_ptr<RecordTask>> readScheduleFile(const std::string& path);

// The extra recording parameters of an element: the attributes whose names contain "m_", in document
// order, at most RecordTask::kMaxParameters (the rest is dropped).
std::vector<std::pair<std::string, std::string>> extraParametersOf(const TiXmlElement& element);

// What tells one version of a file from the next: the modification time to the nanosecond and the inode
// (an atomic rewrite within the same clock tick still gets a new inode). Zero when the file cannot be
// examined.
struct FileStamp {
    int64_t modifiedNs = 0;
    ino_t inode = 0;

    bool missing() const { return modifiedNs == 0 && inode == 0; }
    bool operator==(const FileStamp& other) const { return modifiedNs == other.modifiedNs && inode == other.inode; }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};
FileStamp fileStamp(const std::string& path);
