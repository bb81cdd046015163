// Text helpers of ServerUtil.
#include "common/ServerUtil.h"

#include "platform/Clock.h"

#include <strings.h>

#include <cstring>
#include <utility>

namespace {

// White space as the C library's isspace defines it for 7-bit characters; bytes from 0x80 up never are.
bool isWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Any non-hex character, the terminator included, gives -1, which is what lets urlDecode stop at
// the end of the text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Leading characters found anywhere in `delimiter` are skipped as a set, but pieces are then cut
// at the whole delimiter text: ",,a,,b" with "," gives "a", "", "b". Pieces are appended to `out`
// without clearing it, and the result is always 0.
int ServerUtil::tokenize(const std::string& text, const std::string& delimiter, std::vector<std::string>* out) {
    size_t start = text.find_first_not_of(delimiter);
    if (start == std::string::npos) return 0;  // empty, or nothing but delimiter characters
    // An empty delimiter never splits, so the whole text is one piece.
    if (delimiter.empty()) {
        out->push_back(text.substr(start));
        return 0;
    }
    while (true) {
        size_t found = text.find(delimiter, start);
        if (found == std::string::npos) {
            out->push_back(text.substr(start));
            return 0;
        }
        out->push_back(text.substr(start, found - start));
        start = found + delimiter.size();
        // Text that ends exactly on a delimiter gets one empty last piece: "a," gives "a" and "".
        if (start == text.size()) {
            out->emplace_back();
            return 0;
        }
    }
}

// Unlike tokenize, this clears `out` first and keeps leading empty pieces: "a,,b" gives "a", "",
// "b", ",a" gives "" and "a", and empty text gives one empty piece.
void ServerUtil::split(const std::string& text, const std::string& delimiter, std::vector<std::string>* out) {
    out->clear();
    if (delimiter.empty()) {
        out->push_back(text);
        return;
    }
    size_t start = 0;
    for (size_t found = text.find(delimiter); found != std::string::npos; found = text.find(delimiter, start)) {
        out->push_back(text.substr(start, found - start));
        start = found + delimiter.size();
    }
    out->push_back(text.substr(start));
}

std::string& ServerUtil::trim(std::string& text) { return trimRight(trimLeft(text)); }

bool ServerUtil::endsWithIgnoringCase(const std::string& text, const char* ending) {
    const size_t length = std::strlen(ending);
    // The ending is compared with the last strlen(ending) characters of `text`, letters ignoring
    // case.
    return text.size() >= length && ::strcasecmp(text.c_str() + text.size() - length, ending) == 0;
}

std::string& ServerUtil::trimLeft(std::string& text) {
    // Counts the leading white space, then erases it in one call; the string itself is returned so
    // that trim can chain both sides.
    size_t first = 0;
    while (first < text.size() && isWhiteSpace(text[first])) ++first;
    text.erase(0, first);
    return text;
}

std::string& ServerUtil::trimRight(std::string& text) {
    size_t end = text.size();
    while (end > 0 && isWhiteSpace(text[end - 1])) --end;
    text.erase(end);
    return text;
}

void ServerUtil::replaceAll(std::string& text, const std::string& needle, const std::string& replacement) {
    if (needle.empty()) return;
    // The search resumes after the inserted text, so a replacement that holds the needle cannot
    // loop: replacing "a" with "aa" in "aa" gives "aaaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + replacement.size())) {
        text.replace(at, needle.size(), replacement);
    }
}

// Allocates room for a copy of `text` but copies nothing; the contents are unset, and the caller
// frees the buffer with delete[].
char* ServerUtil::newStringBuffer(const char* text) {
    if (text == nullptr) return nullptr;
    return new char[std::strlen(text) + 1];
}

// The copy includes the terminator; the caller frees it with delete[].
char* ServerUtil::copyString(const char* text) {
    if (text == nullptr) return nullptr;
    size_t length = std::strlen(text);
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
    return copy;
}

