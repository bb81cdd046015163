#pragma once

#include <cstdint>

// An RTCP sender report (RFC 3550, no report blocks): which wall-clock time (NTP format) the RTP
// timestamp stands for, and how much the track has sent. Players line their tracks up by it.
constexpr int kRtcpSenderReportBytes = 28;

// `ntpMicros` is the wall-clock time in microseconds since 1970.
void writeRtcpSenderReport(uint32_t ssrc, uint64_t ntpMicros, uint32_t rtpTimestamp, uint32_t packets,
                           uint32_t octets, uint8_t* out);

// An RTCP BYE of one source (RFC 3550 6.6, no reason): the track has ended. Players stop waiting for
// media once every track they set up said so; it follows a sender report in one compound packet.
constexpr int kRtcpByeBytes = 8;
void writeRtcpBye(uint32_t ssrc, uint8_t* out);
