#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <string>

#include "netlib/BaseObject.h"

// The growable byte buffer in which all network input and output travels. `limit` is the number of
// bytes written (the next write index), `position` the next read index; the buffer's own operations
// keep 0 <= position <= limit <= capacity. Multi-byte values are big-endian.
//
// Growth: a single-byte put (and so putShort/putInt/putDouble/putString) doubles the capacity, a block
// putBytes grows to exactly the needed size plus 20 bytes. Storage comes from netAlloc/netFree.
//
// The readers getShort/getInt/getDouble/getPrefixedString refuse to read past `limit` and then give a
// neutral result (0, 0.0, "") with `position` unchanged; get() and peek() do not check, the caller
// tests remaining() first. setPosition() and putAt() are unchecked too.
//
// Not synchronised: one thread uses a buffer at a time. A buffer handed to several readers (the payload a
// live stream shares with its consumers and its catch-up cache) is marked shared and not changed any
// more: debug and sanitizer builds stop the process at any change of a marked buffer (markShared).
class IoBuffer : public BaseObject {
public:
    IoBuffer();
    // A capacity of 0 or less gives 1024.
    explicit IoBuffer(int capacity);
    ~IoBuffer() override;
    IoBuffer(const IoBuffer&) = delete;
    IoBuffer& operator=(const IoBuffer&) = delete;

    const char* getClassName() const override { return "IoBuffer"; }

    // Appends the low 8 bits; returns the new limit.
    int put(int byte);
    void putShort(int value);
    void putInt(int value);
    void putDouble(double value);
    IoBuffer* putBytes(const void* bytes, int length);
    // The characters without prefix or terminator.
    void putString(const std::string& text);
    // A 16-bit length (modulo 65536), then the characters.
    void putPrefixedString(const std::string& text);
    // Appends what remains of the source and moves the source's position past it.
    void putBuffer(IoBuffer* source);
    // Room for `length` more bytes after the limit, for a reader that fills them in place (a file read
    // straight into the buffer); commitWritten then counts the bytes it wrote.
    uint8_t* reserveTail(int length);
    // Moves the limit past `length` bytes written at reserveTail's address; at most what was reserved.
    void commitWritten(int length) {
        refuseChangeOnceShared();
        m_limit += length;
    }
    // Overwrites the byte at an absolute index; no growth, no check.
    void putAt(int index, int byte) {
        refuseChangeOnceShared();
        m_data[index] = static_cast<uint8_t>(byte);
    }

    uint8_t get() {
        refuseChangeOnceShared();
        return m_data[m_position++];
    }
    uint8_t peek(int offset) const { return m_data[m_position + offset]; }
    // Unsigned 16-bit value (0..65535), or 0 when fewer than 2 bytes remain.
    int getShort();
    uint16_t getUnsignedShort() { return static_cast<uint16_t>(getShort()); }
    // Four bytes as a signed 32-bit value, or 0 when fewer than 4 bytes remain.
    int getInt();
    double getDouble();
    // A 16-bit length, then that many bytes; the text ends at the first zero byte while the position
    // advances by the whole length. When fewer bytes than the length remain: "" (the length stays read).
    std::string getPrefixedString();

    // The start of the storage (byte 0, not the position).
    uint8_t* array() { return m_data; }
    const uint8_t* array() const { return m_data; }
    int limit() const { return m_limit; }
    int size() const { return m_limit; }
    int position() const { return m_position; }
    int capacity() const { return m_capacity; }
    IoBuffer* setPosition(int position) {
        refuseChangeOnceShared();
        m_position = position;
        return this;
    }
    int remaining() const { return m_limit - m_position; }
    bool hasRemaining() const { return m_position < m_limit; }
    // Moves the position by n, kept within 0..limit.
    IoBuffer* skip(int n);
    // Limit and position back to 0; the storage is kept.
    IoBuffer* clear();
    // New storage of 1024 bytes, limit and position 0.
    IoBuffer* reset();
    // Drops the bytes before the position; the remaining bytes move into storage of twice their size.
    IoBuffer* compact();

    // From now on the buffer is read only, by array() up to limit(), possibly by several threads at once:
    // in debug and sanitizer builds (NDEBUG not defined) every operation above that would change its
    // bytes, limit or position fails an assertion, whichever thread calls it. Release builds keep no mark
    // and check nothing. Safe from any thread.
#ifdef NDEBUG
    void markShared() {}
#else
    void markShared() { m_shared.store(true, std::memory_order_relaxed); }
#endif

    // Media annotations: plain fields that only their users set and read (the transfer program's codecs,
    // writers and media-frame channel); the buffer's own operations leave them alone. A new buffer has
    // them 0 or empty. Times are milliseconds.
    void setKeyFlag(int flag) { m_keyFlag = flag; }
    int keyFlag() const { return m_keyFlag; }
    // 1 video, 2 audio, 0 unknown.
    void setMediaKind(int kind) { m_mediaKind = kind; }
    int mediaKind() const { return m_mediaKind; }
    void setCaptureTime(int64_t ms) { m_captureTime = ms; }
    int64_t captureTime() const { return m_captureTime; }
    void setPts(int64_t ms) { m_pts = ms; }
    int64_t pts() const { return m_pts; }
    void setDts(int64_t ms) { m_dts = ms; }
    int64_t dts() const { return m_dts; }
    // Such as "H264" or "AAC".
    void setCodecName(const std::string& name) { m_codecName = name; }
    const std::string& codecName() const { return m_codecName; }

private:
    void growTo(int64_t newCapacity);
    void refuseChangeOnceShared() const {
#ifndef NDEBUG
        assert(!m_shared.load(std::memory_order_relaxed) && "a shared buffer is never changed");
#endif
    }

    int m_limit = 0;
    int m_position = 0;
    int m_capacity = 0;
    uint8_t* m_data = nullptr;

    int m_keyFlag = 0;
    int m_mediaKind = 0;
    int64_t m_captureTime = 0;
    int64_t m_pts = 0;
    int64_t m_dts = 0;
    std::string m_codecName;
#ifndef NDEBUG
    // Relaxed: the thread that shares a buffer marks it before it hands it out, and the hand-over orders
    // the mark before any other thread's check.
    std::atomic<bool> m_shared{false};
#endif
};
