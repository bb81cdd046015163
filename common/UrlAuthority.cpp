#include "common/UrlAuthority.h"

#include <algorithm>
#include <cctype>

std::optional<UrlAuthority> splitAuthority(const std::string& authority) {
    const size_t at = authority.rfind('@');
    const std::string hostAndPort = at == std::string::npos ? authority : authority.substr(at + 1);
    UrlAuthority parts;
    if (!hostAndPort.empty() && hostAndPort[0] == '[') {
        const size_t close = hostAndPort.find(']');
        if (close == std::string::npos) return std::nullopt;
        parts.host = hostAndPort.substr(1, close - 1);
        if (close + 1 < hostAndPort.size()) {
            if (hostAndPort[close + 1] != ':') return std::nullopt;
            parts.port = hostAndPort.substr(close + 2);
        }
        return parts;
    }
    const size_t colon = hostAndPort.find(':');
    parts.host = hostAndPort.substr(0, colon);
    if (colon != std::string::npos) parts.port = hostAndPort.substr(colon + 1);
    return parts;
}

std::string urlHost(const std::string& url) {
    const size_t marker = url.find("://");
    if (marker == std::string::npos) return "";
    const size_t start = marker + 3;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::optional<UrlAuthority> parts = splitAuthority(url.substr(start, end - start));
    if (!parts) return "";
    std::string host = parts->host;
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}
