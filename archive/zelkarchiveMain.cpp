// zelkarchive, the recording manager: started by the media server's watchdog (with the argument "zlk",
// which it ignores) or by hand, in the server's program folder. It keeps itself alive with the server
// on its admin port, starts and stops recordings by schedule and reports finished recordings to the web
// service; when the server stops answering it ends, and the watchdog starts it again later. SIGINT or
// SIGTERM end it with status 0.
#include "archive/ArchiveProgram.h"
#include "archive/ArchiveSettings.h"
#include "common/DescriptorLimit.h"
#include "common/EndProcess.h"
#include "common/Log.h"
#include "common/LogConfig.h"
#include "platform/ExecutableFolder.h"

#include <unistd.h>

int main() {
    const std::string root = platform::executableFolder();
    if (!startCompanionProgram(root, "zelkarchive")) {
        logWarn("cannot install the crash-dump handler for %s", (root + "dump/").c_str());
    }
    logInfo("zelkarchive starts (process %d)", static_cast<int>(::getpid()));
    raiseDescriptorLimit();

    const std::optional<ArchiveSettings> settings = loadArchiveSettings(root);
    if (!settings) endProcess(0);

    // Lives until the process ends: its threads are never stopped.
    auto* program = new ArchiveProgram(*settings);
    program->runKeepAlive();
    logInfo("zelkarchive ends: the media server at 127.0.0.1:%d does not answer, or does not count zelkarchive "
            "among its programs",
            settings->adminPort);
    // The worker threads are not stopped.
    endProcess(0);
}
