#include "http/HttpReplies.h"

#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"

std::string statusReplyText(const std::string& status) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n\r\n";
}

const char* connectionLine(bool closesAfterReply) {
    return closesAfterReply ? "Connection: close" : "Connection: Keep-Alive";
}

IoBuffer* newReplyBuffer(const std::string& text) {
    auto* buffer = new IoBuffer(static_cast<int>(text.size()));
    buffer->putBytes(text.data(), static_cast<int>(text.size()));
    return buffer;
}

void writeReply(IoSession* session, const std::string& text) { session->write(newReplyBuffer(text)); }
