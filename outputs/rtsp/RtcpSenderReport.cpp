#include "outputs/rtsp/RtcpSenderReport.h"

namespace {

constexpr uint64_t kNtpEpochOffsetSeconds = 2208988800ULL;  // 1900 to 1970

void put32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

}  // namespace

void writeRtcpSenderReport(uint32_t ssrc, uint64_t ntpMicros, uint32_t rtpTimestamp, uint32_t packets,
                           uint32_t octets, uint8_t* out) {
    out[0] = 0x80;  // version 2, no report blocks
    out[1] = 200;   // sender report
    out[2] = 0;
    out[3] = 6;  // length in 32-bit words minus one
    put32(out + 4, ssrc);
    const uint64_t seconds = ntpMicros / 1000000 + kNtpEpochOffsetSeconds;
    const uint64_t fraction = ((ntpMicros % 1000000) << 32) / 1000000;
    put32(out + 8, static_cast<uint32_t>(seconds));
    put32(out + 12, static_cast<uint32_t>(fraction));
    put32(out + 16, rtpTimestamp);
    put32(out + 20, packets);
    put32(out + 24, octets);
}

void writeRtcpBye(uint32_t ssrc, uint8_t* out) {
    out[0] = 0x81;  // version 2, one source
    out[1] = 203;   // goodbye
    out[2] = 0;
    out[3] = 1;  // length in 32-bit words minus one
    put32(out + 4, ssrc);
}
