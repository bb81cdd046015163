#include "streams/PlayServices.h"

#include "common/Log.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/StreamCreationGate.h"

#include <exception>

namespace {

PlayServices& installed() {
    static PlayServices services;
    return services;
}

}  // namespace

void installPlayServices(const PlayServices& services) { installed() = services; }

const PlayServices& playServices() { return installed(); }

ClientBroadcastStreamManager& playRegistry() {
    ClientBroadcastStreamManager* registry = installed().registry;
    return registry ? *registry : ClientBroadcastStreamManager::getInstance();
}

bool startStreamOnDemand(const std::string& app, const std::string& name) {
    const std::string key = app + "/" + name;
    ClientBroadcastStreamManager& registry = playRegistry();
    StreamCreationGate& gate = StreamCreationGate::getInstance();
    if (!gate.begin(key, [&] { return registry.findStream(app, name) != nullptr; })) {
        return true;  // another player made it meanwhile; the next look-up finds it
    }
    bool created = false;
    try {
        IOnDemandStreams* onDemand = installed().onDemand;
        if (onDemand != nullptr) created = onDemand->create(app, name);
    } catch (const std::exception& error) {
        logWarn("creating the stream %s on demand failed: %s", key.c_str(), error.what());
    }
    gate.finish(key);
    return created;
}
