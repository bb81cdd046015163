#pragma once

#include <string>

class ServerStartupInfo;

// The access rules of conf/security.xml that every HTTP request passes before it is served: the
// Referer must begin with the allowed domain (unless cross-domain access is allowed), the Host must not
// be a bare IPv4 address (unless IP access is allowed) and must contain one of the allowed domains.
struct HttpAccessRules {
    bool crossDomainAllow = false;
    std::string crossDomainDomain;
    bool allowIP = false;
    std::string domains;  // ";"-separated; empty lets every Host pass

    // The running values (the administration may change them at any time); safe from any thread.
    static HttpAccessRules fromSettings(const ServerStartupInfo& settings);

    // "" when the request may pass, otherwise the reply status ("404 Not Found" for a foreign Referer,
    // "400 Bad Request" for the Host rules, with their warning lines).
    [[nodiscard]] std::string check(const std::string& referer, const std::string& host) const;
};
