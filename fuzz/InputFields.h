// The fields a fuzz target reads from its input, front to back: past the input's end every number reads
// as zero and every run of bytes as empty, so that any input is a whole case.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport {

class InputFields {
public:
    InputFields(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool atEnd() const { return m_at >= m_size; }

    // A big-endian number of `bytes` bytes.
    uint64_t number(int bytes) {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value = value << 8 | (m_at < m_size ? m_data[m_at++] : 0);
        return value;
    }

    // Up to `length` bytes, as many as the input still has.
    std::string bytes(size_t length) {
        const size_t from = std::min(m_at, m_size);
        const size_t taken = std::min(length, m_size - from);
        m_at = from + taken;
        return std::string(reinterpret_cast<const char*>(m_data) + from, taken);
    }

    std::string rest() { return bytes(m_size); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

}  // namespace fuzzsupport
