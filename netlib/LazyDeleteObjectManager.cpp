#include "netlib/LazyDeleteObjectManager.h"

#include <chrono>

#include "netlib/BaseObject.h"
#include "platform/Clock.h"

LazyDeleteObjectManager* LazyDeleteObjectManager::getInstance() {
    static auto* instance = new LazyDeleteObjectManager();
    return instance;
}

LazyDeleteObjectManager::LazyDeleteObjectManager(int sweepPeriodMs, int minimumAgeMs) : m_minimumAgeMs(minimumAgeMs) {
    if (sweepPeriodMs > 0) {
        m_thread = std::thread([this, sweepPeriodMs] { run(sweepPeriodMs); });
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
}

void LazyDeleteObjectManager::add(BaseObject* object) {
    if (object == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    object->resetTime();
    for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it) {
        if (*it == object) {
            return;
        }
    }
    m_pending.push_back(object);
}

void LazyDeleteObjectManager::sweep() {
    std::vector<BaseObject*> expired;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto now = static_cast<uint32_t>(platform::nowMs());
        for (size_t i = m_pending.size(); i-- > 0;) {
            auto age = static_cast<int32_t>(now - static_cast<uint32_t>(m_pending[i]->getTime()));
            if (age > m_minimumAgeMs) {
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
    // Destructors may hand further objects over, so repeat until nothing is left.
    for (;;) {
        std::vector<BaseObject*> all;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            all.swap(m_pending);
        }
        if (all.empty()) {
            return;
        }
        for (BaseObject* object : all) {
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
        if (m_wake.wait_for(lock, std::chrono::milliseconds(sweepPeriodMs), [this] { return m_stopping; })) {
            break;
        }
        lock.unlock();
        sweep();
        lock.lock();
    }
}
