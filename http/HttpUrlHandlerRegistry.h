#pragma once

#include <array>
#include <memory>
#include <string>

#include "http/HttpUrlHandler.h"

class HTTPPacket;
class IoSession;

// The URL handlers in their fixed order of matching, one per position. A position stays empty until its
// handler is built, and an empty position matches nothing. The registry owns its handlers.
//
// Threads: handlers are installed at start-up, before the HTTP port opens (tests: before the first
// request); afterwards the registry is only read, from any thread, without a lock.
class HttpUrlHandlerRegistry {
public:
    enum Position { kClient, kAdmin, kFlv, kTs, kHls, kAuth, kPositionCount };

    // The process's registry, built on the first call and never destroyed.
    static HttpUrlHandlerRegistry& getInstance();

    HttpUrlHandlerRegistry() = default;
    HttpUrlHandlerRegistry(const HttpUrlHandlerRegistry&) = delete;
    HttpUrlHandlerRegistry& operator=(const HttpUrlHandlerRegistry&) = delete;

    void install(Position position, std::unique_ptr<HttpUrlHandler> handler);
    // The first handler, in position order, whose prefix begins the url exactly (case included); null
    // when none does.
    HttpUrlHandler* match(const std::string& url) const;
    // Offers the request by its decoded url: the matching handler serves it and is returned; null when
    // no handler took it.
    HttpUrlHandler* dispatch(HTTPPacket* request, IoSession* session) const;

private:
    std::array<std::unique_ptr<HttpUrlHandler>, kPositionCount> m_handlers;
    // Each installed handler's prefix, asked once: every request is matched against them.
    std::array<std::string, kPositionCount> m_prefixes;
};
