#pragma once

#include "archive/RecordTask.h"

#include <mutex>
#include <string>
#include <vector>

// The started tasks: conf/zelkarchiveTask.xml names every task whose recording was started on the
// server and not yet stopped, so that a restarted recording manager stops those recordings when they end.
// Each change republishes the whole file atomically; a file that does not parse is moved aside (".bak",
// ".bak.1", ...) before a new one is written, so the recordings it names are not forgotten without a
// trace. A file that cannot be opened or read now is not damaged: a change is refused with an ERROR
// line naming the reason, the file stays as it is, and the list keeps what was last read.
//
// Safe from any thread (its own mutex); the controller calls it with the channel table's mutex held.
class RecordTaskStore {
public:
    explicit RecordTaskStore(std::string path);

    // Records a started task under its channel's liveId.
    void add(const std::string& liveId, const RecordTask& task);
    // Forgets the first started task of that liveId (later ones of the same liveId stay).
    void remove(const std::string& liveId);
    // A copy of the started tasks in file order (flags false).
    std::vector<RecordTask> getTasks() const;
    // Reads the file again; false when it cannot be read now (the list is then as it was).
    [[nodiscard]] bool reload();

private:
    // Rebuilds the list from the file (mutex_ held); a missing or damaged file gives an empty list. False,
    // with the list untouched, when the file cannot be read now.
    bool load();

    const std::string path_;
    mutable std::mutex mutex_;
    std::vector<RecordTask> tasks_;  // guarded by mutex_
};
