#pragma once

#include <map>
#include <string>

class AdminHandler;

// The command table of AdminHandler::dispatch, filled by the command families (inside admin/ only).

struct AdminRequest {
    const std::string& command;
    const std::string& body;
    bool clientApi;
    bool fromAdminPort;  // the caller is the admin port (a cluster member or a local program)
};

struct AdminCommandEntry {
    std::string (*run)(AdminHandler& handler, const AdminRequest& request);
    // A non-empty body is the id of the registered cluster node that answers instead of this server.
    bool forwardable = false;
    // The client API's form of a node's answer, abridged as `run` abridges a local answer for the client
    // API; null when the client API gets the same answer as the administration.
    std::string (*clientForm)(const std::string& answer) = nullptr;
};

using AdminCommandTable = std::map<std::string, AdminCommandEntry>;

// Transfer jobs, plug-in programs, the cluster and the shared configuration files.
void addTransferCommands(AdminCommandTable& table);
// Server settings, security settings, statistics and the LAN encoders.
void addSettingsCommands(AdminCommandTable& table);
// Live channels, their running streams, clients and recordings.
void addLiveCommands(AdminCommandTable& table);
// VOD applications, their files' durations and split pieces.
void addVodCommands(AdminCommandTable& table);
// Media files on disk, the record index and the MP4 check.
void addFileCommands(AdminCommandTable& table);

// Relays a command unchanged to the registered transfer program: its reply, or "" (with a warning naming
// the command when none is registered). `timeoutMs` bounds the wait for the reply.
std::string relayToTransferEngine(const std::string& command, const std::string& body, int timeoutMs);
