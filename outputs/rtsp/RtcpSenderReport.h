#pragma once

#include <cstdint>

// An RTCP sender report (RFC 3550, no report blocks): which wall-clock time (NTP format) the RTP
// timestamp stands for, and how much the track has sent. Players line their tracks up by it.
constexpr int kRtcpSenderReportBytes = 28;

// `ntpMicros` is the wall-clock time in microseconds since 1970.
void writeRtcpSenderReport(uint32_t ssrc, uint64_t ntpMicros, uint32_t rtpTimestamp, uint32_t packets,
                           uint32_t octets, uint8_t* out);
