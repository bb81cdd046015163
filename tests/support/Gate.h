#pragma once

#include <condition_variable>
#include <mutex>

namespace testsupport {

// Where a test holds other threads, such as a disk writer's job standing in for a write that the disk
// does not finish: pass() waits while the gate is shut. It counts the threads that came to it, so that
// a test can wait until one is held. Open it before it goes.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void shut() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrivals_;
        opened_.wait(lock, [this] { return open_; });
    }
    int arrivals() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    int arrivals_ = 0;
};

}  // namespace testsupport
