#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class IoBuffer;

// A first-in first-out queue of buffers passed between a producer and a consumer thread; it owns what
// it holds. push, pop, waitPop, wakeWaiters and clear are safe between threads; size is a hint read
// without the lock.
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
    // The first buffer, waiting for one while the queue is empty and `stopped` does not hold; null once
    // the queue is empty and `stopped` holds. Whoever makes `stopped` hold calls wakeWaiters afterwards,
    // so that a waiter sees it at once. `stopped` is called with the queue's lock held.
    IoBuffer* waitPop(const std::function<bool()>& stopped);
    void wakeWaiters();
    int size() const { return m_size.load(std::memory_order_relaxed); }
    // Deletes every queued buffer.
    void clear();

private:
    IoBuffer* takeFirstLocked();  // with m_mutex held

    std::deque<IoBuffer*> m_queue;  // m_mutex; owned
    std::mutex m_mutex;
    std::condition_variable m_changed;  // with m_mutex: a buffer was pushed, or wakeWaiters
    std::atomic<int> m_size{0};  // written under m_mutex, read without it
};
