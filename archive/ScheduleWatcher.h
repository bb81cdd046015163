#pragma once

#include "archive/RecordChannel.h"
#include "archive/RecordTaskStore.h"
#include "archive/ScheduleFile.h"

#include <ctime>
#include <map>
#include <memory>
#include <string>

// Keeps the channel table in step with the schedule file: when the file changes it is read again and
// merged into the running schedule without disturbing recordings that are still valid. A recording
// whose task left the file, moved to another channel or changed so that it must start again is marked
// for the controller to stop (with the changed copy waiting as the channel's pending task).
//
// One thread calls pass(); it takes the channel table's mutex for the merge.
class ScheduleWatcher {
public:
    static constexpr int kPeriodMs = 2000;

    ScheduleWatcher(std::string schedulePath, ChannelTable& table, RecordTaskStore& store);

    // Merges the file when its stamp differs from the last one seen; false when there was nothing to do,
    // or when the schedule (or, before the first merge, the store) cannot be read now (one ERROR line
    // until it can): the next pass tries again. After the first merge the started tasks of the store,
    // read again for it, are re-attached.
    bool pass();

private:
    using FreshTasks = std::map<std::string, std::unique_ptr<RecordTask>>;
    // The existing tasks against the fresh ones; the number of existing tasks found again.
    int mergeExisting(const FreshTasks& fresh, const std::tm& now);
    // Whether a recording task must stop and start again to follow its fresh version.
    static bool mustRestart(const RecordTask& old, const RecordTask& fresh, const std::tm& now);
    // A task that is no longer this channel's: removed at once, or marked for the controller to stop.
    static void letGo(RecordChannel& channel, RecordTask& task);
    void addNew(FreshTasks& fresh);

    const std::string schedulePath_;
    ChannelTable& table_;
    RecordTaskStore& store_;
    FileStamp lastSeen_;
    bool firstPass_ = true;
    bool unreadableSaid_ = false;  // the schedule's last read failed and that was logged
};

// Once, after the first merge (the table's mutex held): each started task of the store becomes its
// channel's recording current task again, or, when the schedule no longer has it, a task marked to be
// stopped and removed.
void reattachStartedTasks(ChannelTable& table, const RecordTaskStore& store);
