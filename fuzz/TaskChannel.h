// The media-frame channel between a fuzz target and the transfer task it feeds: a socket pair whose
// buffers hold what one input makes the task send, so that the task never waits on the target.
#pragma once

#include <cstdlib>

#include <sys/socket.h>

namespace fuzzsupport {

// Opens the pair: the target keeps pair[0], the task is given pair[1].
inline void openTaskChannel(int (&pair)[2], int bufferBytes) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    for (const int fd : pair) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
    }
}

}  // namespace fuzzsupport
