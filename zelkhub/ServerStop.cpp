#include "zelkhub/ServerStop.h"

#include "common/DiskWriterPool.h"
#include "common/EndProcess.h"
#include "common/Log.h"
#include "common/HoldCount.h"
#include "common/RecordIndexLock.h"
#include "common/ThreadName.h"
#include "platform/StopSignal.h"
#include "recording/RecordingControl.h"
#include "server/core/PortService.h"
#include "server/remote/Watchdog.h"
#include "streams/ClientBroadcastStreamManager.h"

#include <algorithm>
#include <future>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

ServerStop::ServerStop(std::vector<PortService*> services, ClientBroadcastStreamManager& streams,
                       RecordingControl& recording, std::string indexLockPath)
    : services_(std::move(services)), streams_(streams), recording_(recording), indexLockPath_(std::move(indexLockPath)) {}

void ServerStop::run(int signalNumber) {
    // A companion program started from here on would find the server gone: the watchdog starts none.
    stopPluginWatchdog();
    const auto deadline = std::chrono::steady_clock::now() + kRecordingsDeadline;
    // The last kIndexHolderWait of the recordings' time is the look-up's, so that a wait for recordings
    // held by the index's lock still leaves it its time.
    const auto stepsDeadline = deadline - kIndexHolderWait;
    logInfo("stopping: %s received", platform::stopSignalName(signalNumber));
    stopAccepting(stepsDeadline);
    closeStreams(stepsDeadline);
    closeConnections(stepsDeadline);
    waitForDisks(stepsDeadline);
    sayIndexEditsLeft(deadline);
    logInfo("stopping: done, the server exits");
    endProcess(0);
}

std::chrono::milliseconds ServerStop::timeLeft(std::chrono::steady_clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
}

void ServerStop::stopAccepting(std::chrono::steady_clock::time_point deadline) {
    for (PortService* service : services_) service->stopAccepting(deadline);
    logInfo("stopping: closed %d listening ports", static_cast<int>(services_.size()));
}

void ServerStop::closeStreams(std::chrono::steady_clock::time_point deadline) {
    const ClientBroadcastStreamManager::ClosedStreams closed = streams_.closeAllStreamsBy(deadline);
    logInfo("stopping: closed %d streams and stopped %d recordings", closed.streams, closed.recordings);
    // What they queued while their records were being opened is written within the stop's bound too.
    if (const int noted = recording_.writeAwaitedRecordingsWithNotes()) {
        logWarn("stopping: %d recordings are written without their records, which the record index has not "
                "opened; the next start adds them from the notes beside their files",
                noted);
    }
    if (closed.left.empty()) return;
    std::string names;
    for (const std::string& name : closed.left) names += (names.empty() ? "" : ", ") + name;
    logWarn("stopping: %d streams are not closed within the stop's time limit: %s; they end with the process",
            static_cast<int>(closed.left.size()), names.c_str());
}

void ServerStop::closeConnections(std::chrono::steady_clock::time_point deadline) {
    HoldCount sent;
    auto connections = std::make_shared<std::atomic<int>>(0);
    {
        // A connection is told on a thread of its own: its loop may hold the connection's lock in a send
        // that a disk holds (a file range's sendfile), and the stop must not wait for that disk. The
        // thread holds a token until every service has been called, so the one wait below covers both
        // the calls and the connections' last data.
        auto tell = [services = services_, connections, token = sent.token()] {
            for (PortService* service : services) *connections += service->closeSessions(token);
        };
        try {
            std::thread telling(tell);
            nameThread(telling, "stop-connections");
            telling.detach();
        } catch (const std::system_error&) {
            tell();
        }
    }
    const std::chrono::milliseconds limit = std::min(kConnectionsWait, timeLeft(deadline));
    if (sent.waitFor(limit)) {
        logInfo("stopping: closed %d connections", connections->load());
    } else {
        logWarn("stopping: closed %d connections; those whose peers had not read their last data within %d ms "
                "end with the process",
                connections->load(), static_cast<int>(limit.count()));
    }
}

void ServerStop::waitForDisks(std::chrono::steady_clock::time_point deadline) {
    const auto left = [deadline] { return timeLeft(deadline); };
    const std::vector<std::string> running = streams_.waitForRecorders(left());
    for (const std::string& file : running) {
        logWarn("stopping: %s is not finished within the stop's time limit; the next start finishes it", file.c_str());
    }
    // An MP4 recording whose publisher left keeps its segments and its open record for a publisher that
    // comes back within its append time: the recovery at the next start merges and finishes it.
    const std::vector<std::string> kept = streams_.filesFinishedLater();
    for (const std::string& file : kept) {
        logInfo("stopping: %s stays open for its append time; the next start finishes it", file.c_str());
    }
    if (running.empty()) logInfo("stopping: every %srecording is closed", kept.empty() ? "" : "other ");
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
        if (calls.name == indexLockPath_) continue;  // said with the index's edits below
        logWarn("stopping: %lld disk calls on %s have not returned within the stop's time limit; they are left "
                "to the disk",
                static_cast<long long>(calls.jobs), calls.name.c_str());
    }
}

void ServerStop::sayIndexEditsLeft(std::chrono::steady_clock::time_point deadline) {
    const size_t waiting = RecordIndexLock::threadsQueued(indexLockPath_);
    if (waiting == 0) return;
    // A lock file held by the recording manager is no disk that does not answer: the line names the holder.
    // The edits' tries have told the lock file's identity, so the holder is read from /proc with no call
    // on the index's disk, where the look-up would wait behind the edits' own calls. Only when no try has
    // opened the lock file is it looked at on the disk threads of its file system, within the time kept
    // for it, and a look that does not return in time says so.
    std::optional<std::string> holder = RecordIndexLock::holderWithoutDisk(indexLockPath_);
    if (!holder) {
        auto answer = std::make_shared<std::promise<std::string>>();
        std::future<std::string> lookedUp = answer->get_future();
        const bool asked = DiskWriterPool::calls().runCall(
            indexLockPath_, [answer, path = indexLockPath_] { answer->set_value(RecordIndexLock::holder(path)); });
        const std::chrono::milliseconds limit = std::min(kIndexHolderWait, timeLeft(deadline));
        if (asked && lookedUp.wait_for(limit) == std::future_status::ready) holder = lookedUp.get();
    }
    logWarn("stopping: %zu edits of the record index wait for its lock file %s, %s; they are not made", waiting,
            indexLockPath_.c_str(), holder ? holder->c_str() : "whose disk does not answer");
}
