/*
 * Measures and takes apart the header text of one HTTP request. HttpLengthAnaly::analyze decides
 * from the first bytes whether a text is a request and how many bytes it spans: the header plus
 * the first Content-Length it announces. HttpParser runs that analysis first and reads nothing
 * unless it reports a complete header. It then fills its case-insensitive field map from the lines
 * after the first, and reads the first line into method, path and query text, which
 * HttpParamParser splits into names and values.
 */
#include "http/HttpParser.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// A field value without the optional whitespace (blanks and tabs) that HTTP allows on both sides of it:
// "Name:value", "Name: value" and "Name:  value \t" carry the same value.
std::string_view trimmedValue(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The leading decimal digits of a text (none gives 0), held at the largest 32-bit value.
uint32_t leadingNumber(std::string_view text) {
    // The value is kept in 64 bits so that value * 10 plus a digit cannot overflow before the
    // clamp, since it is at most UINT32_MAX * 10 + 9; "12abc" gives 12, "99999999999" gives
    // UINT32_MAX.
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), UINT32_MAX);
    }
    return static_cast<uint32_t>(value);
}

// The value of the first "Content-Length" line of a header, 0 when there is none.
uint32_t announcedLength(std::string_view header) {
    constexpr std::string_view name = "Content-Length";
    // The search starts at the end of the first line, so the request line is never taken for a
    // field; each later line lies between two line ends, and the closing blank line matches
    // nothing.
    size_t lineStart = header.find(kLineEnd);
    while (lineStart != std::string_view::npos) {
        lineStart += kLineEnd.size();
        const size_t lineEnd = header.find(kLineEnd, lineStart);
        if (lineEnd == std::string_view::npos) break;
        std::string_view line = header.substr(lineStart, lineEnd - lineStart);
        // The name compares in any case and must be followed at once by a colon, so
        // "Content-Lengthx: 5" and "Content-Length : 5" are passed over.
        if (equalsIgnoringCase(line.substr(0, name.size()), name) && startsWith(line.substr(name.size()), ":")) {
            return leadingNumber(trimmedValue(line.substr(name.size() + 1)));
        }
        lineStart = lineEnd;
    }
    return 0;
}

bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '%' || c == '+';
}

}  // namespace

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

HttpParamParser::HttpParamParser(const char* data, int length) {
    if (data != nullptr && length > 0) parse(data, length);
}

void HttpParamParser::parse(const char* data, int length) {
    m_values.clear();
    if (data == nullptr || length <= 0) return;
    std::string text(data, static_cast<size_t>(length));
    // Removing a leading '&' and making sure of a final '&' means every value ends at an '&', so
    // the valueEnd search below always succeeds: "a=1&b=2" becomes "a=1&b=2&".
    if (!text.empty() && text.front() == '&') text.erase(0, 1);
    if (text.empty() || text.back() != '&') text += '&';
    size_t at = 0;
    while (at < text.size()) {
        if (!isNameStart(text[at])) {
            ++at;
            continue;
        }
        const size_t equals = text.find('=', at);
        const size_t nameEnd = text.find('&', at);
        if (equals == std::string::npos) break;
        if (nameEnd < equals) {
            // A name without a value ("flag&start=30"): it is skipped, the next one is still found.
            at = nameEnd + 1;
            continue;
        }
        const size_t valueEnd = text.find('&', equals + 1);
        // emplace leaves an existing name untouched, so a repeated name keeps its first value; a
        // value runs to the next '&', so "a=b=c" gives a the value "b=c".
        m_values.emplace(text.substr(at, equals - at), text.substr(equals + 1, valueEnd - equals - 1));
        at = valueEnd + 1;
    }
}

std::string HttpParamParser::get(const std::string& name) const {
    auto found = m_values.find(name);
    return found == m_values.end() ? std::string() : found->second;
}

