/*
 * Places the counter and the bytes in one allocation and frees it on the last release;
 * SharedEncodings fills its slots in order under a spin flag, so find can read them without
 * locking, and its destructor releases each slot's reference.
 */
#include "netlib/SharedBytes.h"

#include <cstddef>
#include <new>

SharedBytes* SharedBytes::allocate(int size) {
    if (size < 0) size = 0;
    // The object sits at the block's start and data() points just past it, e.g. size 100 gives
    // sizeof(SharedBytes) + 100 bytes.
    void* block = ::operator new(sizeof(SharedBytes) + static_cast<std::size_t>(size));
    return new (block) SharedBytes(size);
}

void SharedBytes::release() {
    // fetch_sub returns the previous count, so 1 means this was the last reference.
    if (m_references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    this->~SharedBytes();
    ::operator delete(static_cast<void*>(this));
}

SharedEncodings::~SharedEncodings() {
    for (Slot& slot : m_slots) {
        if (SharedBytes* bytes = slot.bytes.load(std::memory_order_acquire)) bytes->release();
    }
}

SharedBytes* SharedEncodings::find(uint64_t key) const {
    for (const Slot& slot : m_slots) {
        SharedBytes* bytes = slot.bytes.load(std::memory_order_acquire);
        if (bytes == nullptr) return nullptr;  // slots fill in order
        if (slot.key == key) return bytes;
    }
    return nullptr;
}

bool SharedEncodings::offer(uint64_t key, SharedBytes* bytes) {
    while (m_offering.test_and_set(std::memory_order_acquire)) {
    }
    bool kept = false;
    for (Slot& slot : m_slots) {
        SharedBytes* held = slot.bytes.load(std::memory_order_relaxed);
        if (held != nullptr) {
            // Form already held: nothing kept, false returned.
            if (slot.key == key) break;
            continue;
        }
        // The slot takes its own reference before publishing, so a reader's find sees bytes this
        // object holds.
        bytes->retain();
        slot.key = key;
        slot.bytes.store(bytes, std::memory_order_release);
        kept = true;
        break;
    }
    m_offering.clear(std::memory_order_release);
    return kept;
}
