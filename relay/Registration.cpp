#include "relay/Registration.h"

#include "common/Log.h"
#include "common/SendCommandClient.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

constexpr int kRequestTimeoutMs = 3000;
constexpr int kCycleMs = 2000;

// The members in the order the server has always been sent them (the JSON writer would sort them).
std::string registerBody(int commandPort) {
    char body[128];
    std::snprintf(body, sizeof(body), "{\"protocol\":\"TransferEngine\",\"commandPort\":%d,\"name\":\"zelkrelay.exe\"}",
                  commandPort);
    return body;
}

}  // namespace

void keepRegistered(const ServerAddress& server, int commandPort) {
    const SendCommandClient client(server.host.c_str(), server.port);
    const std::string body = registerBody(commandPort);
    bool mustRegister = true;
    long registrationId = 0;
    bool registeredOnce = false;
    for (;;) {
        if (mustRegister) {
            const std::string reply = client.sendWithKey("Register", body.c_str(), server.key.c_str(), kRequestTimeoutMs);
            if (reply.empty()) {
                // A server that took the registration and then stops answering has stopped, as it does at
                // every stop of its own; one that never took it should have been there.
                if (registeredOnce) {
                    logInfo("the server %s:%d has stopped (it no longer answers): zelkrelay ends", server.host.c_str(),
                            server.port);
                } else {
                    logError("the server %s:%d cannot be reached or does not take registrations", server.host.c_str(),
                             server.port);
                }
                return;
            }
            logInfo("registered with the server %s:%d, registration id %s", server.host.c_str(), server.port,
                    reply.c_str());
            registrationId = std::strtol(reply.c_str(), nullptr, 10);
            registeredOnce = true;
            mustRegister = false;
        } else {
            const std::string id = std::to_string(registrationId);
            mustRegister = client.sendWithKey("Ping", id.c_str(), server.key.c_str(), kRequestTimeoutMs) != "ok";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kCycleMs));
    }
}
