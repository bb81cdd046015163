/*
 * Keeps the process-wide split-job sender behind an atomic pointer that starts at, and falls back
 * to, a sender that drops each job.
 */
#include "streams/PlayListSplitJobs.h"

#include "common/Log.h"

#include <atomic>

namespace {

class DroppedSplitJobs : public IPlayListSplitJobs {
public:
    void sendSplitPlayItemLive(const std::string&) override {
        logWarn("splitPlayItemLive: no transfer program is connected yet; the split job is dropped");
    }
};

DroppedSplitJobs dropped;
std::atomic<IPlayListSplitJobs*> installed{&dropped};

}  // namespace

// Null restores the dropping sender, so playListSplitJobs never hands out null.
void installPlayListSplitJobs(IPlayListSplitJobs* jobs) { installed.store(jobs != nullptr ? jobs : &dropped); }

IPlayListSplitJobs& playListSplitJobs() { return *installed.load(); }
