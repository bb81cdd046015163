// The blocking socket loops of the server's own TCP clients. The socket's receive and send time-outs,
// set by the caller, end a stalled peer: a timed-out call returns -1 like any other failure.
#include "common/ServerUtil.h"

#include <sys/socket.h>

#include <cerrno>

bool ServerUtil::receiveExactly(int socket, int length, ReceivedPiece append, void* target) {
    char scratch[1024];
    int received = 0;
    while (received < length) {
        int wanted = length - received < static_cast<int>(sizeof(scratch)) ? length - received : static_cast<int>(sizeof(scratch));
        ssize_t got = recv(socket, scratch, static_cast<size_t>(wanted), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        append(target, scratch, static_cast<int>(got));
        received += static_cast<int>(got);
    }
    return true;
}

bool ServerUtil::sendFully(int socket, const char* data, int length) {
    if (data == nullptr || length <= 0) return false;
    int sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL: a peer that has gone away gives an error here, not SIGPIPE.
        ssize_t done = send(socket, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        sent += static_cast<int>(done);
    }
    return true;
}
