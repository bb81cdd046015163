/*
 * Keeps a mutex-guarded list of paths: add, remove and contains each take the lock for one append
 * or linear scan, so entries keep their insertion order and duplicates count separately.
 */
#include "recording/FlvReindexList.h"

#include <algorithm>

FlvReindexList& FlvReindexList::getInstance() {
    // Never destroyed: a rewrite thread may still unlist its file while the process exits.
    static FlvReindexList* list = new FlvReindexList();
    return *list;
}

void FlvReindexList::add(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.push_back(path);
}

void FlvReindexList::remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first match is erased, so a path added twice stays listed until it is removed
    // twice.
    auto found = std::find(paths_.begin(), paths_.end(), path);
    if (found != paths_.end()) paths_.erase(found);
}

bool FlvReindexList::contains(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
}
