#include "http/HttpAccessRules.h"

#include <cstdio>
#include <vector>

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "server/config/ServerStartupInfo.h"

namespace {

// The host part of a Host value: without a scheme ("...//"), a path and a port.
std::string hostName(std::string host) {
    const size_t scheme = host.find("//");
    if (scheme != std::string::npos) host.erase(0, scheme + 2);
    host = host.substr(0, host.find('/'));
    return host.substr(0, host.find(':'));
}

// Whether the text begins with four decimal numbers joined by dots; whatever follows does not matter
// ("10.0.0.1.example" counts as an address).
bool beginsWithIPv4(const std::string& text) {
    int parts[4];
    return std::sscanf(text.c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]) == 4;
}

}  // namespace

HttpAccessRules HttpAccessRules::fromSettings(const ServerStartupInfo& settings) {
    const ServerStartupInfo::AccessFilter crossDomain = settings.getCrossDomainAccess();
    const ServerStartupInfo::AccessFilter policy = settings.getAccessPolicy();
    HttpAccessRules rules;
    rules.crossDomainAllow = crossDomain.allow;
    rules.crossDomainDomain = crossDomain.domains;
    rules.allowIP = policy.allow;
    rules.domains = policy.domains;
    return rules;
}

std::string HttpAccessRules::check(const std::string& referer, const std::string& host) const {
    if (!crossDomainAllow && !referer.empty() && !crossDomainDomain.empty() &&
        referer.compare(0, crossDomainDomain.size(), crossDomainDomain) != 0) {
        return "404 Not Found";
    }
    if (host.empty()) return "400 Bad Request";
    if (!allowIP && beginsWithIPv4(hostName(host))) {
        logWarn("IP access is not allowed");
        return "400 Bad Request";
    }
    if (!domains.empty()) {
        std::vector<std::string> pieces;
        ServerUtil::split(domains, ";", &pieces);
        bool contained = false;
        for (const std::string& piece : pieces) contained = contained || host.find(piece) != std::string::npos;
        if (!contained) {
            logWarn("Host is not correct");
            return "400 Bad Request";
        }
    }
    return "";
}
