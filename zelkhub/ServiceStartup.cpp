#include "zelkhub/ServiceStartup.h"

#include "common/Log.h"

#include <log4cpp/Category.hh>

#include <cstdio>
#include <iostream>
#include <unistd.h>

bool openService(ServiceSlot& slot) {
    if (!slot.service->bind(slot.port)) {
        logError("main: start up %s port %d error because of %s", slot.name, slot.port,
                 slot.service->errorText().c_str());
        return false;
    }
    logInfo("main: start up %s service at %d", slot.name, slot.port);
    return true;
}

void endAfterFailedStartup() {
    // log4cpp's file appenders write straight to their descriptors; the console ones go through the
    // C++ and C streams.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(-1);
}
