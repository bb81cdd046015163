#pragma once

#include <string>

// Asks the single-sign-on service whether a client's token is valid: an HTTP GET of the configured URL
// carrying the token in the configured header; valid exactly when the service answers 200. An
// unreachable service and a refused token both give false.
class SsoCheck {
public:
    // A player is waiting on the answer.
    static constexpr int kTimeoutMs = 5000;

    // The check against the service of the security settings (startupInfo's ssoUrl and ssoHeaderName).
    static bool checkSsoToken(const std::string& token);
    // The check against the service given by the URL and header name; false without a request when
    // either is empty or the token holds a line break.
    static bool checkSsoToken(const std::string& url, const std::string& headerName, const std::string& token);
};
