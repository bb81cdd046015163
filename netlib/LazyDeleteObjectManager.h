#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

class BaseObject;

// Deletes objects that other threads may still be using some time after their owner let go of them, where
// no count says when the last of them is done (see docs/architecture.md: removed streams, dropped push
// engines). An object handed over is deleted by the first sweep that finds it
// older than 30000 ms; sweeps run every 10000 ms, so deletion comes 30 to 40 s after the last add.
// The age is the 32-bit difference of ticks, right across the wrap of the tick counter. An object that
// is still held (BaseObject::isHeld: a reply waiting for another program holds its session) is kept
// until a sweep finds it old enough and no longer held, however long that takes.
//
// Cost: a hand-over is constant time whatever is pending (a flood of closed connections hands over
// thousands of objects a second), and a sweep is linear in the entries it looks at. Hand-overs wait in
// the order they were made; an object handed over again gets a new entry and a new mark, and its older
// entry, which no longer matches the mark, is passed over. Entries old enough whose object is still held
// wait apart, and each sweep looks at them again.
//
// The delay is a margin, not what keeps an object alive: whatever another thread may still use after the
// object's end holds it by a counted reference. The tests check that with the delay at zero (Delay).
//
// After each periodic sweep the thread gives the allocator's free pages back to the system
// (platform::giveFreeMemoryBack): what a burst of clients made the process hold goes back within a sweep
// period of their end, and no loop runs the look through the heap.
//
// The process's instance (getInstance) is never destroyed, so that threads still handing objects over
// while the process exits are safe; objects pending then are left alone. Tests make their own instance
// or empty the process's one with deleteAllNow().
class LazyDeleteObjectManager {
public:
    static constexpr int defaultSweepPeriodMs = 10000;
    static constexpr int defaultMinimumAgeMs = 30000;
    // Test hook: the process's instance deletes at once (Delay::kZero) when the environment has this
    // variable set, in zelkhub and the programs it starts as in the tests themselves.
    static constexpr const char* atOnceVariable = "ZELK_TEST_DELETE_AT_ONCE";

    // How soon a sweep deletes what is handed over and not held. kZero (test hook): as soon as it is handed
    // over, by the sweep thread, which each add wakes, so that a thread still using an object it holds no
    // reference to meets freed memory under the sanitizers. kZeroByTheAdder (test hook): by the thread that
    // hands it over, before add returns, so that a use of it by that thread afterwards meets freed memory
    // every time.
    enum class Delay { kMinimumAge, kZero, kZeroByTheAdder };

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
    // Test hook: see Delay; kMinimumAge (from the start) keeps to the minimum age.
    void setDelay(Delay delay) { m_delay.store(delay); }
    size_t pendingCount() const;

private:
    // One hand-over: the mark it gave its object and the low 32 bits of the tick at that moment.
    struct Entry {
        BaseObject* object;
        uint64_t mark;
        uint32_t handedOverAt;
    };

    void run(int sweepPeriodMs);
    // Takes out the objects to delete now: those old enough (all of them with `all`) and not held. The
    // caller holds m_mutex and deletes them after letting go of it.
    std::vector<BaseObject*> takeExpiredLocked(bool all);
    // Whether the entry is its object's latest hand-over. Only such an entry deletes its object, and the
    // older ones are always looked at before it, so an older entry never meets a deleted object.
    bool isLatestLocked(const Entry& entry) const { return m_marks.at(entry.object) == entry.mark; }

    std::deque<Entry> m_handedOver;  // m_mutex; in the order of the hand-overs; the objects owned
    std::vector<Entry> m_heldOld;    // m_mutex; old enough, but held when last looked at
    // m_mutex: each pending object's latest mark (marks are never reused, so an object made later at the
    // same address cannot match an entry of an earlier one).
    std::unordered_map<const BaseObject*, uint64_t> m_marks;
    uint64_t m_lastMark = 0;  // m_mutex
    mutable std::mutex m_mutex;
    std::atomic<int> m_minimumAgeMs;
    std::atomic<Delay> m_delay{Delay::kMinimumAge};
    std::condition_variable m_wake;
    bool m_stopping = false;     // m_mutex
    bool m_sweepAsked = false;   // m_mutex: an add with the delay at zero wakes the sweep thread
    std::thread m_thread;
};
