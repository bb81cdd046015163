#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace testsupport {

// A field of /proc/<pid>/status that is counted in kB ("VmRSS", "VmHWM"), in bytes; -1 when not found.
int64_t processStatusBytes(int pid, const std::string& field);
// How many descriptors the process has open (the entries of /proc/<pid>/fd); -1 when it cannot be seen.
int openDescriptors(int pid);
// The CPU the process has used, in seconds (utime + stime of /proc/<pid>/stat); -1 when it cannot be seen.
double cpuSecondsOf(int pid);
// The CPU seconds a second the process uses over the next `period` (the caller sleeps meanwhile).
double cpuPerSecondOver(int pid, std::chrono::milliseconds period);

}  // namespace testsupport
