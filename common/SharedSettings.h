#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

// Settings that the administration replaces now and then and every request reads: an immutable copy
// published whole, which readers use without a lock. Each thread keeps the copy it last read (one per
// type T) and takes the lock only when a newer one was published since, so that a request neither
// waits for another thread nor writes memory that the other threads read.
//
// Threads: every call is safe from any thread. A copy of the object is another set of settings with
// the same values.
template <typename T>
class SharedSettings {
public:
    SharedSettings() : SharedSettings(T{}) {}
    explicit SharedSettings(T values) { publish(std::move(values)); }
    SharedSettings(const SharedSettings& other) : SharedSettings(other.copy()) {}
    SharedSettings& operator=(const SharedSettings& other) {
        if (this != &other) publish(other.copy());
        return *this;
    }

    // Calls `reader` with the values as last published and returns what it returns. What it is handed
    // lasts until this thread reads settings of type T again, so `reader` must not do that.
    template <typename Reader>
    decltype(auto) read(Reader&& reader) const {
        thread_local Kept kept;
        // Versions are unique among all settings of type T, so a copy kept from other settings of the
        // same type never passes for these.
        if (kept.version != m_version.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            kept.values = m_values;
            kept.version = m_version.load(std::memory_order_relaxed);
        }
        return std::forward<Reader>(reader)(*kept.values);
    }
    // Replaces the values; every read that begins after the call returns sees them.
    void publish(T values) {
        auto published = std::make_shared<const T>(std::move(values));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values = std::move(published);
        m_version.store(nextVersion(), std::memory_order_release);
    }
    // Publishes a copy of the current values changed by `change`, as one step against other writers.
    template <typename Change>
    void update(Change&& change) {
        std::lock_guard<std::mutex> lock(m_mutex);
        T values = *m_values;
        std::forward<Change>(change)(values);
        m_values = std::make_shared<const T>(std::move(values));
        m_version.store(nextVersion(), std::memory_order_release);
    }
    T copy() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return *m_values;
    }

private:
    struct Kept {
        uint64_t version = 0;
        std::shared_ptr<const T> values;
    };
    static uint64_t nextVersion() {
        static std::atomic<uint64_t> last{0};
        return last.fetch_add(1) + 1;
    }

    mutable std::mutex m_mutex;
    std::shared_ptr<const T> m_values;     // m_mutex
    std::atomic<uint64_t> m_version{0};    // written under m_mutex
};
