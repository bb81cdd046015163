#pragma once

#include "relay/TransferTask.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// The running tasks of the command port by id (the text of a GUID). Tasks stay until the reaper finds
// them idle for more than 10 s; after that "States" for their id answers a finished status. A task that
// is still completing its output file is never idle, so that status never reads finished before the file
// is.
//
// Safe from any thread. The registry's mutex is held only to add, to read one status and to take idle
// tasks out; idle tasks are destroyed after it is released, so a task that is slow to stop never holds
// up a status request.
class TransferTaskRegistry {
public:
    static constexpr int64_t kIdleLimitMs = 10000;

    // An id that is already present keeps its task (ids are GUIDs and do not repeat).
    void add(const std::string& id, std::unique_ptr<ITransferTask> task);
    // The task's status, or that of a finished task when the id is unknown.
    std::string getStatus(const std::string& id) const;
    // Destroys every task whose last activity lies more than kIdleLimitMs before `nowMs` and that is not
    // finishing its output; returns how many. Called by the reaper thread.
    int reapIdle(int64_t nowMs);
    // The transfer program stops: every pull job ends now, its last record telling the server `reason`
    // (ITransferTask::endForStop), and this returns once they have ended or `limitMs` has passed. The tasks
    // stay: the process ends next.
    void endPulls(const std::string& reason, int64_t limitMs);
    size_t size() const;

    // {"errmsg":"","percent":100,"state":"finish"} and a newline.
    static std::string finishedStatus();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<ITransferTask>> tasks_;  // mutex_
};
