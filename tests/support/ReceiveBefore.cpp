/*
 * Polls one socket for readability until a steady-clock deadline, then receives without blocking,
 * retrying interrupted or empty wake-ups until bytes, the stream's end or an error come.
 */
#include "tests/support/ReceiveBefore.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace testsupport {

ssize_t receiveBefore(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Recomputed on each pass so that a retry never extends the wait past the deadline; a
        // deadline already past gives a zero timeout, a single check.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -1;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        char piece[65536];
        const ssize_t count = ::recv(fd, piece, sizeof(piece), MSG_DONTWAIT);
        // A wake-up that found no bytes, or a signal, goes back to poll rather than returning 0,
        // which would read as the end of the stream.
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (count > 0) into.append(piece, static_cast<size_t>(count));
        return count;
    }
}

}  // namespace testsupport
