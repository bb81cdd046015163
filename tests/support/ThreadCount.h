#pragma once

namespace testsupport {

// The threads of this process now (the entries of /proc/self/task).
int threadCount();

}  // namespace testsupport
