#pragma once

#include <atomic>
#include <cstdint>

#include "netlib/CountedRef.h"

// Bytes written once and then sent to many sessions: a message encoded for the wire that every player's
// send queue points at instead of holding a copy. One allocation holds the counter and the bytes.
//
// Life: allocate gives one reference to the writer, who fills data() and then hands references to send
// queues (IoSession::enqueueShared) and elsewhere; whoever holds a reference releases it once, and the
// last release frees the block. The bytes must not change once a second reference exists.
//
// Threads: retain and release are safe from any thread. A release is ordered after everything its
// holder did with the bytes, and the freeing thread sees all of it (the count is released and acquired).
class alignas(8) SharedBytes {
public:
    // A block of `size` bytes (at least 0) holding one reference; throws std::bad_alloc like new.
    static SharedBytes* allocate(int size);

    SharedBytes(const SharedBytes&) = delete;
    SharedBytes& operator=(const SharedBytes&) = delete;

    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    int size() const { return m_size; }

    void retain() { m_references.fetch_add(1, std::memory_order_relaxed); }
    void release();
    // Advisory: how many references exist now (tests).
    int references() const { return m_references.load(std::memory_order_relaxed); }

private:
    explicit SharedBytes(int size) : m_size(size) {}
    ~SharedBytes() = default;

    std::atomic<int> m_references{1};
    const int m_size;
};

// One reference to shared bytes, given back when the holder goes.
using SharedBytesRef = CountedRef<SharedBytes>;

// The wire encodings of one message that its sessions share, one per form (the protocol's key says
// which form: RTMP keys by chunk size and chunk stream). A message keeps it beside its payload; the first
// session that needs a form encodes it and offers it here, the others find it.
//
// Threads: find and offer are safe from any thread (offer takes a small spin lock, find none). Holds at
// most kSlots forms; an offer beyond that is refused and the caller sends its own encoding.
class SharedEncodings {
public:
    static constexpr int kSlots = 2;

    SharedEncodings() = default;
    ~SharedEncodings();
    SharedEncodings(const SharedEncodings&) = delete;
    SharedEncodings& operator=(const SharedEncodings&) = delete;

    // The encoding of that form, valid while this object lives, or null.
    SharedBytes* find(uint64_t key) const;
    // Keeps a reference to the bytes as the encoding of that form; false when the form is already
    // there or every slot is taken (nothing kept then).
    bool offer(uint64_t key, SharedBytes* bytes);

private:
    struct Slot {
        uint64_t key = 0;  // written before `bytes` is published
        std::atomic<SharedBytes*> bytes{nullptr};
    };
    Slot m_slots[kSlots];
    std::atomic_flag m_offering = ATOMIC_FLAG_INIT;
};
