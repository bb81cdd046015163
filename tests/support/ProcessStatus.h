#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// A field of /proc/<pid>/status that is counted in kB ("VmRSS", "VmHWM"), in bytes; -1 when not found.
int64_t processStatusBytes(int pid, const std::string& field);
// How many descriptors the process has open (the entries of /proc/<pid>/fd); -1 when it cannot be seen.
int openDescriptors(int pid);

}  // namespace testsupport
