/*
 * Collects response bytes until the empty line that ends the head, then splits the head into lines
 * and reads the status code, Content-Length and a chunked Transfer-Encoding from them. parse
 * relies on take having found the head's end, since it cuts the header and bodyStart at m_headEnd.
 */
#include "common/HttpResponseHead.h"

#include "common/ServerUtil.h"

#include <cstdlib>
#include <vector>

bool HttpResponseHead::take(const char* bytes, size_t count) {
    // Search from just before the new bytes, in case the empty line straddles two receives.
    const size_t searchFrom = m_received.size() < 3 ? 0 : m_received.size() - 3;
    m_received.append(bytes, count);
    m_headEnd = m_received.find("\r\n\r\n", searchFrom);
    return m_headEnd != std::string::npos;
}

bool HttpResponseHead::parse() {
    const std::string header = m_received.substr(0, m_headEnd + 2);
    bodyStart = m_received.substr(m_headEnd + 4);

    std::vector<std::string> lines;
    ServerUtil::tokenize(header, "\r\n", &lines);
    std::vector<std::string> statusParts;
    if (!lines.empty()) ServerUtil::tokenize(lines[0], " ", &statusParts);
    // "HTTP/1.1 200 OK" splits into three parts; "HTTP/1.1 204" has only two and is reported as
    // 400.
    if (statusParts.size() < 3) {
        status = 400;
        return false;
    }
    status = std::atoi(statusParts[1].c_str());
    static const std::string kContentLength = "Content-Length:";
    for (size_t i = 1; i < lines.size(); ++i) {
        // The name is matched case-sensitively anywhere in a line, and only the first matching
        // line is used.
        const size_t at = lines[i].find(kContentLength);
        if (at != std::string::npos) {
            contentLength = std::atol(lines[i].c_str() + at + kContentLength.size());
            break;
        }
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].find("Transfer-Encoding:") != std::string::npos && lines[i].find("chunked") != std::string::npos) {
            chunked = true;
        }
    }
    return true;
}
