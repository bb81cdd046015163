#pragma once

#include <string>

#include "server/config/ServerStartupInfo.h"

// The access rules of conf/security.xml that every HTTP request passes before it is served: the
// Referer must begin with the allowed domain (unless cross-domain access is allowed), the Host must not
// be a bare IPv4 address (unless IP access is allowed) and must contain one of the allowed domains.
// The values are the running settings' filters (ServerStartupInfo::AccessFilters), or a port's own.
struct HttpAccessRules : ServerStartupInfo::AccessFilters {
    // "" when the request may pass, otherwise the reply status ("404 Not Found" for a foreign Referer,
    // "400 Bad Request" for the Host rules, with their warning lines).
    [[nodiscard]] std::string check(const std::string& referer, const std::string& host) const {
        return checkAgainst(*this, referer, host);
    }
    // The same check against the filters given.
    [[nodiscard]] static std::string checkAgainst(const ServerStartupInfo::AccessFilters& filters,
                                                  const std::string& referer, const std::string& host);
};
