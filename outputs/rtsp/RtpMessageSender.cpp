/*
 * Packs one receiver's FLV-tagged frames into RTP for a video track and an audio track, through
 * the shared RtpOutput. For each message, send checks its type, sendVideo or sendAudio drops what
 * the set-up tracks cannot carry, and then the frame's RTP time is worked out from an origin
 * shared by both tracks. Before the packets, reportIfDue may put out an RTCP sender report whose
 * wall-clock time comes from the same origin. The packetizer fills the per-track packet and octet
 * counts that the reports and sendBye later read.
 */
#include "outputs/rtsp/RtpMessageSender.h"

#include <chrono>

#include "common/MediaFrameRecord.h"
#include "files/FlvFormat.h"
#include "media/AvcNalUnits.h"
#include "media/MessageTypes.h"
#include "media/PayloadMessage.h"
#include "media/RTMPMessage.h"
#include "netlib/IoBuffer.h"
#include "outputs/rtsp/RtcpSenderReport.h"

namespace {

using FlvFormat::kAacSoundFormat;
using FlvFormat::kAvcCodecId;
using FlvFormat::kMp3SoundFormat;
using FlvFormat::kPcmuSoundFormat;
constexpr int kVideoClock = 90000;
constexpr int kAvcHeaderBytes = 5;

// Wall-clock microseconds since 1970, the scale that writeRtcpSenderReport expects.
int64_t wallMicrosNow() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The signed 24-bit composition offset in bytes 2 to 4. For example, bytes FF FF FE give 16777214,
// and subtracting 2^24 gives -2 ms.
int32_t compositionTime(const uint8_t* body) {
    int32_t value = (body[2] << 16) | (body[3] << 8) | body[4];
    if (value & 0x800000) value -= 0x1000000;
    return value;
}

}  // namespace

RtpMessageSender::RtpMessageSender(const RtpMediaSetup& setup, RtpOutput& output) : m_setup(setup), m_output(output) {
    m_tracks[RtpOutput::kVideo].ssrc = kVideoSsrc;
    m_tracks[RtpOutput::kAudio].ssrc = kAudioSsrc;
}

void RtpMessageSender::send(RTMPMessage* message, int32_t timestamp) {
    BaseMessage* body = message != nullptr ? message->getBody() : nullptr;
    auto* payloadMessage = dynamic_cast<PayloadMessage*>(body);
    // Anything that is not a payload, or not audio or video, returns before beginMessage, so the
    // output sees no empty message for it.
    if (payloadMessage == nullptr) return;
    const IoBuffer* payload = payloadMessage->getData();
    const int type = body->getDataType();
    if (type != MessageType::kVideo && type != MessageType::kAudio) return;
    m_output.beginMessage(payload->limit());
    if (type == MessageType::kVideo) {
        sendVideo(payload->array(), payload->limit(), timestamp);
    } else {
        sendAudio(payload->array(), payload->limit(), timestamp);
    }
    m_output.endMessage();
}

void RtpMessageSender::sendVideo(const uint8_t* body, int size, int32_t time) {
    if (!m_setup.video || size < kAvcHeaderBytes || (body[0] & 0x0F) != kAvcCodecId) return;
    // If the header cannot be read, the old sets are kept; new sets clear m_parameterSetsSent so
    // that the next frame sends them again.
    if (body[1] == 0) {  // a new sequence header: the parameter sets of the frames that follow
        const std::vector<uint8_t> record(body, body + size);
        std::vector<uint8_t> sps;
        std::vector<uint8_t> pps;
        if (readAvcSequenceHeader(record, sps, pps)) {
            m_setup.sps = std::move(sps);
            m_setup.pps = std::move(pps);
            m_parameterSetsSent = false;
        }
        return;
    }
    // Only coded frames go on from here (packet type 1); other packet types are dropped without
    // setting the origin.
    if (body[1] != 1) return;
    // The first frame of either track fixes the origin for both, so an audio frame that comes
    // first also sets video's time zero.
    if (!m_originSet) {
        m_origin = time;
        m_originWallMicros = wallMicrosNow();
        m_originSet = true;
    }
    const int64_t presentation = static_cast<int64_t>(time) + compositionTime(body);
    // Called before any packet of the frame, so a track's first sender report goes ahead of its
    // first RTP packet.
    reportIfDue(RtpOutput::kVideo, presentation);
    const uint32_t timestamp = rtpTime(RtpOutput::kVideo, presentation);
    RtpPacketizer::Track& track = m_tracks[RtpOutput::kVideo];
    const RtpPacketizer::Sink sink = sinkOf(RtpOutput::kVideo);
    const bool keyFrame = (body[0] >> 4) == 1;
    // The parameter sets go out with the frame's timestamp and no marker, so the frame's own last
    // unit still ends the access unit.
    if (!m_parameterSetsSent || keyFrame) {
        if (!m_setup.sps.empty()) RtpPacketizer::packNalUnit(track, m_setup.sps.data(), int(m_setup.sps.size()), timestamp, false, sink);
        if (!m_setup.pps.empty()) RtpPacketizer::packNalUnit(track, m_setup.pps.data(), int(m_setup.pps.size()), timestamp, false, sink);
        m_parameterSetsSent = true;
    }
    // The frame's last unit carries the marker; a damaged length ends the frame.
    AvcNalUnits units(body + kAvcHeaderBytes, size_t(size - kAvcHeaderBytes));
    const uint8_t* unit = nullptr;
    size_t length = 0;
    // The loop reads one unit ahead, so it knows whether the current unit is the last and can set
    // the marker on it.
    bool more = units.next(unit, length);
    while (more) {
        const uint8_t* current = unit;
        const int currentLength = int(length);
        more = units.next(unit, length);
        RtpPacketizer::packNalUnit(track, current, currentLength, timestamp, !more, sink);
    }
}

