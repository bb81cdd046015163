#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace testsupport {

// How long a test client waits for what it asked a server under test for. On a crowded machine a server
// may pause for seconds between answers and still be working, so a client waits for the answer it
// needs rather than giving up after a short silence; a server that hangs still fails the test here.
constexpr std::chrono::seconds kReplyWaitLimit{60};
// The same, for waits given in milliseconds.
constexpr int kReplyWaitMs = static_cast<int>(std::chrono::milliseconds(kReplyWaitLimit).count());

// One receive on `fd` that waits until bytes come or `deadline` passes: the bytes are appended to
// `into`. The byte count; 0 at the end of the stream; -1 with errno ETIMEDOUT at the deadline, or with
// the receive's errno (ECONNRESET: the peer reset the connection).
ssize_t receiveBefore(int fd, std::string& into, std::chrono::steady_clock::time_point deadline);

}  // namespace testsupport
