#pragma once

class HttpSessionTable;
class HttpUrlHandlerRegistry;
class ServerStartupInfo;

// Builds the client, admin and token API handlers into their positions of the registry and starts the
// token sweep. Start-up calls it once, before the HTTP port opens; the registry must never be destroyed
// (the sweep thread uses its token handler for the rest of the process). Warns once when the security
// user or password is empty: the admin and token APIs then refuse every login. The settings and the
// session table are not owned and outlive the registry.
void installApiHandlers(HttpUrlHandlerRegistry& registry, const ServerStartupInfo& settings, HttpSessionTable& sessions);