void RtpMessageSender::sendAudio(const uint8_t* body, int size, int32_t time) {
    if (!m_setup.audio || size < 1) return;
    const int format = body[0] >> 4;
    const uint8_t* frame = body + 1;
    int length = size - 1;
    if (format == kAacSoundFormat) {
        // An AAC message must be a raw frame (packet type 1) behind a two-byte header;
        // configuration messages are dropped here.
        if (m_setup.audioPayloadType != RtpPacketizer::kAacType || size < 2 || body[1] != 1) return;  // configuration
        frame = body + 2;
        length = size - 2;
    } else if (!(format == kMp3SoundFormat && m_setup.audioPayloadType == RtpPacketizer::kMp3Type) &&
               !(format == kPcmuSoundFormat && m_setup.audioPayloadType == RtpPacketizer::kPcmuType)) {
        return;
    }
    if (!m_originSet) {
        m_origin = time;
        m_originWallMicros = wallMicrosNow();
        m_originSet = true;
    }
    // Audio has no composition offset, so its decoding time is used as is.
    reportIfDue(RtpOutput::kAudio, time);
    const uint32_t timestamp = rtpTime(RtpOutput::kAudio, time);
    RtpPacketizer::Track& track = m_tracks[RtpOutput::kAudio];
    const RtpPacketizer::Sink sink = sinkOf(RtpOutput::kAudio);
    if (format == kAacSoundFormat) {
        RtpPacketizer::packAac(track, frame, length, timestamp, sink);
    } else if (format == kMp3SoundFormat) {
        RtpPacketizer::packMp3(track, frame, length, timestamp, sink);
    } else {
        RtpPacketizer::packPcmu(track, frame, length, timestamp, sink);
    }
}

uint32_t RtpMessageSender::rtpTime(RtpOutput::TrackKind track, int64_t mediaMs) const {
    const int64_t clock = track == RtpOutput::kVideo ? kVideoClock : m_setup.audioRate;
    const int64_t elapsed = mediaMs - m_origin;
    // Modulo 2^32, as RTP times wrap; a time just before the origin is a little below 0.
    return static_cast<uint32_t>(elapsed * clock / 1000);
}

void RtpMessageSender::reportIfDue(RtpOutput::TrackKind track, int64_t mediaMs) {
    m_lastMediaMs[track] = mediaMs;
    // The first call for a track always reports; after that, only when at least 5000 ms of media
    // has passed since the last report. With a report at 0 ms, a frame at 4990 ms sends none and
    // one at 5000 ms sends one.
    if (m_reported[track] && mediaMs - m_lastReportMs[track] < kReportPeriodMs) return;
    m_reported[track] = true;
    m_lastReportMs[track] = mediaMs;
    uint8_t report[kRtcpSenderReportBytes];
    writeReport(track, report);
    m_output.sendRtcp(track, report, kRtcpSenderReportBytes);
}

void RtpMessageSender::writeReport(RtpOutput::TrackKind track, uint8_t* out) const {
    const int64_t mediaMs = m_lastMediaMs[track];
    const RtpPacketizer::Track& state = m_tracks[track];
    // Wall time is the origin's wall time plus the media time elapsed since the origin. For
    // example, an origin of 1000 ms and a last frame at 3500 ms give the origin's wall time plus
    // 2,500,000 µs.
    writeRtcpSenderReport(state.ssrc, static_cast<uint64_t>(m_originWallMicros + (mediaMs - m_origin) * 1000),
                          rtpTime(track, mediaMs), state.packets, state.octets, out);
}

void RtpMessageSender::sendBye() {
    m_output.beginMessage(0);
    for (const RtpOutput::TrackKind track : {RtpOutput::kVideo, RtpOutput::kAudio}) {
        // Only tracks in the setup say goodbye; the report inside uses the track's last media time
        // and its current counts.
        if (track == RtpOutput::kVideo ? !m_setup.video : !m_setup.audio) continue;
        uint8_t packet[kRtcpSenderReportBytes + kRtcpByeBytes];
        writeReport(track, packet);
        writeRtcpBye(m_tracks[track].ssrc, packet + kRtcpSenderReportBytes);
        m_output.sendRtcp(track, packet, sizeof(packet));
    }
    m_output.endMessage();
}

RtpPacketizer::Sink RtpMessageSender::sinkOf(RtpOutput::TrackKind track) {
    // The sink keeps this sender, so it must not be used after the sender is gone.
    return [this, track](const uint8_t* packet, int length) { m_output.sendRtp(track, packet, length); };
}
