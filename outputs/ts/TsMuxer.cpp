/*
 * Builds a one-program transport stream frame by frame. writeVideo and writeAudio drop frames that
 * come too early and add their track on first use. Both pass to enterFrame, which turns
 * millisecond times into ticks shifted by kDtsDelayMs and decides segment cuts. It also puts PAT
 * and PMT in front when due and packs one PES into packets on the track's PID. Adding a track
 * bumps the PMT version; each table and each track keeps its own continuity counter across chunks.
 * Each chunk's bytes end up in a freshly allocated SharedBytes.
 */
#include "outputs/ts/TsMuxer.h"

#include "outputs/ts/TsPackets.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace {

constexpr uint8_t kVideoPesId = 0xE0;
constexpr uint8_t kAacPesId = 0xFA;
constexpr uint8_t kH264StreamType = 0x1B;
constexpr uint8_t kAdtsStreamType = 0x0F;

// Writes a 33-bit timestamp as 5 bytes: the prefix in the top 4 bits, then bits 32..30, 29..15 and
// 14..0, each group followed by a marker bit 1. For example, prefix 2 and ticks 0 give 0x21 0x00
// 0x01 0x00 0x01. Larger values wrap at 33 bits.
void putTimestamp(std::vector<uint8_t>& out, int prefix, int64_t ticks) {
    const uint64_t value = static_cast<uint64_t>(ticks) & 0x1FFFFFFFFull;
    out.push_back(static_cast<uint8_t>((prefix << 4) | ((value >> 29) & 0x0E) | 0x01));
    out.push_back(static_cast<uint8_t>(value >> 22));
    out.push_back(static_cast<uint8_t>(((value >> 14) & 0xFE) | 0x01));
    out.push_back(static_cast<uint8_t>(value >> 7));
    out.push_back(static_cast<uint8_t>(((value << 1) & 0xFE) | 0x01));
}

}  // namespace

TsMuxer::TsMuxer(int64_t segmentMs) : m_segmentMs(segmentMs) {
    std::random_device random;
    // The transport stream id is a random 15-bit value, and both table versions start at a random
    // value in 0..31.
    m_transportStreamId = static_cast<uint16_t>(random() & 0x7FFF);
    m_patVersion = static_cast<uint8_t>(random() % 32);
    m_pmtVersion = static_cast<uint8_t>(random() % 32);
}

int TsMuxer::addStream(bool audio, const uint8_t* config, size_t configLength) {
    Stream stream;
    // PIDs are handed out in order of addition from kFirstPid: the first track gets 0x44, the
    // second 0x45.
    stream.program.pid = m_nextPid++;
    stream.program.streamType = audio ? kAdtsStreamType : kH264StreamType;
    stream.program.aac = audio;
    if (audio) stream.program.decoderConfig.assign(config, config + configLength);
    stream.pesStreamId = audio ? kAacPesId : kVideoPesId;
    m_streams.push_back(stream);
    const int index = static_cast<int>(m_streams.size()) - 1;
    (audio ? m_audio : m_video) = index;
    // The PCR rides on the video whenever there is video.
    if (m_pcr < 0 || !audio) m_pcr = index;
    // Every added track moves the PMT version on, wrapping from 31 to 0.
    m_pmtVersion = static_cast<uint8_t>((m_pmtVersion + 1) % 32);
    return index;
}

void TsMuxer::declareTracks(bool video, bool audio, const uint8_t audioConfig[2]) {
    // Tracks already present are left alone; checking video first gives video the lower PID when
    // both are new.
    if (video && m_video < 0) addStream(false, nullptr, 0);
    if (audio && m_audio < 0) addStream(true, audioConfig, 2);
}

TsChunk TsMuxer::writeVideo(const uint8_t* accessUnit, size_t length, int64_t dtsMs, int32_t compositionMs,
                            bool keyFrame) {
    if (!m_keyFrameSeen && !keyFrame) return TsChunk();  // a decoder can only start at a key frame
    m_keyFrameSeen = true;
    if (m_video < 0) addStream(false, nullptr, 0);
    // Key frames are both cut points and table triggers; a negative composition offset is clamped
    // so PTS is never below DTS.
    return enterFrame(m_video, accessUnit, length, dtsMs, dtsMs + std::max(compositionMs, 0), keyFrame, keyFrame);
}

TsChunk TsMuxer::writeAudio(const uint8_t* adtsFrame, size_t length, int64_t dtsMs, const uint8_t config[2]) {
    // Audio is dropped before the first key frame only once expectVideo was called; otherwise it
    // starts the stream.
    if (m_videoExpected && !m_keyFrameSeen) return TsChunk();
    if (m_audio < 0) addStream(true, config, 2);
    // Audio can cut a segment only while the program has no video track.
    return enterFrame(m_audio, adtsFrame, length, dtsMs, dtsMs, m_video < 0, false);
}

