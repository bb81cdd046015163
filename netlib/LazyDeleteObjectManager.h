#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

class BaseObject;

// Deletes objects that other threads may still be using some time after their owner let go of them:
// ended sessions, removed streams. An object handed over is deleted by the first sweep that finds it
// older than 30000 ms; sweeps run every 10000 ms, so deletion comes 30 to 40 s after the last add.
// The age is the 32-bit difference of ticks, right across the wrap of the tick counter. An object that
// is still held (BaseObject::isHeld: a reply waiting for another program holds its session) is kept
// until a sweep finds it old enough and no longer held, however long that takes.
//
// The process's instance (getInstance) is never destroyed, so that threads still handing objects over
// while the process exits are safe; objects pending then are left alone. Tests make their own instance
// or empty the process's one with deleteAllNow().
class LazyDeleteObjectManager {
public:
    static constexpr int defaultSweepPeriodMs = 10000;
    static constexpr int defaultMinimumAgeMs = 30000;

    // The process's instance; the first call starts its sweep thread.
    static LazyDeleteObjectManager* getInstance();

    // Starts a sweep thread that runs every sweepPeriodMs (none when sweepPeriodMs is 0 or less).
    explicit LazyDeleteObjectManager(int sweepPeriodMs = defaultSweepPeriodMs,
                                     int minimumAgeMs = defaultMinimumAgeMs);
    // Stops the sweep thread and deletes what is still pending, held or not.
    virtual ~LazyDeleteObjectManager();
    LazyDeleteObjectManager(const LazyDeleteObjectManager&) = delete;
    LazyDeleteObjectManager& operator=(const LazyDeleteObjectManager&) = delete;

    // Takes the object; its wait starts again when it was already pending. Null is ignored.
    // Safe from any thread, also from the destructor of an object being deleted.
    void add(BaseObject* object);
    // One sweep: deletes the objects older than the minimum age and not held, outside the lock.
    void sweep();
    // Deletes everything pending now that is not held (tests, and orderly shutdown).
    void deleteAllNow();
    // Test hook: the age from which a sweep deletes (tests shorten it to run a deletion now).
    void setMinimumAgeMs(int minimumAgeMs) { m_minimumAgeMs.store(minimumAgeMs); }
    size_t pendingCount() const;

private:
    void run(int sweepPeriodMs);

    std::vector<BaseObject*> m_pending;  // m_mutex; owned
    mutable std::mutex m_mutex;
    std::atomic<int> m_minimumAgeMs;
    std::condition_variable m_wake;
    bool m_stopping = false;  // m_mutex
    std::thread m_thread;
};
