/*
 * Cuts one unit at a time from the front of a client's bytes: an interleaved frame, a run of blank
 * lines, or a header block with its Content-Length body. It returns early to wait for more bytes
 * until the whole unit is present. A header block that is not a status line is parsed into an
 * RTSPPacket carrying the method, the URL and its path pieces, CSeq and Session. A block that
 * fails to parse is consumed and skipped, and the session stays open.
 */
#include "outputs/rtsp/RtspRequestFramer.h"

#include <cstring>

namespace {

constexpr size_t kInterleavedHead = 4;
constexpr size_t kMaxBodyBytes = 64 * 1024;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The value of the first header line named exactly `name` (the request line excluded); false when none.
bool headerValue(const std::string& text, const char* name, std::string* value) {
    // The search starts after the first CRLF and matches the name case-sensitively at the start of
    // a line, directly followed by ':'. Leading blanks of the value are skipped, and the value
    // runs to the next CR or LF.
    const size_t nameLength = std::strlen(name);
    size_t line = text.find("\r\n");
    while (line != std::string::npos) {
        line += 2;
        if (text.compare(line, nameLength, name) == 0 && text.compare(line + nameLength, 1, ":") == 0) {
            size_t start = line + nameLength + 1;
            while (start < text.size() && isBlank(text[start])) ++start;
            const size_t end = text.find_first_of("\r\n", start);
            *value = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            return true;
        }
        line = text.find("\r\n", line);
    }
    return false;
}

// A Content-Length value: -1 when it is not a decimal number within the body cap.
long bodyLength(const std::string& text) {
    std::string value;
    // A missing header means no body. More than nine digits are refused before the loop, so the
    // value cannot overflow a long; 65536 is the largest body accepted.
    if (!headerValue(text, "Content-Length", &value)) return 0;
    while (!value.empty() && isBlank(value.back())) value.pop_back();
    if (value.empty() || value.size() > 9) return -1;
    long length = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return -1;
        length = length * 10 + (c - '0');
    }
    return length <= static_cast<long>(kMaxBodyBytes) ? length : -1;
}

bool startsWithIgnoringCase(const std::string& text, const char* prefix) {
    const size_t length = std::strlen(prefix);
    if (text.size() < length) return false;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        // Only the text is lowered, so the prefix must be given in lower case.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<RTSPPacket> RtspRequestFramer::parse(const std::string& text) {
    const size_t lineEnd = text.find("\r\n");
    const std::string line = text.substr(0, lineEnd);
    const size_t methodEnd = line.find_first_of(" \t");
    // The method ends at the first blank; it must be non-empty and shorter than kMaxFieldLength.
    if (methodEnd == std::string::npos || methodEnd == 0 || methodEnd >= kMaxFieldLength) return nullptr;
    size_t targetStart = methodEnd;
    while (targetStart < line.size() && isBlank(line[targetStart])) ++targetStart;
    // The target runs up to " RTSP/", with blanks trimmed on both sides; a line with no version is
    // refused.
    const size_t version = line.find(" RTSP/", targetStart);
    if (version == std::string::npos || version < targetStart) return nullptr;
    size_t targetEnd = version;
    while (targetEnd > targetStart && isBlank(line[targetEnd - 1])) --targetEnd;

    auto packet = std::make_unique<RTSPPacket>();
    packet->method = line.substr(0, methodEnd);
    packet->url = line.substr(targetStart, targetEnd - targetStart);
    if (packet->url.size() >= kMaxFieldLength + 1) return nullptr;

    // The part after scheme and host: "/live/cam1" of rtsp://host:554/live/cam1.
    std::string rest = packet->url;
    if (startsWithIgnoringCase(rest, "rtsp://")) {
        const size_t pathStart = rest.find('/', 7);
        rest = pathStart == std::string::npos ? std::string() : rest.substr(pathStart);
    }
    const size_t lastSlash = rest.rfind('/');
    packet->control = rest.substr(lastSlash == std::string::npos ? 0 : lastSlash + 1);
    packet->control = packet->control.substr(0, packet->control.find('?'));
    const size_t queryAt = rest.find('?');
    if (queryAt != std::string::npos) {
        packet->query = rest.substr(queryAt + 1);
        rest.erase(queryAt);
    }
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    const size_t nameSlash = rest.rfind('/');
    packet->path = nameSlash == std::string::npos ? std::string() : rest.substr(0, nameSlash);
    packet->streamName = nameSlash == std::string::npos ? rest : rest.substr(nameSlash + 1);

    // CSeq is required. An overlong Session is cut to kMaxFieldLength rather than refused.
    if (!headerValue(text, "CSeq", &packet->cseq) || packet->cseq.size() >= kMaxFieldLength) return nullptr;
    if (headerValue(text, "Session", &packet->session) && packet->session.size() > kMaxFieldLength) {
        packet->session.resize(kMaxFieldLength);
    }
    packet->requestText = text;
    return packet;
}

RtspRequestFramer::Result RtspRequestFramer::frame(const char* data, size_t size) {
    Result result;
    if (size == 0) return result;
    if (data[0] == '$') {
        if (size < kInterleavedHead) return result;
        // The 16-bit length sits in bytes 2 and 3: '$', 0, 0x05, 0x86 means 1414 bytes follow, so
        // 1418 are consumed once all of them have arrived. Until then the result goes back as
        // built, to wait for more.
        const size_t length = (static_cast<uint8_t>(data[2]) << 8) | static_cast<uint8_t>(data[3]);
        if (size < kInterleavedHead + length) return result;
        result.kind = Result::kSkip;
        result.consumed = kInterleavedHead + length;
        return result;
    }
    if (data[0] == '\r' || data[0] == '\n') {  // blank lines between messages
        size_t blank = 0;
        while (blank < size && (data[blank] == '\r' || data[blank] == '\n')) ++blank;
        result.kind = Result::kSkip;
        result.consumed = blank;
        return result;
    }
    // The terminator is sought only within the first kMaxHeaderBytes. If it is absent, a buffer
    // already that long is dropped and a shorter one waits.
    const size_t searched = size < kMaxHeaderBytes ? size : kMaxHeaderBytes;
    const char* end = static_cast<const char*>(memmem(data, searched, "\r\n\r\n", 4));
    if (end == nullptr) {
        if (size >= kMaxHeaderBytes) result.kind = Result::kDrop;
        return result;
    }
    const size_t headerLength = static_cast<size_t>(end - data) + 4;
    const std::string text(data, headerLength);
    const long body = bodyLength(text);
    if (body < 0) {
        result.kind = Result::kDrop;
        return result;
    }
    // A body not yet fully received keeps the whole request waiting.
    if (size < headerLength + static_cast<size_t>(body)) return result;
    result.consumed = headerLength + static_cast<size_t>(body);
    // A status line is a client's answer to the server's keep-alive request.
    result.packet = text.compare(0, 5, "RTSP/") == 0 ? nullptr : parse(text);
    result.kind = result.packet ? Result::kPacket : Result::kSkip;
    return result;
}