int64_t HttpLengthAnaly::analyze(const char* text, int length, int* headerLength, uint32_t* contentLength) {
    *headerLength = 0;
    *contentLength = 0;
    if (text == nullptr || length < 4) return -1;
    const std::string_view whole(text, static_cast<size_t>(length));
    bool lookForBody = false;
    if (startsWith(whole, "GET ") || startsWith(whole, "HEAD ")) {
        lookForBody = false;
    } else if (startsWith(whole, "POST ") || startsWith(whole, "HTTP/")) {
        lookForBody = true;
    } else {
        return -1;
    }
    const size_t end = whole.find(kHeaderEnd);
    if (end == std::string_view::npos) return 0;
    *headerLength = static_cast<int>(end + kHeaderEnd.size());
    // Only the header bytes are searched, so text in the body is never read as a length; a 40-byte
    // header announcing 10 returns 50.
    if (lookForBody) *contentLength = announcedLength(whole.substr(0, static_cast<size_t>(*headerLength)));
    return static_cast<int64_t>(*headerLength) + *contentLength;
}

HttpParser::HttpParser(const char* text, int length) {
    int headerLength = 0;
    // A non-request or an incomplete header leaves every member at its default, so each getter
    // reads "" or 0.
    if (HttpLengthAnaly::analyze(text, length, &headerLength, &m_contentLength) <= 0) return;
    const std::string_view header(text, static_cast<size_t>(headerLength));
    readHeaderLines(text, headerLength);
    // The header always ends in "\r\n\r\n", so a first line end is always found; the request line
    // is cut at kMaxRequestLine bytes.
    readRequestLine(std::string(header.substr(0, std::min<size_t>(header.find(kLineEnd), kMaxRequestLine))));
}

void HttpParser::readHeaderLines(const char* text, int headerLength) {
    const std::string_view header(text, static_cast<size_t>(headerLength));
    size_t lineStart = header.find(kLineEnd) + kLineEnd.size();
    for (;;) {
        const size_t lineEnd = header.find(kLineEnd, lineStart);
        if (lineEnd == std::string_view::npos || lineEnd == lineStart) return;
        const std::string_view line = header.substr(lineStart, lineEnd - lineStart);
        const size_t separator = line.find(':');
        // A line without a colon ends the scan: that line and every later one are not read.
        if (separator == std::string_view::npos) return;
        // The name keeps any blanks around it, and a later line with the same name (in any case)
        // is not stored, because emplace keeps the first one.
        m_headers.emplace(std::string(line.substr(0, separator)), std::string(trimmedValue(line.substr(separator + 1))));
        lineStart = lineEnd + kLineEnd.size();
    }
}

void HttpParser::readRequestLine(std::string line) {
    if (line.size() < 10) return;
    size_t pathStart = 0;
    int method = 0;
    if (startsWith(line, "GET ")) {
        method = 1;
        pathStart = 4;
    } else if (startsWith(line, "POST ")) {
        method = 2;
        pathStart = 5;
    } else if (startsWith(line, "HEAD ")) {
        method = kHead;
        pathStart = 5;
    } else if (startsWith(line, "HTTP/")) {
        method = 3;
        pathStart = 5;
    } else {
        return;
    }
    // The target ends at the first " HTTP" after the method; without one the line is rejected and
    // m_method stays 0. "GET /live/a.flv?start=30 HTTP/1.1" gives the path "/live/a.flv" and the
    // parameter text "start=30".
    const size_t version = line.find(" HTTP", pathStart);
    if (version == std::string::npos) return;
    line.resize(version);
    m_method = method;
    const std::string target = line.substr(pathStart);
    const size_t question = target.find('?');
    m_path = target.substr(0, question);
    if (question != std::string::npos) {
        const std::string query = target.substr(question + 1);
        m_parameters.parse(query.data(), static_cast<int>(query.size()));
    }
}

std::string HttpParser::getHeader(const std::string& name) const {
    auto found = m_headers.find(name);
    return found == m_headers.end() ? std::string() : found->second;
}
