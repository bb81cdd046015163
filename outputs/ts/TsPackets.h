#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The transport-packet layer of MPEG-TS (ISO/IEC 13818-1): 188-byte packets, the CRC of table sections,
// and the cutting of one payload unit (a PES packet or a table section) into packets of one PID.
namespace tspackets {

constexpr int kPacketSize = 188;
constexpr int kPayloadSize = 184;
constexpr int kPatPid = 0x0000;
constexpr int kPmtPid = 0x0042;
// 90 kHz clock ticks per millisecond.
constexpr int64_t kTicksPerMs = 90;

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial value all ones, not reflected, no final xor): a section
// that carries its own CRC checks to 0.
uint32_t crc32Mpeg2(const uint8_t* data, size_t length);

// Appends the packets that carry `length` bytes of one payload unit on `pid`: the first with
// payload_unit_start_indicator set and, when `pcrBase` is not negative, a PCR (its low 33 bits); the
// last padded by adaptation-field stuffing. `continuity` is the PID's counter, advanced per packet.
void appendUnitPackets(std::vector<uint8_t>& out, int pid, const uint8_t* payload, size_t length,
                       uint8_t& continuity, int64_t pcrBase = -1);

}  // namespace tspackets
