#include "http/HttpDeliveryLine.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include "common/Log.h"

std::atomic<int> HttpDeliveryLine::s_liveThreads{0};

bool HttpDeliveryLine::idle() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks.empty() && !m_taskRunning;
}

bool HttpDeliveryLine::post(Task task) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_ending) return true;  // the session is gone: nothing is owed to it
    m_tasks.push_back(std::move(task));
    if (m_threadAlive) {
        // Woken after the unlock, so that the thread does not wake only to wait for the mutex.
        lock.unlock();
        m_wake.notify_one();
        return true;
    }
    try {
        ++s_liveThreads;
        std::thread([this] {
            run();
            --s_liveThreads;
        }).detach();
    } catch (const std::system_error& error) {
        --s_liveThreads;
        logError("HTTP delivery thread create error %d", error.code().value());
        m_tasks.pop_back();
        return false;
    }
    m_threadAlive = true;
    return true;
}

void HttpDeliveryLine::end(std::function<void()> ended) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ending = true;
    m_tasks.clear();
    if (m_threadAlive) {
        m_onEnded = std::move(ended);
        m_wake.notify_one();
        return;
    }
    lock.unlock();
    ended();
}

void HttpDeliveryLine::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_tasks.empty() && !m_ending) {
            m_wake.wait_for(lock, std::chrono::milliseconds(kLingerMs),
                            [this] { return !m_tasks.empty() || m_ending; });
        }
        if (m_ending) {
            m_threadAlive = false;
            std::function<void()> ended = std::move(m_onEnded);
            lock.unlock();
            // The last use of this object besides leaving its mutex.
            if (ended) ended();
            return;
        }
        if (m_tasks.empty()) {
            m_threadAlive = false;
            return;
        }
        Task task = std::move(m_tasks.front());
        m_tasks.pop_front();
        m_taskRunning = true;
        lock.unlock();
        try {
            task();
        } catch (const std::exception& error) {
            m_failed(error.what());
        } catch (...) {
            m_failed("unknown exception");
        }
        task = nullptr;
        lock.lock();
        m_taskRunning = false;
    }
}
