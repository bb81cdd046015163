/*
 * Guards a deque of owned buffer pointers with one mutex and a condition variable. push appends
 * and wakes one waiter, pop and waitPop take from the front, and every change republishes the
 * count in m_size for reads without the lock.
 */
#include "netlib/IoBufferQueue.h"

#include "netlib/IoBuffer.h"

IoBufferQueue::~IoBufferQueue() { clear(); }

void IoBufferQueue::push(IoBuffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(buffer);
        m_size.store(static_cast<int>(m_queue.size()), std::memory_order_relaxed);
    }
    m_changed.notify_one();
}

IoBuffer* IoBufferQueue::pop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return takeFirstLocked();
}

IoBuffer* IoBufferQueue::waitPop(const std::function<bool()>& stopped) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked again on each wake, so a spurious wake-up, or a notify for a buffer
    // that another consumer already took, puts the thread back to sleep.
    m_changed.wait(lock, [&] { return !m_queue.empty() || stopped(); });
    return takeFirstLocked();
}

void IoBufferQueue::wakeWaiters() {
    // Taken so that a waiter is either before its look at `stopped` or already asleep.
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_changed.notify_all();
}

IoBuffer* IoBufferQueue::takeFirstLocked() {
    if (m_queue.empty()) {
        return nullptr;
    }
    IoBuffer* buffer = m_queue.front();
    m_queue.pop_front();
    m_size.store(static_cast<int>(m_queue.size()), std::memory_order_relaxed);
    return buffer;
}

void IoBufferQueue::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (IoBuffer* buffer : m_queue) {
        delete buffer;
    }
    m_queue.clear();
    m_size.store(0, std::memory_order_relaxed);
}
