#pragma once

namespace testsupport {

// The threads of this process now (the entries of /proc/self/task).
int threadCount();
// The threads of another process (a server the test started); 0 when it is not there.
int threadCountOf(int pid);

}  // namespace testsupport
