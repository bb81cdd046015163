/*
 * Builds MPEG-TS transport packets: a table-driven CRC-32 for PSI sections, and the cutting of one
 * payload unit into 188-byte packets of one PID, with an optional PCR in the first. The CRC table
 * is built once, on the first call. appendUnitPackets appends to the caller's vector and advances
 * the caller's continuity counter, so each PID needs one counter kept across calls.
 */
#include "outputs/ts/TsPackets.h"

#include <algorithm>
#include <array>

namespace tspackets {

namespace {

// Each entry is the CRC register after shifting one byte in from the top, most significant bit
// first, with the polynomial 0x04C11DB7.
std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        table[i] = crc;
    }
    return table;
}

// Writes the six-byte PCR field: the 33-bit base, six reserved one bits, then a 9-bit extension of
// zero; a negative base keeps only its low 33 bits.
void putPcr(uint8_t* at, int64_t pcrBase) {
    const uint64_t base = static_cast<uint64_t>(pcrBase) & 0x1FFFFFFFFull;
    at[0] = static_cast<uint8_t>(base >> 25);
    at[1] = static_cast<uint8_t>(base >> 17);
    at[2] = static_cast<uint8_t>(base >> 9);
    at[3] = static_cast<uint8_t>(base >> 1);
    at[4] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E);  // six reserved bits set, extension 0
    at[5] = 0;
}

}  // namespace

uint32_t crc32Mpeg2(const uint8_t* data, size_t length) {
    static const std::array<uint32_t, 256> table = makeCrcTable();
    uint32_t crc = 0xFFFFFFFFu;
    // One byte per step: the register's top byte, xored with the data byte, picks the table entry.
    for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

void appendUnitPackets(std::vector<uint8_t>& out, int pid, const uint8_t* payload, size_t length, uint8_t& continuity,
                       int64_t pcrBase) {
    size_t sent = 0;
    bool first = true;
    // A do-while, so an empty unit still yields one packet whose 183-byte adaptation field is all
    // stuffing.
    do {
        // Only the first packet carries a PCR, and its adaptation field then takes 8 bytes
        // (length, flags, six PCR bytes), leaving 176 for payload.
        const bool withPcr = first && pcrBase >= 0;
        const size_t room = withPcr ? kPayloadSize - 8 : kPayloadSize;
        const size_t take = std::min(length - sent, room);
        // For example, 200 bytes without a PCR: the first packet takes 184 with no adaptation
        // field, and the second takes 16 with a field length of 183 - 16 = 167. A take of 183
        // gives a field of its length byte alone.
        const bool adaptation = withPcr || take < kPayloadSize;
        const size_t start = out.size();
        // Filling with 0xFF means the stuffing bytes are already in place.
        out.resize(start + kPacketSize, 0xFF);
        uint8_t* packet = out.data() + start;
        packet[0] = 0x47;
        packet[1] = static_cast<uint8_t>((first ? 0x40 : 0) | ((pid >> 8) & 0x1F));
        packet[2] = static_cast<uint8_t>(pid & 0xFF);
        // 0x30 means adaptation field plus payload and 0x10 payload only; the counter wraps from
        // 15 to 0.
        packet[3] = static_cast<uint8_t>((adaptation ? 0x30 : 0x10) | (continuity & 0x0F));
        continuity = static_cast<uint8_t>((continuity + 1) & 0x0F);
        if (adaptation) {
            // The adaptation field fills what the payload leaves: its length byte, then (unless it is
            // that byte alone) the flags, the PCR and 0xFF stuffing.
            const size_t fieldLength = kPayloadSize - 1 - take;
            packet[4] = static_cast<uint8_t>(fieldLength);
            if (fieldLength > 0) packet[5] = withPcr ? 0x10 : 0x00;
            if (withPcr) putPcr(packet + 6, pcrBase);
        }
        // The payload fills the packet's tail, right after the adaptation field.
        std::copy(payload + sent, payload + sent + take, packet + kPacketSize - take);
        sent += take;
        first = false;
    } while (sent < length);
}

}  // namespace tspackets
