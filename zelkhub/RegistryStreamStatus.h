#pragma once

#include "server/config/StreamStatusSource.h"

class ClientBroadcastStreamManager;

// The live-channel JSON forms' view of the running streams, over the stream registry: start-up installs
// it (setStreamStatusSource) before the services open, so that channel lists, and the channel list a
// cluster node pings its centre with, show which channels are live and who publishes them.
class RegistryStreamStatus : public StreamStatusSource {
public:
    explicit RegistryStreamStatus(ClientBroadcastStreamManager& registry) : m_registry(registry) {}

    bool getStreamStatus(int kind, const std::string& app, const std::string& name,
                         const std::string& outputName) const override;
    std::string getPublisherIp(const std::string& app, const std::string& name) const override;
    int getStreamType(const std::string& app, const std::string& name) const override;

private:
    ClientBroadcastStreamManager& m_registry;  // not owned; lives for the process
};
