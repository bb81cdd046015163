#include "http/HttpUrlHandlerRegistry.h"

#include "http/HTTPPacket.h"

HttpUrlHandlerRegistry& HttpUrlHandlerRegistry::getInstance() {
    // Never destroyed: connections may still be served while the process exits.
    static auto* registry = new HttpUrlHandlerRegistry();
    return *registry;
}

void HttpUrlHandlerRegistry::install(Position position, std::unique_ptr<HttpUrlHandler> handler) {
    m_handlers[position] = std::move(handler);
}

HttpUrlHandler* HttpUrlHandlerRegistry::match(const std::string& url) const {
    for (const auto& handler : m_handlers) {
        if (handler == nullptr) continue;
        const std::string prefix = handler->getUrlPrefix();
        if (url.compare(0, prefix.size(), prefix) == 0 && url.size() >= prefix.size()) return handler.get();
    }
    return nullptr;
}

HttpUrlHandler* HttpUrlHandlerRegistry::dispatch(HTTPPacket* request, IoSession* session) const {
    HttpUrlHandler* handler = match(request->url);
    if (handler != nullptr) handler->handleRequest(request, session);
    return handler;
}