// Copies `length` bytes unchanged, zero bytes included, and adds a terminator; null text or a
// negative length gives an empty string. The caller frees it with delete[].
char* ServerUtil::utf8ToAnsi(const char* text, int length) {
    size_t count = (text == nullptr || length < 0) ? 0 : static_cast<size_t>(length);
    char* copy = new char[count + 1];
    if (count > 0) std::memcpy(copy, text, count);
    copy[count] = '\0';
    return copy;
}

// Decodes %XX escapes. "+" stays as it is, and an incomplete or non-hex escape such as "%4" or
// "%zz" is copied literally. The output is never longer than the input, so `target` needs
// strlen(source) + 1 bytes. Decoding in place, with target equal to source, works because writing
// never runs ahead of reading. "%00" writes a zero byte, which ends the text for C readers.
char* ServerUtil::urlDecode(const char* source, char* target) {
    char* out = target;
    for (const char* in = source; *in != '\0'; ++in) {
        int high = in[0] == '%' ? hexValue(in[1]) : -1;
        // in[1] is only looked at when it is not the terminator, so in[2] is still inside the text.
        int low = high >= 0 ? hexValue(in[2]) : -1;
        if (low >= 0) {
            *out++ = static_cast<char>(high * 16 + low);
            in += 2;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
    return target;
}

// A missing key and a null map both give "", the same as a stored empty value.
std::string ServerUtil::findValue(const std::map<std::string, std::string>* map, const std::string& key) {
    if (map == nullptr) return "";
    auto found = map->find(key);
    return found == map->end() ? "" : found->second;
}

std::string ServerUtil::timestampedName(std::string a, std::string b) {
    return timestampedNameAt(std::move(a), std::move(b), platform::wallNowMs());
}

std::string ServerUtil::timestampedNameAt(std::string a, std::string b, int64_t wallMs) {
    // Slashes become "_" so the name stays one path component: "live/cam" and "x" give
    // "[live_cam_x]_" followed by the local time as fourteen digits, year first.
    replaceAll(a, "/", "_");
    replaceAll(b, "/", "_");
    // Integer division drops the milliseconds before the conversion.
    const std::tm at = platform::localTime(static_cast<std::time_t>(wallMs / 1000));
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "%d%02d%02d%02d%02d%02d", at.tm_year + 1900, at.tm_mon + 1, at.tm_mday,
                  at.tm_hour, at.tm_min, at.tm_sec);
    return "[" + a + "_" + b + "]_" + stamp;
}

std::string ServerUtil::localDateNow() { return localDateAt(platform::wallNowMs()); }

// Local time as "YYYY-MM-DD hh:mm:ss", with the milliseconds dropped.
std::string ServerUtil::localDateAt(int64_t wallMs) {
    const std::tm at = platform::localTime(static_cast<std::time_t>(wallMs / 1000));
    char text[64];
    std::snprintf(text, sizeof(text), "%d-%02d-%02d %02d:%02d:%02d", at.tm_year + 1900, at.tm_mon + 1, at.tm_mday,
                  at.tm_hour, at.tm_min, at.tm_sec);
    return text;
}

std::string ServerUtil::getServerVersion() { return "ZLK/0,1,0,0"; }

std::string ServerUtil::formatSize(uint64_t bytes) {
    char text[64];
    if (bytes > (uint64_t{1} << 30)) {
        std::snprintf(text, sizeof(text), "%0.2f GB", static_cast<double>(bytes) / static_cast<double>(1 << 30));
    } else if (bytes > (uint64_t{1} << 20)) {
        std::snprintf(text, sizeof(text), "%0.2f MB", static_cast<double>(bytes) / static_cast<double>(1 << 20));
    } else if (bytes > 1024) {
        std::snprintf(text, sizeof(text), "%0.2f K", static_cast<double>(bytes) / 1024.0);
    } else {
        std::snprintf(text, sizeof(text), "%0.2f B", static_cast<double>(bytes));
    }
    return text;
}
