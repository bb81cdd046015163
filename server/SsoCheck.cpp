#include "server/SsoCheck.h"

#include "common/HttpClient.h"
#include "common/Log.h"

namespace {

// A URL as it may appear in the log: without user-info and query.
std::string urlForLog(const std::string& url) {
    std::string shown = url.substr(0, url.find('?'));
    const size_t authority = shown.find("//");
    if (authority == std::string::npos) return shown;
    const size_t hostStart = authority + 2;
    const size_t at = shown.find('@', hostStart);
    if (at != std::string::npos && at < shown.find('/', hostStart)) shown.erase(hostStart, at + 1 - hostStart);
    return shown;
}

}  // namespace

bool SsoCheck::checkSsoToken(const std::string& url, const std::string& headerName, const std::string& token) {
    logDebug("Authentication url :%s, headerName : %s", urlForLog(url).c_str(), headerName.c_str());
    if (url.empty() || headerName.empty()) return false;
    // The token comes from the client: a line break in it would add lines to the request.
    if (token.find_first_of("\r\n") != std::string::npos) {
        logWarn("SSO token refused: it holds a line break");
        return false;
    }
    HttpClient client;
    client.setTimeoutMs(kTimeoutMs);
    return client.getWithHeader(url, headerName, token);
}
