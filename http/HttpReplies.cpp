/*
 * Composes the server's fixed reply texts as whole strings and turns a text into one IoBuffer for
 * a session. The 503 disk reply is built on diskRetryAfterField, and headerSayingClose reuses
 * connectionLine to add the close field.
 */
#include "http/HttpReplies.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/DiskWriterPool.h"
#include "http/HttpHeaderLines.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"

std::string diskRetryAfterField() {
    // Rounds the give-up time up to whole seconds, with at least 1: 2500 ms gives (2500 + 999) /
    // 1000 = 3, and 0 ms still gives 1.
    const int64_t seconds = std::max<int64_t>(1, (DiskWriterPool::calls().giveUpMs() + 999) / 1000);
    return "Retry-After: " + std::to_string(seconds) + "\r\n";
}

std::string diskNotAnsweringReplyText(bool closes, bool headOnly) {
    const std::string text = "The disk of this file does not answer now.\n";
    return "HTTP/1.1 503 Service Unavailable\r\n" + diskRetryAfterField() + (closes ? "Connection: close\r\n" : "") +
           "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
           (headOnly ? "" : text);
}

std::string statusReplyText(const std::string& status) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n\r\n";
}

std::string statusReplyText(const std::string& status, const std::string& text) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain;charset=UTF-8\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\n\r\n" + text;
}

const char* connectionLine(bool closesAfterReply) {
    return closesAfterReply ? "Connection: close" : "Connection: Keep-Alive";
}

std::string headerSayingClose(std::string_view header) {
    const std::vector<std::string_view> lines = headerLines(header);
    // Index 0 is the status line, so only the fields after it are checked for a Connection field.
    for (size_t i = 1; i < lines.size(); ++i) {
        if (isFieldNamed(lines[i], "Connection")) return std::string(header);
    }
    // Removing the last two bytes keeps the last field's own line end, so the new line follows it
    // and a fresh blank line closes the header.
    std::string said(header.substr(0, header.size() - 2));  // up to the blank line
    said += connectionLine(true);
    said += "\r\n\r\n";
    return said;
}

IoBuffer* newReplyBuffer(const std::string& text) {
    auto* buffer = new IoBuffer(static_cast<int>(text.size()));
    buffer->putBytes(text.data(), static_cast<int>(text.size()));
    return buffer;
}

void writeReply(IoSession* session, const std::string& text) { session->write(newReplyBuffer(text)); }
