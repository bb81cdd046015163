#include "streams/PlayServices.h"

#include "streams/ClientBroadcastStreamManager.h"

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
