#include "netlib/IoBufferQueue.h"

#include "netlib/IoBuffer.h"

IoBufferQueue::~IoBufferQueue() { clear(); }

void IoBufferQueue::push(IoBuffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(buffer);
    m_size.store(static_cast<int>(m_queue.size()), std::memory_order_relaxed);
}

IoBuffer* IoBufferQueue::pop() {
    std::lock_guard<std::mutex> lock(m_mutex);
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