TsChunk TsMuxer::enterFrame(int index, const uint8_t* data, size_t length, int64_t dtsMs, int64_t ptsMs, bool cutPoint,
                            bool keyFrame) {
    Stream& stream = m_streams[index];
    // Clamping to -kDtsDelayMs keeps ticks at 0 or above; dtsMs 0 becomes (0 + 400) times
    // kTicksPerMs.
    dtsMs = std::max(dtsMs, -kDtsDelayMs);
    int64_t dts90 = (dtsMs + kDtsDelayMs) * tspackets::kTicksPerMs;
    int64_t pts90 = (std::max(ptsMs, dtsMs) + kDtsDelayMs) * tspackets::kTicksPerMs;
    // For example, with lastDts90 1000 and a new dts90 of 900, DTS becomes 1000 and PTS moves up
    // by 100, so the offset between them is kept.
    if (dts90 < stream.lastDts90) {  // a frame that steps back in time keeps its stream's order
        pts90 += stream.lastDts90 - dts90;
        dts90 = stream.lastDts90;
    }
    stream.lastDts90 = dts90;

    TsChunk chunk;
    // The first frame always opens segment 1. With segmentMs 2000 and a start at 0, a cut point at
    // 1990 does not cut; one at 2040 does, with previousSegmentMs 2040.
    if (m_segment == 0 || (cutPoint && dtsMs - m_segmentStartMs >= m_segmentMs)) {
        chunk.startsSegment = true;
        chunk.previousSegmentMs = m_segment == 0 ? 0 : dtsMs - m_segmentStartMs;
        m_segmentStartMs = dtsMs;
        ++m_segment;
    }
    chunk.segment = m_segment;

    std::vector<uint8_t> out;
    out.reserve((length / tspackets::kPayloadSize + 4) * tspackets::kPacketSize);
    // Tables go out at a segment start, before a key frame, or once kTablesPeriodMs (500 ms) have
    // passed since the last tables.
    if (chunk.startsSegment || keyFrame || dtsMs - m_lastTablesMs >= kTablesPeriodMs) {
        appendTables(out);
        m_lastTablesMs = dtsMs;
    }
    int64_t pcr90 = -1;
    if (index == m_pcr) {
        // The PCR is DTS minus the delay, which is the frame's millisecond time in ticks. It never
        // drops below the last PCR, so it does not run backward when the frame's time does.
        pcr90 = std::max(m_lastPcr90, dts90 - kDtsDelayMs * tspackets::kTicksPerMs);
        m_lastPcr90 = pcr90;
    }
    const std::vector<uint8_t> pes = pesPacket(stream, data, length, pts90, dts90);
    tspackets::appendUnitPackets(out, stream.program.pid, pes.data(), pes.size(), stream.continuity, pcr90);

    chunk.size = static_cast<int>(out.size());
    chunk.bytes = SharedBytesRef::adopt(SharedBytes::allocate(chunk.size));
    std::memcpy(chunk.bytes->data(), out.data(), out.size());
    return chunk;
}

void TsMuxer::appendTables(std::vector<uint8_t>& out) {
    std::vector<TsProgramStream> programs;
    for (const Stream& stream : m_streams) programs.push_back(stream.program);
    // Table 0 is the PAT on kPatPid, table 1 the PMT on kPmtPid; each unit is a zero pointer_field
    // followed by its section.
    for (int table = 0; table < 2; ++table) {
        std::vector<uint8_t> unit{0x00};  // pointer_field
        const std::vector<uint8_t> section =
            table == 0 ? patSection(m_transportStreamId, m_patVersion) : pmtSection(m_pmtVersion, pcrPid(), programs);
        unit.insert(unit.end(), section.begin(), section.end());
        tspackets::appendUnitPackets(out, table == 0 ? tspackets::kPatPid : tspackets::kPmtPid, unit.data(), unit.size(),
                                     table == 0 ? m_patContinuity : m_pmtContinuity);
    }
}

std::vector<uint8_t> TsMuxer::pesPacket(const Stream& stream, const uint8_t* data, size_t length, int64_t pts90,
                                        int64_t dts90) {
    // Video always carries PTS and DTS; audio, whose PTS is its DTS, the PTS alone.
    const bool withDts = stream.pesStreamId == kVideoPesId || pts90 != dts90;
    const int headerDataLength = withDts ? 10 : 5;
    // The length counts the 3 bytes after the length field, the header data and the payload. For
    // example, a 200-byte audio frame gives 200 + 3 + 5 = 208.
    const size_t pesLength = length + 3 + headerDataLength;
    std::vector<uint8_t> out{0x00, 0x00, 0x01, stream.pesStreamId};
    // Longer than 16 bits allow (a large video frame): 0, "unbounded", which video PES may use.
    const size_t lengthField = pesLength > 0xFFFF ? 0 : pesLength;
    out.push_back(static_cast<uint8_t>(lengthField >> 8));
    out.push_back(static_cast<uint8_t>(lengthField & 0xFF));
    out.push_back(0x80);
    out.push_back(withDts ? 0xC0 : 0x80);
    out.push_back(static_cast<uint8_t>(headerDataLength));
    // The prefix is 3 for a PTS followed by a DTS, 2 for a PTS alone, and 1 for the DTS.
    putTimestamp(out, withDts ? 0x3 : 0x2, pts90);
    if (withDts) putTimestamp(out, 0x1, dts90);
    out.insert(out.end(), data, data + length);
    return out;
}
