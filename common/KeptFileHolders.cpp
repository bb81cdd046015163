/*
 * Keeps one process-wide list of holder pointers under one mutex. add and remove edit it;
 * letGoUnread finds the descriptor's file by device and inode, gathers what every listed holder
 * gives up, and frees that after the lock is let go.
 */
#include "common/KeptFileHolders.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

std::mutex& holdersMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<KeptFileHolders::Holder*>& holders() {
    static std::vector<KeptFileHolders::Holder*> listed;
    return listed;
}

}  // namespace

void KeptFileHolders::add(Holder* holder) {
    const std::lock_guard<std::mutex> lock(holdersMutex());
    holders().push_back(holder);
}

void KeptFileHolders::remove(Holder* holder) {
    // The same lock guards letGoUnread's loop, so remove waits for an ask that is going through
    // the list, and a removed holder is never called after remove returns.
    const std::lock_guard<std::mutex> lock(holdersMutex());
    std::vector<Holder*>& listed = holders();
    listed.erase(std::remove(listed.begin(), listed.end(), holder), listed.end());
}

bool KeptFileHolders::letGoUnread(int descriptor) {
    struct stat info {};
    // A descriptor that fstat rejects asks no holder and gives false.
    if (fstat(descriptor, &info) != 0) return false;
    std::vector<std::shared_ptr<void>> taken;
    {
        const std::lock_guard<std::mutex> lock(holdersMutex());
        for (Holder* holder : holders()) {
            if (std::shared_ptr<void> file = holder->takeUnread(info.st_dev, info.st_ino)) taken.push_back(std::move(file));
        }
    }
    // Freed here, outside the list's lock: letting go of a lock on a network mount waits for its server.
    const bool letGo = !taken.empty();
    taken.clear();
    return letGo;
}
