/*
 * Keeps one handler per Position with its prefix read once at install; match scans the positions
 * in order and dispatch hands the request to the first match.
 */
#include "http/HttpUrlHandlerRegistry.h"

#include "http/HTTPPacket.h"

HttpUrlHandlerRegistry& HttpUrlHandlerRegistry::getInstance() {
    // Never destroyed: connections may still be served while the process exits.
    static auto* registry = new HttpUrlHandlerRegistry();
    return *registry;
}

void HttpUrlHandlerRegistry::install(Position position, std::unique_ptr<HttpUrlHandler> handler) {
    // Installing null empties the position; installing again replaces and destroys the earlier
    // handler.
    m_prefixes[position] = handler != nullptr ? handler->getUrlPrefix() : std::string();
    m_handlers[position] = std::move(handler);
}

HttpUrlHandler* HttpUrlHandlerRegistry::match(const std::string& url) const {
    for (size_t position = 0; position < m_handlers.size(); ++position) {
        if (m_handlers[position] == nullptr) continue;
        const std::string& prefix = m_prefixes[position];
        // An earlier position wins when prefixes overlap, and an empty prefix matches every url.
        if (url.compare(0, prefix.size(), prefix) == 0 && url.size() >= prefix.size()) return m_handlers[position].get();
    }
    return nullptr;
}

HttpUrlHandler* HttpUrlHandlerRegistry::dispatch(HTTPPacket* request, IoSession* session) const {
    HttpUrlHandler* handler = match(request->url);
    if (handler != nullptr) handler->handleRequest(request, session);
    return handler;
}
