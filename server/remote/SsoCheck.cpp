/*
 * Asks an SSO service over HTTP whether a client's token is valid, sending the token in the
 * configured header; the one-argument form takes the URL and header name from startupInfo.
 */
#include "server/remote/SsoCheck.h"

#include "common/HttpClient.h"
#include "common/Log.h"
#include "common/UrlForLog.h"
#include "server/config/ServerStartupInfo.h"
#include "server/remote/TransferEngineText.h"

bool SsoCheck::checkSsoToken(const std::string& url, const std::string& headerName, const std::string& token) {
    logDebug("Authentication url :%s, headerName : %s", urlForLog(url).c_str(), headerName.c_str());
    // Without a URL or a header name, nothing is sent and the token is refused.
    if (url.empty() || headerName.empty()) return false;
    // The token comes from the client: a line break in it would add lines to the request.
    if (token.find_first_of("\r\n") != std::string::npos) {
        logWarn("SSO token refused: it holds a line break");
        return false;
    }
    HttpClient client;
    client.setTimeoutMs(kTimeoutMs);
    // The answer is whatever getWithHeader reports for the request, bounded by kTimeoutMs.
    return client.getWithHeader(url, headerName, token);
}

bool SsoCheck::checkSsoToken(const std::string& token) {
    // Without startup info there are no SSO settings, so the token is refused.
    if (startupInfo == nullptr) return false;
    return checkSsoToken(startupInfo->ssoUrl, startupInfo->ssoHeaderName, token);
}
