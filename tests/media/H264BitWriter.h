#pragma once

#include <cstdint>
#include <vector>

// Builds H.264 bit strings (fixed-width fields and Exp-Golomb codes) for the parser tests.
class H264BitWriter {
public:
    void bits(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1u);
    }
    void bit(uint32_t value) {
        if (used_ == 0) bytes_.push_back(0);
        if (value) bytes_.back() |= static_cast<uint8_t>(0x80 >> used_);
        used_ = (used_ + 1) % 8;
    }
    void ue(uint32_t value) {
        uint64_t code = uint64_t(value) + 1;
        int length = 0;
        while ((code >> length) > 1) ++length;
        bits(0, length);
        for (int i = length; i >= 0; --i) bit(static_cast<uint32_t>((code >> i) & 1u));
    }
    void se(int32_t value) { ue(value > 0 ? uint32_t(value) * 2 - 1 : uint32_t(-value) * 2); }
    // rbsp_trailing_bits, then the NAL unit: 4-byte start code, header byte, payload.
    std::vector<uint8_t> nal(uint8_t header) {
        bit(1);
        while (used_ != 0) bit(0);
        std::vector<uint8_t> unit = {0, 0, 0, 1, header};
        unit.insert(unit.end(), bytes_.begin(), bytes_.end());
        return unit;
    }

private:
    std::vector<uint8_t> bytes_;
    int used_ = 0;
};
