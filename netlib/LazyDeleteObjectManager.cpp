#include "netlib/LazyDeleteObjectManager.h"

#include <chrono>

#include "netlib/BaseObject.h"
#include "common/ThreadName.h"
#include "platform/Clock.h"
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
    std::vector<BaseObject*> held;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        held.swap(m_pending);
    }
    for (BaseObject* object : held) {
        delete object;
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
        bool listed = false;
        for (auto it = m_pending.rbegin(); it != m_pending.rend() && !listed; ++it) listed = *it == object;
        if (!listed) m_pending.push_back(object);
        m_sweepAsked = m_sweepAsked || delay == Delay::kZero;
    }
    if (delay == Delay::kZero) m_wake.notify_all();
    if (delay == Delay::kZeroByTheAdder) sweep();
}

void LazyDeleteObjectManager::sweep() {
    std::vector<BaseObject*> expired;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto now = static_cast<uint32_t>(platform::nowMs());
        const int minimumAgeMs = m_minimumAgeMs.load();
        const bool atOnce = m_delay.load() != Delay::kMinimumAge;
        for (size_t i = m_pending.size(); i-- > 0;) {
            auto age = static_cast<int32_t>(now - static_cast<uint32_t>(m_pending[i]->getTime()));
            if ((atOnce || age > minimumAgeMs) && !m_pending[i]->isHeld()) {
                expired.push_back(m_pending[i]);
                m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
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
            for (size_t i = m_pending.size(); i-- > 0;) {
                if (m_pending[i]->isHeld()) continue;
                unheld.push_back(m_pending[i]);
                m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(i));
            }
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
    return m_pending.size();
}

void LazyDeleteObjectManager::run(int sweepPeriodMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        m_wake.wait_for(lock, std::chrono::milliseconds(sweepPeriodMs), [this] { return m_stopping || m_sweepAsked; });
        if (m_stopping) break;
        m_sweepAsked = false;
        lock.unlock();
        sweep();
        lock.lock();
    }
}
