/*
 * Keeps the one preset stream in a function-local atomic pointer and lets callers wait for its
 * first media. createOnce makes it under a static mutex and hands it to the registry. pushMessage
 * sets the first-media flag once the stream has data and runs the queued waiters outside the lock.
 * whenFirstMedia queues a callback with a time-limit task, or runs it at once when the flag is
 * set.
 */
#include "streams/PresetBroadcastStream.h"

#include "common/Log.h"
#include "common/PacedTaskPool.h"
#include "streams/ClientBroadcastStreamManager.h"

#include <memory>

namespace {

std::atomic<PresetBroadcastStream*>& presetStream() {
    static std::atomic<PresetBroadcastStream*> stream{nullptr};
    return stream;
}

}  // namespace

ClientBroadcastStream* PresetBroadcastStream::current() { return presetStream().load(); }

PresetBroadcastStream* PresetBroadcastStream::createOnce(const std::string& path) {
    static std::mutex creation;
    std::lock_guard<std::mutex> lock(creation);
    if (presetStream().load() != nullptr) return nullptr;
    // Never deleted: players anywhere may hold it until the process ends.
    auto* stream = new PresetBroadcastStream();
    stream->setFiles(path);
    stream->start();
    presetStream() = stream;
    ClientBroadcastStreamManager::getInstance().setPresetStream(stream);
    logInfo("the preset stream plays %s", path.c_str());
    return stream;
}

void PresetBroadcastStream::pushMessage(BaseMessage* message) {
    FLVBroadcastStream::pushMessage(message);
    // Once told, the acquire load skips the lock; a late second thread that gets past it swaps an
    // already empty list, so no waiter runs twice.
    if (m_firstMediaTold.load(std::memory_order_acquire) || !hasData()) return;
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard<std::mutex> lock(m_waitersMutex);
        m_firstMediaTold.store(true, std::memory_order_release);
        waiters.swap(m_waiters);
    }
    for (std::function<void()>& waiter : waiters) waiter();
}

void PresetBroadcastStream::whenFirstMedia(std::function<void()> then, int limitMs) {
    // Whichever of the first media and the limit comes first runs it.
    auto pending = std::make_shared<std::function<void()>>(std::move(then));
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // Only the first of the media and the timer runs the callback.
    auto once = [pending, ran] {
        if (!ran->exchange(true)) (*pending)();
    };
    {
        std::lock_guard<std::mutex> lock(m_waitersMutex);
        if (!m_firstMediaTold.load()) {
            m_waiters.push_back(once);
            (void)PacedTaskPool::shared().schedule(
                [once] {
                    once();
                    return int64_t(-1);
                },
                limitMs);
            return;
        }
    }
    once();
}
