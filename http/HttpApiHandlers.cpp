/*
 * Creates the client, admin and token handlers, installs each at its registry position, and starts
 * the token sweep before the registry takes ownership of the token handler.
 */
#include "http/HttpApiHandlers.h"

#include <memory>

#include "common/Log.h"
#include "http/HttpAdminAPIHandler.h"
#include "http/HttpAuthAPIHandler.h"
#include "http/HttpClientAPIHandler.h"
#include "http/HttpUrlHandlerRegistry.h"
#include "server/config/ServerStartupInfo.h"

void installApiHandlers(HttpUrlHandlerRegistry& registry, const ServerStartupInfo& settings, HttpSessionTable& sessions) {
    // This is only a warning: the handlers are still installed and then refuse every login.
    if (settings.getSecurityUser().empty() || settings.getSecurityPassword().empty()) {
        logWarn("the HTTP admin API is closed: conf/startup.xml sets no security user or password");
    }
    registry.install(HttpUrlHandlerRegistry::kClient, std::make_unique<HttpClientAPIHandler>());
    registry.install(HttpUrlHandlerRegistry::kAdmin, std::make_unique<HttpAdminAPIHandler>(settings, sessions));
    auto tokens = std::make_unique<HttpAuthAPIHandler>(settings);
    // The sweep is started while the pointer is still held here, and it keeps the handler's
    // address, which stays valid because the registry owns the handler from the next line on.
    tokens->startTokenExpiryThread();
    registry.install(HttpUrlHandlerRegistry::kAuth, std::move(tokens));
}
