#pragma once

#include <string>

#include "http/HttpAccessRules.h"

class HttpMediaSenders;
class OpenFileCache;
class HttpRemoteChecks;
class HttpUrlHandlerRegistry;

// What every connection of one HTTP port shares: the settings it applies and the services it calls.
// Made by start-up (tests: by hand) before the port opens, read-only afterwards; the pointers are not
// owned and outlive every connection.
struct HttpServerContext {
    // The running settings, whose access rules the administration may change while the port is open:
    // when set, every request is checked against their current values; when null (tests), `access`.
    const ServerStartupInfo* settings = nullptr;
    HttpAccessRules access;
    // Bodies go out in pieces of this many bytes (http_buffer_size / 5, at least 1).
    int pieceBytes = 209715;
    int runType = 0;         // 0 stand-alone; otherwise a cluster node or centre
    std::string rootFolder;  // ends with '/'; web pages are under rootFolder + "web/"
    // The length of the pieces a split folder is cut into when it is made (splitFileSeconds).
    int splitFileSeconds = 60;
    const HttpUrlHandlerRegistry* handlers = nullptr;
    HttpMediaSenders* senders = nullptr;
    HttpRemoteChecks* remote = nullptr;
    // The open files kept for the port's requests; null: every request opens its file anew.
    OpenFileCache* files = nullptr;

    // The access rules' refusal of a request with that Referer and Host, as the rules are now (""
    // when it may pass): the running settings' filters, read without a lock, or `access`.
    std::string accessRefusal(const std::string& referer, const std::string& host) const {
        if (settings == nullptr) return access.check(referer, host);
        return settings->readAccessFilters([&](const ServerStartupInfo::AccessFilters& filters) {
            return HttpAccessRules::checkAgainst(filters, referer, host);
        });
    }
};
