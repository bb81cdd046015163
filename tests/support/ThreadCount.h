#pragma once

#include <string>

namespace testsupport {

// The threads of this process now (the entries of /proc/self/task).
int threadCount();
// The threads of another process (a server the test started); 0 when it is not there.
int threadCountOf(int pid);
// Those of its threads whose name is `name` ("disk-writers").
int threadCountOf(int pid, const std::string& name);
// The names of another process's threads (/proc/PID/task/*/comm), sorted, each once with its count
// ("stream-tasks x4, ..."), to show which threads a process has.
std::string threadNamesOf(int pid);
// The name of the calling thread ("disk-calls", "paced-tasks", ...), to tell which pool runs a step.
std::string currentThreadName();

}  // namespace testsupport
