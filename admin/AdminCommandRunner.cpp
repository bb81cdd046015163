#include "admin/AdminCommandRunner.h"

#include <system_error>
#include <thread>

AdminCommandRunner::~AdminCommandRunner() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_running == 0; });
}

bool AdminCommandRunner::start(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_running;
    }
    try {
        std::thread([this, job = std::move(job)]() mutable {
            job();
            job = nullptr;  // what the job holds goes before the runner may
            std::lock_guard<std::mutex> lock(m_mutex);
            if (--m_running == 0) m_idle.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_running == 0) m_idle.notify_all();
        return false;
    }
}
