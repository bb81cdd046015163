/*
 * Keeps a session's pending output as a ring of SendEntry values, oldest at m_head, with slot
 * indexes masked by m_capacity - 1. A SendEntry holds either an owned IoBuffer, a short private
 * head followed by a slice of SharedBytes, or a FileRange. gather and consume work over the buffer
 * or head-then-slice bytes that remain. dispose frees what an entry owns; popFront leaves that to
 * the caller, while truncate and the destructor dispose of entries themselves.
 */
#include "netlib/SendQueue.h"

#include <algorithm>

#include "netlib/IoBuffer.h"
#include "netlib/SharedBytes.h"

namespace {

// Must be a power of two: at() and push() mask with m_capacity - 1, and doubling in grow() keeps
// it one.
constexpr int kInitialCapacity = 8;
// An empty queue that has grown beyond this gives its storage back.
constexpr int kKeptCapacity = 16;

}  // namespace

int SendEntry::remaining() const {
    if (buffer != nullptr) return buffer->remaining();
    // A file range's bytes are counted elsewhere, so it adds nothing here.
    if (range != nullptr) return 0;
    // E.g. headNext 2, headEnd 10, sharedNext 0, sharedEnd 100 gives 8 + 100 = 108.
    return (headEnd - headNext) + (sharedEnd - sharedNext);
}

int SendEntry::gather(iovec* parts) {
    if (buffer != nullptr) {
        parts[0].iov_base = buffer->array() + buffer->position();
        parts[0].iov_len = static_cast<size_t>(buffer->remaining());
        return 1;
    }
    int count = 0;
    // Parts already sent are skipped, so the result is 0, 1 or 2 and `parts` needs room for two.
    if (headNext < headEnd) {
        parts[count].iov_base = head + headNext;
        parts[count].iov_len = static_cast<size_t>(headEnd - headNext);
        ++count;
    }
    if (sharedNext < sharedEnd) {
        parts[count].iov_base = shared->data() + sharedNext;
        parts[count].iov_len = static_cast<size_t>(sharedEnd - sharedNext);
        ++count;
    }
    return count;
}

int64_t SendEntry::consume(int64_t count) {
    if (buffer != nullptr) {
        int part = static_cast<int>(std::min<int64_t>(count, buffer->remaining()));
        buffer->skip(part);
        return count - part;
    }
    // The head is used up before the slice: with 8 head bytes and 100 slice bytes left, count 50
    // takes 8 + 42 and returns 0, while count 200 takes 108 and returns 92 for the next entry.
    int headPart = static_cast<int>(std::min<int64_t>(count, headEnd - headNext));
    // Cannot overflow uint8_t, since headEnd is at most kMaxHead.
    headNext = static_cast<uint8_t>(headNext + headPart);
    count -= headPart;
    int sharedPart = static_cast<int>(std::min<int64_t>(count, sharedEnd - sharedNext));
    sharedNext += sharedPart;
    return count - sharedPart;
}

void SendEntry::dispose() {
    delete buffer;
    buffer = nullptr;
    delete range;
    range = nullptr;
    if (shared != nullptr) shared->release();
    shared = nullptr;
}

SendQueue::~SendQueue() { truncate(0); }

void SendQueue::push(const SendEntry& entry) {
    if (m_count == m_capacity) grow();
    m_entries[(m_head + m_count) & (m_capacity - 1)] = entry;
    ++m_count;
}

void SendQueue::popFront() {
    // The slot is not disposed here; only the ring's start moves.
    m_head = (m_head + 1) & (m_capacity - 1);
    if (--m_count == 0) {
        m_head = 0;
        if (m_capacity > kKeptCapacity) {
            m_entries.reset();
            m_capacity = 0;
        }
    }
}

void SendQueue::truncate(int first) {
    while (m_count > first) {
        // Disposes from the back, so the entries before `first` keep their places.
        at(m_count - 1).dispose();
        --m_count;
    }
    if (m_count == 0) {
        m_head = 0;
        // Emptied whole, the queue is being cleared or its session has ended: its storage goes too, so
        // that an ended session waiting for deferred deletion holds none.
        if (first == 0 || m_capacity > kKeptCapacity) {
            m_entries.reset();
            m_capacity = 0;
        }
    }
}

void SendQueue::grow() {
    int capacity = m_capacity == 0 ? kInitialCapacity : m_capacity * 2;
    std::unique_ptr<SendEntry[]> entries(new SendEntry[static_cast<size_t>(capacity)]);
    // Copies in queue order so the new ring starts at slot 0; the pointers move with the copy, and
    // the old array is freed without disposing of them.
    for (int i = 0; i < m_count; ++i) entries[i] = at(i);
    m_entries = std::move(entries);
    m_capacity = capacity;
    m_head = 0;
}
