#pragma once

#include "server/core/PortService.h"

#include <memory>

// One step of the service start-up: the service, its port and the name used in the start-up lines ("P2P", "admin", "rtmp", "rtsp", "http").
struct ServiceSlot {
    const char* name;
    int port;
    std::unique_ptr<PortService> service;
};

// Opens one service: "main: start up <name> service at <port>" on success, "main: start up <name> port
// <port> error because of <reason>" and false when the port cannot be bound.
[[nodiscard]] bool openService(ServiceSlot& slot);

// Start-up's reaction to a service that could not be opened: the log is flushed and the process ends
// at once with status -1 (255), without destructors, since the threads started so far still run.
[[noreturn]] void endAfterFailedStartup();
