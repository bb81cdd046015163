/*
 * Forwards each query of the stream status source to the stream registry unchanged, with no
 * caching or locking of its own.
 */
#include "zelkhub/RegistryStreamStatus.h"

#include "streams/ClientBroadcastStreamManager.h"

bool RegistryStreamStatus::getStreamStatus(int kind, const std::string& app, const std::string& name,
                                           const std::string& outputName) const {
    // The result is the registry's answer for that kind, app, name and output name.
    return m_registry.getStreamStatus(kind, app, name, outputName);
}

std::string RegistryStreamStatus::getPublisherIp(const std::string& app, const std::string& name) const {
    return m_registry.getPublisherIp(app, name);
}

int RegistryStreamStatus::getStreamType(const std::string& app, const std::string& name) const {
    return m_registry.getStreamType(app, name);
}
