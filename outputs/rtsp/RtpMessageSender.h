#pragma once

#include <cstdint>
#include <vector>

#include "outputs/rtsp/RtpMediaSetup.h"
#include "outputs/rtsp/RtpOutput.h"
#include "outputs/rtsp/RtpPacketizer.h"

class RTMPMessage;

// Turns a stream's FLV-style audio and video messages into RTP packets for one receiver. Both tracks
// share one time origin, the first message sent, so that their RTP times mean the same instant; video
// times are presentation times (decoding time plus the AVC composition time). An RTCP sender report
// for each track goes out before its first packet and then about every 5 s of media, so that players
// can line the tracks up. The H.264 parameter sets go before the first frame and before every key
// frame; a new AVC sequence header that holds them replaces them. A frame's NAL units may be
// length-prefixed or behind start codes (AvcNalUnits). At the end of the media each track
// says goodbye (RTCP BYE). What one message (or the goodbye) makes goes to the output between its
// beginMessage and endMessage.
//
// Threads: the stream's delivery line (one message at a time).
class RtpMessageSender {
public:
    static constexpr int kVideoSsrc = 0x0A;
    static constexpr int kAudioSsrc = 0x0C;
    static constexpr int kReportPeriodMs = 5000;

    // The output is not owned and outlives the sender. Only the tracks set up in `setup` are sent.
    RtpMessageSender(const RtpMediaSetup& setup, RtpOutput& output);

    // The envelope's audio or video at `timestamp` (the consumer's time of it; the message is shared and
    // keeps its own).
    void send(RTMPMessage* message, int32_t timestamp);
    // The media has ended: a sender report and a BYE for each set-up track, in one compound packet.
    void sendBye();

    const RtpPacketizer::Track& videoTrack() const { return m_tracks[RtpOutput::kVideo]; }
    const RtpPacketizer::Track& audioTrack() const { return m_tracks[RtpOutput::kAudio]; }

private:
    void sendVideo(const uint8_t* body, int size, int32_t time);
    void sendAudio(const uint8_t* body, int size, int32_t time);
    // The RTP time of a media time on the track's clock.
    uint32_t rtpTime(RtpOutput::TrackKind track, int64_t mediaMs) const;
    // Notes the track's media time and sends a sender report when one is due.
    void reportIfDue(RtpOutput::TrackKind track, int64_t mediaMs);
    void writeReport(RtpOutput::TrackKind track, uint8_t* out) const;
    RtpPacketizer::Sink sinkOf(RtpOutput::TrackKind track);

    RtpMediaSetup m_setup;
    RtpOutput& m_output;
    RtpPacketizer::Track m_tracks[2];
    bool m_originSet = false;
    int32_t m_origin = 0;           // media time of the first message sent
    int64_t m_originWallMicros = 0;  // the wall-clock time it stands for
    bool m_reported[2] = {false, false};
    int64_t m_lastReportMs[2] = {0, 0};
    int64_t m_lastMediaMs[2] = {0, 0};  // the media time of the track's last frame
    bool m_parameterSetsSent = false;
};
