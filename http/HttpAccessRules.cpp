#include "http/HttpAccessRules.h"

#include <cstdio>
#include <vector>

#include "common/Log.h"
#include "common/ServerUtil.h"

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

// A header value as a log line shows it: cut, since it comes from the client.
std::string shown(const std::string& value) { return value.size() > 200 ? value.substr(0, 200) + "..." : value; }

}  // namespace

std::string HttpAccessRules::checkAgainst(const ServerStartupInfo::AccessFilters& filters, const std::string& referer,
                                          const std::string& host) {
    // Each refusal's line names the setting of conf/security.xml that refused it, so that whoever reads
    // the log knows what to change.
    if (!filters.crossDomainAllow && !referer.empty() && !filters.crossDomainDomain.empty() &&
        referer.compare(0, filters.crossDomainDomain.size(), filters.crossDomainDomain) != 0) {
        logWarn("Referer is not allowed: \"%s\" does not begin with cross-domain-access domain \"%s\" and its allow "
                "is not \"true\" (conf/security.xml); answered 404",
                shown(referer).c_str(), filters.crossDomainDomain.c_str());
        return "404 Not Found";
    }
    if (host.empty()) {
        logWarn("a request without a Host header is refused with 400");
        return "400 Bad Request";
    }
    if (!filters.allowIP && beginsWithIPv4(hostName(host))) {
        logWarn("IP access is not allowed: Host \"%s\" is an IPv4 address and access-policy allowIP is not \"true\" "
                "(conf/security.xml); answered 400",
                shown(host).c_str());
        return "400 Bad Request";
    }
    if (!filters.domains.empty()) {
        std::vector<std::string> pieces;
        ServerUtil::split(filters.domains, ";", &pieces);
        bool contained = false;
        for (const std::string& piece : pieces) contained = contained || host.find(piece) != std::string::npos;
        if (!contained) {
            logWarn("Host is not correct: \"%s\" contains none of access-policy domains \"%s\" (conf/security.xml); "
                    "answered 400",
                    shown(host).c_str(), filters.domains.c_str());
            return "400 Bad Request";
        }
    }
    return "";
}
