#include "http/HttpHeaderLines.h"

#include <strings.h>

namespace {

// A player's or a browser's request: the request line and up to about fifteen fields.
constexpr size_t kUsualHeaderLines = 16;

}  // namespace

std::vector<std::string_view> headerLines(std::string_view header) {
    size_t start = header.find_first_not_of("\r\n");
    std::vector<std::string_view> lines;
    // Room for the usual request's lines at once: growing one by one costs an allocation per doubling.
    lines.reserve(kUsualHeaderLines);
    while (start != std::string_view::npos && start < header.size()) {
        const size_t end = header.find("\r\n", start);
        if (end == std::string_view::npos) break;
        if (end > start) lines.push_back(header.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

bool isFieldNamed(std::string_view line, std::string_view name) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view lineName = line.substr(0, colon);
    while (!lineName.empty() && (lineName.back() == ' ' || lineName.back() == '\t')) lineName.remove_suffix(1);
    return lineName.size() == name.size() && ::strncasecmp(lineName.data(), name.data(), name.size()) == 0;
}
