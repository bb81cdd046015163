#pragma once

#include <atomic>
#include <deque>
#include <mutex>

class IoBuffer;

// A first-in first-out queue of buffers passed between a producer and a consumer thread; it owns what
// it holds. push, pop and clear are safe between threads; size is a hint read without the lock.
class IoBufferQueue {
public:
    IoBufferQueue() = default;
    ~IoBufferQueue();
    IoBufferQueue(const IoBufferQueue&) = delete;
    IoBufferQueue& operator=(const IoBufferQueue&) = delete;

    // Takes the buffer; null is ignored.
    void push(IoBuffer* buffer);
    // The first buffer, which the caller then owns, or null when the queue is empty.
    IoBuffer* pop();
    int size() const { return m_size.load(std::memory_order_relaxed); }
    // Deletes every queued buffer.
    void clear();

private:
    std::deque<IoBuffer*> m_queue;  // m_mutex; owned
    std::mutex m_mutex;
    std::atomic<int> m_size{0};  // written under m_mutex, read without it
};
