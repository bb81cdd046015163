#pragma once

#include "relay/CommandSocket.h"
#include "relay/CpuUsageMeter.h"
#include "relay/TransferTask.h"
#include "relay/TransferTaskRegistry.h"

#include <atomic>
#include <string>

// Serves one request of the command port at a time: reads the command and its data, and makes a task,
// answers a status or the CPU usage, or closes the connection for an unknown command. Commands that
// make a task hand it the connection; the id or final status is answered on a duplicate of it, so the
// connection stays open for the task.
//
// Only the dispatcher thread calls handle; stop may be called from any thread.
class CommandDispatcher {
public:
    // Pause between two looks at a running task's status while a command waits for its end.
    static constexpr int kStatusPollMs = 1000;

    // `registry` and `factory` are not owned and outlive the dispatcher.
    CommandDispatcher(TransferTaskRegistry& registry, ITransferTaskFactory& factory);

    // One request on an accepted connection, whose receive time-out bounds each read.
    void handle(UniqueSocket connection);
    // Ends a wait for a task's final status early (shutting down).
    void stop() { stopping_ = true; }

private:
    enum class Action { MakeTask, AnswerStatus, AnswerCpuUsage };
    enum class Reply { None, TaskId, FinalStatus };
    struct TaskCommand;

    void makeTask(const TaskCommand& entry, const std::string& data, UniqueSocket connection);
    std::string waitForFinalStatus(const std::string& id);

    TransferTaskRegistry& registry_;
    ITransferTaskFactory& factory_;
    CpuUsageMeter cpuUsage_;
    std::atomic<bool> stopping_{false};
};
