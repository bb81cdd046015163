#pragma once

#include "archive/RecordTask.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

class TiXmlElement;

// The recording schedule conf/zelkarchive.xml: tasks are the root's first "record" child and every
// element after it; the first of two tasks with the same id counts. A missing file, or one without root
// element, yields no tasks; of a file that does not parse, the tasks before the error count. A task whose
// name could not be part of a file name ("/", "\", ".." or a control character) is refused with a log
// line. Nullopt when the file cannot be opened or read now (`why` then says why): that is no schedule
// without tasks.
std::optional<std::map<std::string, std::unique_ptr<RecordTask>>> readScheduleFile(const std::string& path,
                                                                                  std::string& why);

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
