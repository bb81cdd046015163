/*
 * On each change of the schedule file's stamp, the watcher reads the file and, holding the channel
 * table's mutex, merges the fresh tasks into the existing channels, adds the new ones, and on the
 * very first merge re-attaches the store's started tasks. The stamp is remembered only after a
 * successful read, so an unreadable version is retried on every pass. Tasks that are not recording
 * are changed or removed at once. Recording ones are only flagged (ended, deleted) or given a
 * pending replacement, leaving the actual stop to the controller.
 */
#include "archive/ScheduleWatcher.h"

#include "common/Log.h"
#include "platform/Clock.h"

#include <vector>

ScheduleWatcher::ScheduleWatcher(std::string schedulePath, ChannelTable& table, RecordTaskStore& store)
    : schedulePath_(std::move(schedulePath)), table_(table), store_(store) {}

bool ScheduleWatcher::pass() {
    const FileStamp stamp = fileStamp(schedulePath_);
    // A missing file does nothing and leaves lastSeen_ as it is, so a deleted schedule never
    // clears the table.
    if (stamp.missing() || stamp == lastSeen_) return false;
    // Neither file is taken for empty while it cannot be read: the schedule would stop every task, and
    // the started tasks would never be stopped. The pass is tried again next time.
    if (firstPass_ && !store_.reload()) return false;
    std::string why;
    std::optional<FreshTasks> read = readScheduleFile(schedulePath_, why);
    if (!read) {
        // Logs once per run of failures; the flag is cleared by the next successful read.
        if (!unreadableSaid_) {
            logError("%s %s: the schedule is left as it was until it can be read", schedulePath_.c_str(), why.c_str());
        }
        unreadableSaid_ = true;
        return false;
    }
    unreadableSaid_ = false;
    lastSeen_ = stamp;
    // The local time is taken once, before the lock, and every mustRestart call of this merge uses
    // it.
    const std::tm now = platform::localNow();
    FreshTasks fresh = std::move(*read);

    int found = 0;
    {
        // Merge, addition and re-attachment all happen under one lock, so the controller never
        // sees a half-merged table.
        std::lock_guard<std::mutex> lock(table_.mutex);
        found = mergeExisting(fresh, now);
        addNew(fresh);
        // Re-attachment comes after addNew, so each started task finds its schedule task already
        // in its channel and only ones the schedule lacks become orphans.
        if (firstPass_) {
            reattachStartedTasks(table_, store_);
            firstPass_ = false;
        }
    }
    logDebug("zelkarchive.xml changed fixnum %d", found);
    return true;
}

void ScheduleWatcher::letGo(RecordChannel& channel, RecordTask& task) {
    if (!task.recording) {
        channel.removeTask(task.id);
        return;
    }
    task.ended = true;
    task.deleted = true;
}

// Example at 10:00: a start time moved to 11:00 restarts the task, but one moved to 09:00 does
// not, because it has already passed today. A days change restarts only when today is no longer
// listed.
bool ScheduleWatcher::mustRestart(const RecordTask& old, const RecordTask& fresh, const std::tm& now) {
    if (fresh.name != old.name) return true;
    if (fresh.startTime != old.startTime && secondsOfDayText(fresh.startTime) >= secondsOfDay(now)) return true;
    return fresh.daysOfWeek != old.daysOfWeek && !listsWeekday(fresh.daysOfWeek, now.tm_wday);
}

int ScheduleWatcher::mergeExisting(const FreshTasks& fresh, const std::tm& now) {
    int found = 0;
    for (auto channelIt = table_.channels.begin(); channelIt != table_.channels.end();) {
        const std::string& liveId = channelIt->first;
        RecordChannel& channel = *channelIt->second;
        // The task pointers are copied first because letGo may remove tasks from channel.tasks()
        // while this loop runs.
        std::vector<RecordTask*> tasks;
        for (const auto& [id, task] : channel.tasks()) tasks.push_back(task.get());
        for (RecordTask* old : tasks) {
            auto freshIt = fresh.find(old->id);
            if (freshIt == fresh.end()) {
                logDebug("delete task id %s liveId %s recordstate %s", old->id.c_str(), liveId.c_str(),
                         old->recording ? "true" : "false");
                letGo(channel, *old);
                continue;
            }
            ++found;
            const RecordTask& newer = *freshIt->second;
            // The old copy is let go here. Its new channel has no task with this id, so addNew
            // adds the fresh copy there.
            if (newer.liveId != liveId) {
                letGo(channel, *old);  // it joins its new channel with the new tasks
            } else if (!old->recording) {
                old->copyScheduleFrom(newer);
            } else if (mustRestart(*old, newer, now)) {
                // The running copy is flagged to end, and a fresh copy with the same id waits as
                // the channel's pending task.
                old->ended = true;
                auto pending = std::make_unique<RecordTask>();
                pending->id = newer.id;
                pending->copyScheduleFrom(newer);
                channel.setPendingTask(std::move(pending));
            } else {
                old->copyScheduleFrom(newer);  // a changed end time takes effect through the schedule rule
            }
        }
        if (channel.empty()) {
            // erase returns the next iterator, which keeps the loop valid while channels are
            // removed.
            channelIt = table_.channels.erase(channelIt);
        } else {
            ++channelIt;
        }
    }
    return found;
}

void ScheduleWatcher::addNew(FreshTasks& fresh) {
    for (auto& [id, task] : fresh) {
        RecordChannel& channel = table_.channelOf(task->liveId);
        // A task found again stays in its channel, and its fresh copy is skipped; clear() below
        // frees these skipped copies.
        if (channel.hasTask(id)) continue;  // merged above
        logDebug("add task id %s liveId %s", id.c_str(), task->liveId.c_str());
        channel.addTask(std::move(task));
    }
    fresh.clear();
}

void reattachStartedTasks(ChannelTable& table, const RecordTaskStore& store) {
    for (const RecordTask& started : store.getTasks()) {
        RecordChannel& channel = table.channelOf(started.liveId);
        RecordTask* task = channel.findTask(started.id);
        if (task == nullptr) {
            // The schedule no longer has it: its recording is stopped at the next pass, then it goes.
            auto orphan = std::make_unique<RecordTask>();
            orphan->id = started.id;
            orphan->liveId = started.liveId;
            orphan->startTime = started.startTime;
            orphan->endTime = started.endTime;
            orphan->daysOfWeek = started.daysOfWeek;
            orphan->ended = true;
            orphan->deleted = true;
            task = orphan.get();
            channel.addTask(std::move(orphan));
        }
        // Found tasks and orphans alike become recording and are set as the channel's current
        // task.
        task->recording = true;
        channel.setCurrentTask(task);
    }
}
