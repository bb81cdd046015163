/*
 * Ends the log and flushes every output stream, then leaves through _exit.
 */
#include "common/EndProcess.h"

#include "common/LeakCheck.h"
#include "common/Log.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

void endProcess(int status) {
    endLog();
    std::cout.flush();
    std::cerr.flush();
    // _exit flushes no stdio buffers, so every C stream is flushed here.
    std::fflush(nullptr);
    ::_exit(statusAfterLeakCheck(status));
}
