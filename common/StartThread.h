#pragma once

#include "common/Log.h"
#include "common/ThreadName.h"

#include <system_error>
#include <thread>
#include <vector>

// Starts `procedure` on `thread`, named after `name`; when the system refuses a new thread, logs "<name> create error <code>"
// and leaves `thread` not joinable, so that the caller goes on without that worker.
template <class Procedure>
void startThread(std::thread& thread, const char* name, Procedure procedure) {
    try {
        thread = std::thread(procedure);
        nameThread(thread, name);
    } catch (const std::system_error& error) {
        logError("%s create error %d", name, error.code().value());
    }
}

// Starts `count` threads running `procedure` into `threads`, named after `name`; at the first the system refuses, logs
// "<name>: thread <i> of <count> not started: <code>" and stops, so that a pool goes on with fewer.
template <class Procedure>
void startThreads(std::vector<std::thread>& threads, const char* name, int count, Procedure procedure) {
    for (int i = 0; i < count; ++i) {
        try {
            threads.emplace_back(procedure);
            nameThread(threads.back(), name);
        } catch (const std::system_error& error) {
            logError("%s: thread %d of %d not started: %d", name, i + 1, count, error.code().value());
            return;
        }
    }
}
