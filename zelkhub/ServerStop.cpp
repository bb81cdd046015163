#include "zelkhub/ServerStop.h"

#include "common/DiskWriterPool.h"
#include "common/EndProcess.h"
#include "common/Log.h"
#include "common/HoldCount.h"
#include "platform/StopSignal.h"
#include "server/core/PortService.h"
#include "streams/ClientBroadcastStreamManager.h"

#include <algorithm>
#include <string>

ServerStop::ServerStop(std::vector<PortService*> services, ClientBroadcastStreamManager& streams)
    : services_(std::move(services)), streams_(streams) {}

void ServerStop::run(int signalNumber) {
    const auto deadline = std::chrono::steady_clock::now() + kRecordingsDeadline;
    logInfo("stopping: %s received", platform::stopSignalName(signalNumber));
    stopAccepting();
    closeStreams();
    closeConnections();
    waitForDisks(deadline);
    logInfo("stopping: done, the server exits");
    endProcess(0);
}

void ServerStop::stopAccepting() {
    for (PortService* service : services_) service->stopAccepting();
    logInfo("stopping: closed %d listening ports", static_cast<int>(services_.size()));
}

void ServerStop::closeStreams() {
    const ClientBroadcastStreamManager::ClosedStreams closed = streams_.closeAllStreams();
    logInfo("stopping: closed %d streams and stopped %d recordings", closed.streams, closed.recordings);
}

void ServerStop::closeConnections() {
    HoldCount sent;
    int connections = 0;
    for (PortService* service : services_) connections += service->closeSessions(sent.token());
    if (sent.waitFor(kConnectionsWait)) {
        logInfo("stopping: closed %d connections", connections);
    } else {
        logWarn("stopping: closed %d connections; those whose peers had not read their last data within %d ms "
                "end with the process",
                connections, static_cast<int>(kConnectionsWait.count()));
    }
}

void ServerStop::waitForDisks(std::chrono::steady_clock::time_point deadline) {
    const auto left = [deadline] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    const std::vector<std::string> running = streams_.waitForRecorders(left());
    for (const std::string& file : running) {
        logWarn("stopping: %s is not finished within the stop's time limit; the next start finishes it", file.c_str());
    }
    if (running.empty()) logInfo("stopping: every recording is closed");
    // What the closed streams and recordings left to the disk writers (recordings, HLS segments and
    // playlists, time-shift files): written within the same bound; on a disk that does not answer, what
    // is still queued is lost with the process, and each writer's line says how much.
    for (const DiskWriterPool::Unwritten& files : DiskWriterPool::shared().waitUntilWritten(left())) {
        logWarn("stopping: %s: %lld bytes in %lld writes are not written within the stop's time limit; they are "
                "dropped",
                DiskWriterPool::describe(files.files, files.name).c_str(), static_cast<long long>(files.bytes),
                static_cast<long long>(files.jobs));
    }
    // The other disk calls (a recording's stop, a folder made, a file opened): one that a disk holds keeps
    // its thread until the disk answers, and the process ends without it.
    for (const DiskWriterPool::Unwritten& calls : DiskWriterPool::calls().waitUntilWritten(left())) {
        logWarn("stopping: %lld disk calls on %s have not returned within the stop's time limit; they are left "
                "to the disk",
                static_cast<long long>(calls.jobs), calls.name.c_str());
    }
}
