#include "netlib/LazyDeleteObjectManager.h"

#include <chrono>

#include "netlib/BaseObject.h"
#include "common/ThreadName.h"
#include "platform/Clock.h"
#include "platform/FreeMemory.h"
#include "platform/TestPeriods.h"

LazyDeleteObjectManager* LazyDeleteObjectManager::getInstance() {
    static auto* instance = [] {
        auto* made = new LazyDeleteObjectManager();
        if (!platform::testText(atOnceVariable).empty()) made->setDelay(Delay::kZero);
        return made;
    }();
    return instance;
}

LazyDeleteObjectManager::LazyDeleteObjectManager(int sweepPeriodMs, int minimumAgeMs) : m_minimumAgeMs(minimumAgeMs) {
    if (sweepPeriodMs > 0) {
        m_thread = std::thread([this, sweepPeriodMs] { run(sweepPeriodMs); });
        nameThread(m_thread, "deferred-delete");
    }
}

LazyDeleteObjectManager::~LazyDeleteObjectManager() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    deleteAllNow();
    // What is still held has outlived its manager: it is deleted all the same, as nothing else owns it.
    // deleteAllNow left only latest entries, all among the held ones.
    std::vector<Entry> held;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        held.swap(m_heldOld);
        m_handedOver.clear();
        m_marks.clear();
    }
    for (const Entry& entry : held) {
        delete entry.object;
    }
}

void LazyDeleteObjectManager::add(BaseObject* object) {
    if (object == nullptr) {
        return;
    }
    const Delay delay = m_delay.load();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        object->resetTime();
        const uint64_t mark = ++m_lastMark;
        m_marks[object] = mark;
        m_handedOver.push_back(Entry{object, mark, static_cast<uint32_t>(object->getTime())});
        m_sweepAsked = m_sweepAsked || delay == Delay::kZero;
    }
    if (delay == Delay::kZero) m_wake.notify_all();
    if (delay == Delay::kZeroByTheAdder) sweep();
}

std::vector<BaseObject*> LazyDeleteObjectManager::takeExpiredLocked(bool all) {
    std::vector<BaseObject*> expired;
    // The held ones first: an entry of theirs that a later hand-over made stale is dropped here, before
    // the later entry (looked at below) may delete the object.
    size_t kept = 0;
    for (const Entry& entry : m_heldOld) {
        if (!isLatestLocked(entry)) continue;
        if (entry.object->isHeld()) {
            m_heldOld[kept++] = entry;
        } else {
            expired.push_back(entry.object);
        }
    }
    m_heldOld.resize(kept);
    const auto now = static_cast<uint32_t>(platform::nowMs());
    const int minimumAgeMs = m_minimumAgeMs.load();
    while (!m_handedOver.empty()) {
        const Entry entry = m_handedOver.front();
        if (isLatestLocked(entry)) {
            // Hand-overs are in time order: the first one too young ends the look.
            const auto age = static_cast<int32_t>(now - entry.handedOverAt);
            if (!all && age <= minimumAgeMs) break;
            if (entry.object->isHeld()) {
                m_heldOld.push_back(entry);
            } else {
                expired.push_back(entry.object);
            }
        }
        m_handedOver.pop_front();
    }
    for (const BaseObject* object : expired) m_marks.erase(object);
    return expired;
}

void LazyDeleteObjectManager::sweep() {
    std::vector<BaseObject*> expired;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        expired = takeExpiredLocked(m_delay.load() != Delay::kMinimumAge);
    }
    for (BaseObject* object : expired) {
        delete object;
    }
}

void LazyDeleteObjectManager::deleteAllNow() {
    // Destructors may hand further objects over (or let go of held ones), so repeat until a round
    // deletes nothing.
    for (;;) {
        std::vector<BaseObject*> unheld;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            unheld = takeExpiredLocked(true);
        }
        if (unheld.empty()) {
            return;
        }
        for (BaseObject* object : unheld) {
            delete object;
        }
    }
}

size_t LazyDeleteObjectManager::pendingCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_marks.size();
}

void LazyDeleteObjectManager::run(int sweepPeriodMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        const bool asked =
            m_wake.wait_for(lock, std::chrono::milliseconds(sweepPeriodMs), [this] { return m_stopping || m_sweepAsked; });
        if (m_stopping) break;
        m_sweepAsked = false;
        lock.unlock();
        sweep();
        if (!asked) platform::giveFreeMemoryBack();
        lock.lock();
    }
}
