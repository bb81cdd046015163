#include "common/UrlForLog.h"

#include <cctype>

namespace {

bool isSchemeCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool endsUrl(char c) { return c == '"' || c == '\'' || std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string urlForLog(const std::string& url) {
    std::string shown = url.substr(0, url.find('?'));
    const size_t authority = shown.find("//");
    if (authority == std::string::npos) return shown;
    const size_t hostStart = authority + 2;
    const size_t at = shown.find('@', hostStart);
    if (at != std::string::npos && at < shown.find('/', hostStart)) shown.erase(hostStart, at + 1 - hostStart);
    return shown;
}

std::string textWithUrlsForLog(const std::string& text) {
    std::string shown;
    size_t copied = 0;
    size_t marker = text.find("://");
    while (marker != std::string::npos) {
        size_t start = marker;
        while (start > copied && isSchemeCharacter(text[start - 1])) --start;
        size_t end = marker + 3;
        while (end < text.size() && !endsUrl(text[end])) ++end;
        shown.append(text, copied, start - copied);
        shown += urlForLog(text.substr(start, end - start));
        copied = end;
        marker = text.find("://", end);
    }
    shown.append(text, copied, std::string::npos);
    return shown;
}
