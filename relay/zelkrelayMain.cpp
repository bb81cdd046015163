// zelkrelay, the transfer program: started by the media server's watchdog with one argument, or by hand
// with conf/zelkrelay.xml naming the server. It opens its command port, registers there as a transfer
// engine and keeps the registration alive; when the server stops answering "Register", it ends and the
// watchdog starts it again later. SIGINT or SIGTERM end it with status 0, once its pulls have told the
// server why they end (within a second).
#include "common/DescriptorLimit.h"
#include "common/EndProcess.h"
#include "common/Log.h"
#include "common/LogConfig.h"
#include "platform/ExecutableFolder.h"
#include "relay/CommandListener.h"
#include "relay/CommandPort.h"
#include "relay/FFmpegErrorCapture.h"
#include "relay/Registration.h"
#include "relay/RelaySettings.h"
#include "relay/Transfer.h"

#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace {

constexpr int kFirstCommandPort = 2000;
const char kLoopback[] = "127.0.0.1";

}  // namespace

int main(int argc, char** argv) {
    (void)argv;
    const std::string root = platform::executableFolder();
    if (!startCompanionProgram(root, "zelkrelay", StopSignals::kEndAfterItsWork)) {
        logError("cannot install the crash-dump handler for %s", (root + "dump/").c_str());
    }
    logInfo("zelkrelay starts (process %d, %s)", static_cast<int>(::getpid()),
            argc > 1 ? "with an argument, as the server's watchdog starts it" : "without arguments, as by hand");
    raiseDescriptorLimit();

    const std::optional<RelayStartupSettings> startup = loadRelayStartupSettings(root + "conf/startup.xml");
    if (!startup) {
        logError("startup.xml is Unavailable");
        endProcess(0);
    }
    const std::optional<ServerAddress> chosen = chooseServerAddress(argc, *startup, root + "conf/zelkrelay.xml");
    if (!chosen) endProcess(0);
    const ServerAddress& server = *chosen;

    // FFmpeg 5 registers its formats, codecs and filters itself; FFmpeg prints nothing of its own, but
    // its error messages are kept while a job opens a source, to say why the source could not be opened.
    avformat_network_init();
    av_log_set_level(AV_LOG_QUIET);
    FFmpegErrorCapture::install();

    // Towards a local server the port listens on loopback only; otherwise only the server may connect.
    const bool localServer = server.host == kLoopback;
    std::optional<CommandListener> listener = openCommandListener(localServer ? kLoopback : "0.0.0.0", kFirstCommandPort);
    if (!listener) return 0;

    UnavailableCameraResolver cameraResolver;
    TransferTaskFactory taskFactory(cameraResolver, *startup);
    // Lives until the process ends: its threads are never stopped.
    auto* commandPort = new CommandPort(std::move(*listener), localServer ? "" : server.host, taskFactory);
    commandPort->start();
    // The server takes the end of a pull it was not told about for a failure of the transfer program; one
    // that it asks again for meanwhile is refused, as by a program that has ended.
    endOnStopSignal([commandPort](const char* signalName) {
        commandPort->stopTakingCommands();
        commandPort->registry().endPulls(std::string("the transfer program stops: ") + signalName,
                                         Transfer::kEndGraceMs);
    });

    keepRegistered(server, commandPort->port());
    // Task threads may still be running: they are not waited for.
    endProcess(0);
}
