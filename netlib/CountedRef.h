#pragma once

#include <cstddef>
#include <utility>

// A counted reference: T offers retain() and release(), safe from any thread. An object that deferred
// deletion keeps while anyone holds it (a session, an RTMP connection) answers isHeld() while its count
// is above 0, and whatever may still use it from another thread, however long after its owner let go of
// it, holds one of these instead of a raw pointer; bytes shared by many send queues (SharedBytes) are
// freed by their last release.
//
// Threads: one reference is one thread's object at a time; copies on other threads are independent.
template <class T>
class CountedRef {
public:
    CountedRef() = default;
    // The caller has the object from one of its own callbacks, or from another reference.
    explicit CountedRef(T* object) : m_object(object) {
        if (m_object != nullptr) m_object->retain();
    }
    // Takes over a reference the caller holds already (the one a new object starts with).
    static CountedRef adopt(T* object) {
        CountedRef ref;
        ref.m_object = object;
        return ref;
    }
    CountedRef(const CountedRef& other) : CountedRef(other.m_object) {}
    CountedRef(CountedRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    CountedRef& operator=(CountedRef other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~CountedRef() {
        if (m_object != nullptr) m_object->release();
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    bool operator==(std::nullptr_t) const { return m_object == nullptr; }
    bool operator!=(std::nullptr_t) const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};
