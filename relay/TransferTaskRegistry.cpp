#include "relay/TransferTaskRegistry.h"

#include "common/JsonText.h"

#include <json/value.h>

#include <chrono>
#include <vector>

void TransferTaskRegistry::add(const std::string& id, std::unique_ptr<ITransferTask> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.emplace(id, std::move(task));
}

std::string TransferTaskRegistry::getStatus(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = tasks_.find(id);
    if (found == tasks_.end()) return finishedStatus();
    return found->second->statusJson();
}

int TransferTaskRegistry::reapIdle(int64_t nowMs) {
    std::vector<std::unique_ptr<ITransferTask>> idle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto entry = tasks_.begin(); entry != tasks_.end();) {
            const ITransferTask& task = *entry->second;
            if (nowMs - task.lastActivityMs() > kIdleLimitMs && !task.finishingOutput()) {
                idle.push_back(std::move(entry->second));
                entry = tasks_.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    // Destroyed here, outside the lock: stopping a task joins its thread.
    const int count = static_cast<int>(idle.size());
    idle.clear();
    return count;
}

void TransferTaskRegistry::endPulls(const std::string& reason, int64_t limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    // Under the lock, so that the reaper destroys none of them meanwhile. Every one is told before any is
    // waited for: they end side by side, within the one limit.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ITransferTask*> ending;
    for (const auto& entry : tasks_) {
        if (entry.second->endForStop(reason)) ending.push_back(entry.second.get());
    }
    for (ITransferTask* task : ending) (void)task->endedBy(deadline);
}

size_t TransferTaskRegistry::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

std::string TransferTaskRegistry::finishedStatus() {
    Json::Value status;
    status["state"] = "finish";
    status["percent"] = 100;
    status["errmsg"] = "";
    return toJsonText(status);
}
