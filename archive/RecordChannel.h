#pragma once

#include "archive/RecordTask.h"

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// One live channel of the media server with its scheduled tasks. A channel records one task at a time:
// `currentTask` is the task that records or is about to start, always one of its tasks.
//
// Not locked itself: every use holds the ChannelTable's mutex.
class RecordChannel {
public:
    // Adds a task whose id is not there yet; null is ignored.
    void addTask(std::unique_ptr<RecordTask> task);
    // Removes and deletes the task (and lets go of it when it is the current task); an absent id changes
    // nothing.
    void removeTask(const std::string& id);
    bool hasTask(const std::string& id) const { return tasks_.count(id) != 0; }
    RecordTask* findTask(const std::string& id) const;
    bool empty() const { return tasks_.empty(); }
    size_t taskCount() const { return tasks_.size(); }
    const std::map<std::string, std::unique_ptr<RecordTask>>& tasks() const { return tasks_; }

    // A changed copy of the recording task, waiting for that recording to stop.
    void setPendingTask(std::unique_ptr<RecordTask> task) { pending_ = std::move(task); }
    RecordTask* pendingTask() const { return pending_.get(); }
    std::unique_ptr<RecordTask> takePendingTask() { return std::move(pending_); }

    RecordTask* currentTask() const { return current_; }
    // `task` must be one of the channel's tasks, or null.
    void setCurrentTask(RecordTask* task) { current_ = task; }

    // The schedule rule at local time `now`: the task whose recording is to be started or stopped, or
    // null when there is nothing to do. Sets the chosen task's recordDate and the channel's current task.
    RecordTask* findDueTask(const std::tm& now);

    // Takes the channel's settings from a GetLiveChannelInfo reply; true when the channel is to be
    // recorded by schedule (recording enabled, record type 1). A reply that is not JSON changes nothing.
    bool parseChannelInfo(const std::string& reply);
    // The bodies of StopRecord and of StartRecord for the current task ("" without one).
    std::string stopRecordBody() const;
    std::string startRecordBody() const;

    int recordType = 0;
    bool recordEnabled = false;
    std::string appName;
    std::string name;

private:
    std::map<std::string, std::unique_ptr<RecordTask>> tasks_;  // by id, ascending byte order
    std::unique_ptr<RecordTask> pending_;
    RecordTask* current_ = nullptr;  // one of tasks_, or null
};

// The scheduled channels by liveId (ascending byte order), shared by the schedule watcher and the
// start/stop controller, each of which holds `mutex` for the whole of its pass.
struct ChannelTable {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<RecordChannel>> channels;  // guarded by mutex

    // The channel of that liveId, made when there is none (mutex held).
    RecordChannel& channelOf(const std::string& liveId);
};
