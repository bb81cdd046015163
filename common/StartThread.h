#pragma once

#include "common/Log.h"

#include <system_error>
#include <thread>

// Starts `procedure` on `thread`; when the system refuses a new thread, logs "<name> create error <code>"
// and leaves `thread` not joinable, so that the caller goes on without that worker.
template <class Procedure>
void startThread(std::thread& thread, const char* name, Procedure procedure) {
    try {
        thread = std::thread(procedure);
    } catch (const std::system_error& error) {
        logError("%s create error %d", name, error.code().value());
    }
}
