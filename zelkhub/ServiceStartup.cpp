/*
 * Binds one slot's service to its port and logs the outcome. On a failure the caller ends the
 * process with endAfterFailedStartup.
 */
#include "zelkhub/ServiceStartup.h"

#include "common/EndProcess.h"
#include "common/Log.h"

bool openService(ServiceSlot& slot) {
    if (!slot.service->bind(slot.port)) {
        logError("main: start up %s port %d error because of %s", slot.name, slot.port,
                 slot.service->errorText().c_str());
        return false;
    }
    logInfo("main: start up %s service at %d", slot.name, slot.port);
    return true;
}

void endAfterFailedStartup() { endProcess(-1); }
