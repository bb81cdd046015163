/*
 * Keeps the buffer's bytes in netAlloc storage: writes append at the limit and regrow through
 * growTo, which copies the written bytes into new storage, and reads advance the position up to
 * the limit. Every method that changes the buffer calls refuseChangeOnceShared first, before it
 * touches any state.
 */
#include "netlib/IoBuffer.h"

#include <cstring>
#include <limits>
#include <new>

#include "netlib/NetMemory.h"

namespace {
constexpr int defaultCapacity = 1024;

// A null from netAlloc becomes std::bad_alloc; callers allocate before they free, so the old
// storage stays valid when this throws.
uint8_t* allocateStorage(int capacity) {
    auto* storage = static_cast<uint8_t*>(netAlloc(capacity));
    if (storage == nullptr) {
        throw std::bad_alloc();
    }
    return storage;
}
}  // namespace

IoBuffer::IoBuffer() : IoBuffer(defaultCapacity) {}

// m_capacity is declared before m_data, so it is set first and the allocation uses the corrected
// size: a capacity of -5 allocates 1024 bytes.
IoBuffer::IoBuffer(int capacity)
    : m_capacity(capacity > 0 ? capacity : defaultCapacity), m_data(allocateStorage(m_capacity)) {}

IoBuffer::~IoBuffer() { netFree(m_data); }

void IoBuffer::growTo(int64_t newCapacity) {
    // A buffer beyond 2 GiB cannot be described by the 32-bit indexes; refuse it like a failed allocation.
    if (newCapacity > std::numeric_limits<int>::max()) {
        throw std::bad_alloc();
    }
    uint8_t* storage = allocateStorage(static_cast<int>(newCapacity));
    // Only the bytes below the limit are copied; the position stays as it was.
    std::memcpy(storage, m_data, static_cast<size_t>(m_limit));
    netFree(m_data);
    m_data = storage;
    m_capacity = static_cast<int>(newCapacity);
}

int IoBuffer::put(int byte) {
    refuseChangeOnceShared();
    if (m_limit + 1 > m_capacity) {
        // Doubling keeps one-byte appends amortised: a 1024-byte buffer regrows at the 1025th,
        // 2049th and 4097th bytes.
        growTo(static_cast<int64_t>(m_capacity) * 2);
    }
    m_data[m_limit++] = static_cast<uint8_t>(byte);
    return m_limit;
}

void IoBuffer::putShort(int value) {
    put(value >> 8);
    put(value);
}

void IoBuffer::putInt(int value) {
    put(value >> 24);
    put(value >> 16);
    put(value >> 8);
    put(value);
}

void IoBuffer::putDouble(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    for (int shift = 56; shift >= 0; shift -= 8) {
        put(static_cast<int>((bits >> shift) & 0xFF));
    }
}

uint8_t* IoBuffer::reserveTail(int length) {
    refuseChangeOnceShared();
    if (length > 0 && static_cast<int64_t>(m_limit) + length > m_capacity) growTo(static_cast<int64_t>(m_limit) + length);
    return m_data + m_limit;
}

IoBuffer* IoBuffer::putBytes(const void* bytes, int length) {
    refuseChangeOnceShared();
    if (length <= 0) {
        return this;
    }
    if (static_cast<int64_t>(m_limit) + length > m_capacity) {
        // For example, with limit 1000, capacity 1024 and 100 bytes to add: 1100 exceeds 1024, so
        // the storage grows to 1120.
        growTo(static_cast<int64_t>(m_limit) + length + 20);
    }
    std::memcpy(m_data + m_limit, bytes, static_cast<size_t>(length));
    m_limit += length;
    return this;
}

void IoBuffer::putString(const std::string& text) {
    for (char c : text) {
        put(static_cast<uint8_t>(c));
    }
}

void IoBuffer::putPrefixedString(const std::string& text) {
    putShort(static_cast<int>(text.size() & 0xFFFF));
    putString(text);
}

void IoBuffer::putBuffer(IoBuffer* source) {
    if (source->hasRemaining()) {
        int count = source->remaining();
        putBytes(source->array() + source->position(), count);
        source->skip(count);
    }
}

int IoBuffer::getShort() {
    refuseChangeOnceShared();
    if (remaining() < 2) {
        return 0;
    }
    // The bytes combine as unsigned values: 0xFF 0xFE gives 65534, never a negative number.
    int value = (m_data[m_position] << 8) | m_data[m_position + 1];
    m_position += 2;
    return value;
}

int IoBuffer::getInt() {
    refuseChangeOnceShared();
    if (remaining() < 4) {
        return 0;
    }
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value = (value << 8) | m_data[m_position + i];
    }
    m_position += 4;
    // Accumulating unsigned avoids shifting into the sign bit; the cast then gives the signed
    // value, so FF FF FF FE reads as -2.
    return static_cast<int32_t>(value);
}

double IoBuffer::getDouble() {
    refuseChangeOnceShared();
    if (remaining() < 8) {
        return 0.0;
    }
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
        bits = (bits << 8) | m_data[m_position + i];
    }
    m_position += 8;
    double value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

std::string IoBuffer::getPrefixedString() {
    int length = getUnsignedShort();
    if (remaining() < length) {
        return "";
    }
    const char* start = reinterpret_cast<const char*>(m_data + m_position);
    m_position += length;
    return std::string(start, strnlen(start, static_cast<size_t>(length)));
}

IoBuffer* IoBuffer::skip(int n) {
    refuseChangeOnceShared();
    int64_t moved = static_cast<int64_t>(m_position) + n;
    // The sum is taken in 64 bits so that a large n cannot overflow before the clamp: with
    // position 10 and limit 40, skip(100) gives 40 and skip(-20) gives 0.
    m_position = static_cast<int>(moved > m_limit ? m_limit : (moved < 0 ? 0 : moved));
    return this;
}

IoBuffer* IoBuffer::clear() {
    refuseChangeOnceShared();
    m_limit = 0;
    m_position = 0;
    return this;
}

IoBuffer* IoBuffer::reset() {
    refuseChangeOnceShared();
    uint8_t* storage = allocateStorage(defaultCapacity);
    netFree(m_data);
    m_data = storage;
    m_capacity = defaultCapacity;
    return clear();
}

IoBuffer* IoBuffer::compact() {
    refuseChangeOnceShared();
    int count = remaining();
    if (count <= 0) {
        return clear();
    }
    // Compacting leaves twice the remaining bytes as room: 300 unread bytes move into 600-byte
    // storage. The product is 64-bit, so a huge count is refused rather than wrapped.
    int64_t wanted = int64_t{count} * 2;
    if (wanted > std::numeric_limits<int>::max()) {
        throw std::bad_alloc();
    }
    int newCapacity = static_cast<int>(wanted);
    uint8_t* storage = allocateStorage(newCapacity);
    std::memcpy(storage, m_data + m_position, static_cast<size_t>(count));
    netFree(m_data);
    m_data = storage;
    m_capacity = newCapacity;
    m_limit = count;
    m_position = 0;
    return this;
}
