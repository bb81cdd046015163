/*
 * Manages ownership of the command port's socket descriptor and reads and writes length-prefixed
 * strings over it through ServerUtil and the CommandFrame helpers. A failed read always closes the
 * socket.
 */
#include "relay/CommandSocket.h"

#include "common/CommandFrame.h"
#include "common/CommandFrameSocket.h"
#include "common/ServerUtil.h"

#include <unistd.h>

UniqueSocket& UniqueSocket::operator=(UniqueSocket&& other) noexcept {
    // Without the self-check, a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void UniqueSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool recvFramedString(UniqueSocket& socket, uint32_t maxBytes, std::string& out) {
    out.clear();
    std::string header;
    // Reads exactly the header's bytes; anything less (peer closed, time-out, error) ends here.
    if (!ServerUtil::receiveExactly(socket.fd(), kCommandFrameHeaderBytes, appendReceivedToText, &header)) {
        socket.close();
        return false;
    }
    const uint32_t length = decodeCommandFrameLength(reinterpret_cast<const unsigned char*>(header.data()));
    // Checked before any payload is read, so an oversized count never has its bytes received.
    if (length > maxBytes) {
        socket.close();
        return false;
    }
    // The text grows as the bytes arrive, so a count alone reserves nothing.
    if (!ServerUtil::receiveExactly(socket.fd(), static_cast<int>(length), appendReceivedToText, &out)) {
        out.clear();
        socket.close();
        return false;
    }
    return true;
}

bool sendFramedString(const UniqueSocket& socket, const std::string& text) {
    std::string frame;
    // The header and text are built into one buffer and written with a single sendFully.
    appendCommandFrame(frame, text);
    return ServerUtil::sendFully(socket.fd(), frame.data(), static_cast<int>(frame.size()));
}
