#pragma once

#include "relay/CommandSocket.h"

#include <optional>
#include <string>

// The listening socket of the command port.
struct CommandListener {
    UniqueSocket socket;
    int port = 0;
};

// The first port from `firstPort` up to 65535 that can be bound at `bindAddress` (dotted IPv4) and
// listened on, with SO_REUSEADDR and a backlog of 64. A port whose listen fails because another socket
// listens there already (two relays binding the same port at once) is passed over like one whose bind
// fails. nullopt when no port is left, or, after logging "error when starting to listen", when listen
// fails otherwise.
std::optional<CommandListener> openCommandListener(const std::string& bindAddress, int firstPort);
