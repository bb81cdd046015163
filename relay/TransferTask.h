#pragma once

#include "relay/CommandSocket.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// The task types of the command port, by the number each kind of task carries.
enum class TransferTaskType : int {
    StreamTransfer = 0,
    SplitPlayItemLive = 1,
    PullStream = 2,
    GetStreamInfo = 3,
    StartSplit = 4,
    M3U8Split = 5,
    ThumbImg = 6,
    Transfer = 7,
    Combine = 8,
};

// One job that a command made: the registry reads its status and last activity, and reaps it when it
// has been idle too long. The task owns the connection its command came on.
class ITransferTask {
public:
    // Stops the task's work, waits for its thread and closes its connection.
    virtual ~ITransferTask() = default;
    // Milliseconds of the platform clock (platform::nowMs) when the task last made progress.
    // Safe from any thread.
    virtual int64_t lastActivityMs() const = 0;
    // True while the task completes its output file (an MP4 rebuild of a long recording takes minutes
    // without other progress): such a task is not idle. Safe from any thread.
    virtual bool finishingOutput() const { return false; }
    // The status reply: a compact JSON object with "errmsg", "percent" and "state" ("ok" while it runs,
    // then "finish" or "error"), followed by "\n". Safe from any thread.
    virtual std::string statusJson() const = 0;
    // The transfer program stops: a pull job ends its work now, without waiting for it, and its last record
    // tells the server `reason`; true for such a job. Other tasks are left to the program's end, which stops
    // them where they are (a file they write is not completed as if it were whole). Safe from any thread.
    virtual bool endForStop(const std::string& /*reason*/) { return false; }
    // Whether the task's work has ended, waiting until `deadline` at most. Safe from any thread.
    virtual bool endedBy(std::chrono::steady_clock::time_point /*deadline*/) { return true; }
};

// Makes the task for a command: its type, the command's data and the connection, which the task keeps.
// Called only on the dispatcher thread.
class ITransferTaskFactory {
public:
    virtual ~ITransferTaskFactory() = default;
    virtual std::unique_ptr<ITransferTask> create(TransferTaskType type, const std::string& data,
                                                  UniqueSocket connection) = 0;
};
