// zelkarchive, the recording manager: started by the media server's watchdog (with the argument "zlk",
// which it ignores) or by hand, in the server's program folder. It keeps itself alive with the server
// on its admin port, starts and stops recordings by schedule and reports finished recordings to the web
// service; when the server stops answering it ends, and the watchdog starts it again later.
#include "archive/ArchiveProgram.h"
#include "archive/ArchiveSettings.h"
#include "common/Log.h"
#include "common/LogConfig.h"
#include "platform/ExecutableFolder.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace {

// Ends the process at once: the worker threads are not stopped. The file appenders write each line
// straight to the file; only the console streams hold buffered text.
[[noreturn]] void endProcess() {
    std::cout.flush();
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace

int main() {
    const std::string root = platform::executableFolder();
    if (!startCompanionProgram(root, "zelkarchive")) {
        logWarn("cannot install the crash-dump handler for %s", (root + "dump/").c_str());
    }
    logDebug("Start zelkarchive.exe 2.0");

    const std::optional<ArchiveSettings> settings = loadArchiveSettings(root);
    if (!settings) endProcess();

    // Lives until the process ends: its threads are never stopped.
    auto* program = new ArchiveProgram(*settings);
    program->runKeepAlive();
    logDebug("exit because zlk can't connect or not be supported");
    endProcess();
}
