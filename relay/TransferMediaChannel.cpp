// Transfer: the media-frame channel towards the media server (writeMediaFrame), the stream transfer
// that reads the server's records and sends them back, transcoded when asked, and the RTSP pull.
#include "relay/Transfer.h"

#include "common/Log.h"
#include "common/MediaFrameRecord.h"
#include "common/ServerUtil.h"
#include "common/UrlForLog.h"
#include "media/AvcNalUnits.h"
#include "media/MessageTypes.h"
#include "netlib/IoBuffer.h"
#include "platform/Clock.h"
#include "relay/AacSampleRates.h"
#include "relay/AdtsHeader.h"
#include "relay/PullFailureLog.h"
#include "relay/RtspPullClient.h"
#include "relay/UrlKind.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>

namespace {

// Compared with the high four bits of an audio record's first body byte, the FLV sound-format
// field; a record with any other format is ignored by handleStreamAudio.
constexpr int kAacSoundFormat = 10;
// Size of each recv in streamTransferThread. A record longer than this spans several reads, and
// MediaFrameRecordReader joins the pieces until the record is whole.
constexpr size_t kReceiveChunk = 64 * 1024;

// Checks the 12-bit ADTS sync word (0xFFF) and that at least the 7 bytes of a header without CRC
// are present. writeMediaFrame strips exactly these 7 bytes, and sendAudioHeader reads the rate
// index and channels from bytes 2 and 3.
bool hasAdtsHeader(const uint8_t* data, int length) {
    return length >= 7 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
}

// Writes the value big-endian, high byte first: 0x00000105 becomes 00 00 01 05. This is the 4-byte
// NAL length prefix of an AVC frame body.
void appendU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The 4-byte Annex B start code. SPS, PPS and NAL units kept by h264_ carry it, so their payload
// begins at offset 4.
const uint8_t kStartCode[] = {0, 0, 0, 1};

}  // namespace

// Sends the whole record or reports failure. After a failure the time base is cleared, so the next
// frame becomes timestamp 0 again. The interleaver is also emptied, so no record queued before the
// failure goes out after it.
bool Transfer::sendRecord(const std::vector<uint8_t>& record) {
    if (ServerUtil::sendFully(socket_.fd(), reinterpret_cast<const char*>(record.data()),
                              static_cast<int>(record.size()))) {
        return true;
    }
    timeBaseMs_.reset();
    interleaver_.clear();
    return false;
}

bool Transfer::sendInDecodingOrder(bool video, int64_t timeMs) {
    // Most sources need no reordering: their record goes without a trip through the interleaver's queue.
    if (interleaver_.passesThrough()) return sendRecord(frameRecord_);
    // The record is moved, not copied. frameRecord_ is cleared because a moved-from vector is only
    // valid, not empty, and it is then reused as the buffer that next() fills. The loop sends
    // every record the interleaver now releases and stops at the first failed send.
    interleaver_.add(video, timeMs, std::move(frameRecord_));
    frameRecord_.clear();
    while (interleaver_.next(frameRecord_)) {
        if (!sendRecord(frameRecord_)) return false;
    }
    return true;
}

bool Transfer::sendWaitingMediaFrames() {
    // Drains the records the interleaver gives up when its second argument is set. Returns true
    // when every send worked or nothing was waiting.
    while (interleaver_.next(frameRecord_, true)) {
        if (!sendRecord(frameRecord_)) return false;
    }
    return true;
}

// stopReason_ is read under stopMutex_, so another thread may set it. A recorded stop reason wins:
// the record becomes a program-stops record and sourceReason is ignored. Otherwise sourceReason
// goes out as a source-failed record. With both reasons empty nothing is sent and the call reports
// success.
bool Transfer::sendPullEnd(const std::string& sourceReason) {
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        reason = stopReason_;
    }
    const uint8_t type = reason.empty() ? kMediaFrameSourceFailed : kMediaFrameProgramStops;
    if (reason.empty()) reason = sourceReason;
    if (reason.empty()) return true;
    frameRecord_.clear();
    appendSourceFailureRecord(frameRecord_, reason, type);
    return sendRecord(frameRecord_);
}

// Builds start code, SPS, start code, PPS and runs the splitter over it. h264_ then holds the sets
// that sendVideoHeader needs, without any frame being written.
void Transfer::feedParameterSets(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
    std::vector<uint8_t> annexB;
    for (const std::vector<uint8_t>* set : {&sps, &pps}) {
        annexB.insert(annexB.end(), kStartCode, kStartCode + sizeof(kStartCode));
        annexB.insert(annexB.end(), set->begin(), set->end());
    }
    IoBufferQueue ignored;  // the parser keeps the first SPS and PPS; the units are not sent from here
    h264_.splitNalUnits(annexB.data(), static_cast<int>(annexB.size()), ignored);
}

bool Transfer::sendVideoHeader() {
    const IoBuffer& sps = h264_.sps;
    const IoBuffer& pps = h264_.pps;
    // Both are stored with a 4-byte start code.
    if (sps.limit() < 8 || pps.limit() < 5) return false;
    const int spsLength = sps.limit() - 4;
    const int ppsLength = pps.limit() - 4;
    // Builds the AVC sequence-header body. 0x17 marks a key frame of codec 7 (AVC), followed by
    // packet type 0 and a zero composition time. Then come configuration version 1 and sps bytes 5
    // to 7: profile, compatibility and level, taken right after the start code and NAL header
    // byte. 0x03 sets the NAL length size to four bytes, matching appendU32. 0x01 is the SPS
    // count, followed by its 16-bit length. For example, an SPS of 4+20 bytes gives spsLength 20,
    // written as 00 14.
    std::vector<uint8_t> body = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, sps.array()[5], sps.array()[6], sps.array()[7],
                                 0x03, 0x01, static_cast<uint8_t>(spsLength >> 8), static_cast<uint8_t>(spsLength)};
    body.insert(body.end(), sps.array() + 4, sps.array() + sps.limit());
    // One PPS follows, with its own 16-bit length and its bytes without the start code.
    // pps.limit() of at least 5 guarantees one byte past the start code.
    body.push_back(0x01);
    body.push_back(static_cast<uint8_t>(ppsLength >> 8));
    body.push_back(static_cast<uint8_t>(ppsLength));
    body.insert(body.end(), pps.array() + 4, pps.array() + pps.limit());
    frameRecord_.clear();
    // Parameter-set headers always carry timestamp 0, whatever the time base. videoHeaderSent_ is
    // set only after a successful send, so a failed send lets a later frame with SPS and PPS try
    // again.
    appendMediaFrameRecordHeader(frameRecord_, 0, kMediaFrameVideo, static_cast<uint32_t>(body.size()));
    frameRecord_.insert(frameRecord_.end(), body.begin(), body.end());
    if (!sendRecord(frameRecord_)) return false;
    videoHeaderSent_ = true;
    return true;
}

bool Transfer::sendAudioHeader(const uint8_t* data, int length) {
    // 0xAF marks AAC audio, and 0x00 marks the AAC sequence header, which is then followed by an
    // AudioSpecificConfig.
    std::vector<uint8_t> body = {0xAF, 0x00};
    if (hasAdtsHeader(data, length)) {
        // The ADTS header gives a 4-bit rate index (bits 5 to 2 of byte 2) and a 3-bit channel
        // configuration split across byte 2 bit 0 and the top two bits of byte 3. These are
        // repacked as object type 2, index and channels. For example, index 4 with 2 channels
        // gives 0x12 0x10.
        const int index = (data[2] >> 2) & 0x0F;
        const int channels = ((data[2] & 0x01) << 2) | (data[3] >> 6);
        body.push_back(static_cast<uint8_t>((2 << 3) | (index >> 1)));
        body.push_back(static_cast<uint8_t>(((index & 1) << 7) | (channels << 3)));
    } else if (!parameters_.profile.aTransfer && !inputAudioConfig_.empty()) {
        // Without ADTS, the source's own configuration is reused only when the audio is not being
        // re-encoded, since a re-encoded stream may differ from it.
        body.insert(body.end(), inputAudioConfig_.begin(), inputAudioConfig_.end());
    } else {
        logDebug("aac has not adts so that aac conf is not right");
    }
    // In the logged case the header goes out with only its two leading bytes. audioHeaderSent_ is
    // set anyway, so it is not sent again.
    frameRecord_.clear();
    appendMediaFrameRecordHeader(frameRecord_, 0, kMediaFrameAudio, static_cast<uint32_t>(body.size()));
    frameRecord_.insert(frameRecord_.end(), body.begin(), body.end());
    if (!sendRecord(frameRecord_)) return false;
    audioHeaderSent_ = true;
    return true;
}

bool Transfer::writeMediaFrame(const uint8_t* data, int length, int64_t timestampMs, int kind, int32_t compositionMs) {
    if (data == nullptr || length < 1) return false;
    // The first frame written after a reset fixes the time base. Every later timestamp is sent
    // relative to it: with base 1000, a frame at 1040 goes out as 40.
    if (!timeBaseMs_) timeBaseMs_ = timestampMs;
    // A frame of another stream a little older than the base counts as at the base, not 49 days later.
    const uint32_t relative = static_cast<uint32_t>(std::max<int64_t>(0, timestampMs - *timeBaseMs_));

    if (kind == MessageType::kVideo) {
        // The input is Annex B. Frames are dropped, still returning true, until both SPS and PPS
        // have been seen and the header has gone out.
        nalUnits_.clear();
        h264_.splitNalUnits(data, length, nalUnits_);
        if (h264_.spsSeen && h264_.ppsSeen && !videoHeaderSent_ && !sendVideoHeader()) return false;
        if (!videoHeaderSent_) {
            nalUnits_.clear();
            return true;
        }
        std::vector<uint8_t> units;
        // Each unit is owned here and freed at the end of the iteration. Its 4-byte start code is
        // replaced by a 4-byte length: units of 20 and 1000 bytes after their start codes become
        // 4+20+4+1000 = 1028 bytes.
        while (IoBuffer* unit = nalUnits_.pop()) {
            std::unique_ptr<IoBuffer> owned(unit);
            h264_.parseSliceHeader(unit->array(), unit->limit());
            appendU32(units, static_cast<uint32_t>(unit->limit() - 4));
            units.insert(units.end(), unit->array() + 4, unit->array() + unit->limit());
        }
        if (units.empty()) return true;
        frameRecord_.clear();
        // The record length counts the AVC body header as well as the units. The key-frame flag
        // comes from h264_.pictureKind as left by parsing this frame's slice headers.
        appendMediaFrameRecordHeader(frameRecord_, relative, kMediaFrameVideo, static_cast<uint32_t>(units.size() + kAvcBodyHeaderBytes));
        appendAvcFrameBodyHeader(frameRecord_, h264_.pictureKind == H264Frame::kIPicture, compositionMs);
        frameRecord_.insert(frameRecord_.end(), units.begin(), units.end());
        return sendInDecodingOrder(true, relative);
    }

    // Any kind other than video is handled as audio. The audio header is sent before the first
    // audio frame and only once.
    if (!audioHeaderSent_ && !sendAudioHeader(data, length)) return false;
    // An ADTS header is dropped and 0xAF 0x01 (an AAC raw frame) is put in its place. A 200-byte
    // ADTS frame becomes a record body of 200-7+2 = 195 bytes.
    const int skip = hasAdtsHeader(data, length) ? 7 : 0;
    frameRecord_.clear();
    appendMediaFrameRecordHeader(frameRecord_, relative, kMediaFrameAudio, static_cast<uint32_t>(length - skip + 2));
    frameRecord_.insert(frameRecord_.end(), {0xAF, 0x01});
    frameRecord_.insert(frameRecord_.end(), data + skip, data + length);
    return sendInDecodingOrder(false, relative);
}

// ---- the stream transfer ----

void Transfer::streamTransferThread() {
    // The reader keeps partial bytes between reads. pendingBytes records whether the last read
    // ended inside a record; it only chooses the log line when the connection ends.
    MediaFrameRecordReader reader;
    MediaFrameRecord record;
    std::vector<uint8_t> chunk(kReceiveChunk);
    bool pendingBytes = false;
    while (running_) {
        // touch() runs once per read, before the blocking recv, so a long wait for data is not
        // counted as activity.
        touch();
        const ssize_t received = ::recv(socket_.fd(), chunk.data(), chunk.size(), 0);
        if (received <= 0) {
            // Closed, an error, or the receive time-out of the command port.
            logInfo(pendingBytes ? "read data error" : "read timestamp error");
            break;
        }
        reader.feed(chunk.data(), static_cast<size_t>(received));
        bool go = true;
        MediaFrameRecordReader::Result result;
        // Handles every complete record in this chunk. The first handler that returns false ends
        // the connection.
        while (go && (result = reader.next(record)) == MediaFrameRecordReader::Result::Record) {
            go = handleStreamRecord(record);
        }
        // Refused means a record body larger than kMaxMediaFrameBodyBytes. The connection is
        // closed rather than buffering it.
        if (go && result == MediaFrameRecordReader::Result::Refused) {
            logWarn("media record longer than %u bytes, connection closed", kMaxMediaFrameBodyBytes);
            go = false;
        }
        pendingBytes = result == MediaFrameRecordReader::Result::NeedMore;
        if (!go) break;
    }
    // Transcoders and the logo filter are released before the socket is shut down, so a new
    // connection starts without state from this one.
    closeStreamTranscoders();
    ::shutdown(socket_.fd(), SHUT_RDWR);
}

bool Transfer::handleStreamRecord(const MediaFrameRecord& record) {
    // Record types other than audio and video are skipped and keep the connection open.
    if (record.type == kMediaFrameVideo) return handleStreamVideo(record);
    if (record.type == kMediaFrameAudio) return handleStreamAudio(record);
    return true;
}

bool Transfer::handleStreamVideo(const MediaFrameRecord& record) {
    // Non-AVC video is ignored. Packet type 0 is the sequence header, 1 is NAL units, and any
    // other type is skipped.
    if (!isAvcBody(record.body)) return true;
    const int packetType = avcPacketType(record.body);
    if (packetType == 0) {
        std::vector<uint8_t> sps;
        std::vector<uint8_t> pps;
        if (readAvcSequenceHeader(record.body, sps, pps)) return takeStreamParameterSets(sps, pps);
        // No record at all: an encoder that sends its parameter sets in its key frames.
        if (record.body.size() <= avc::kBodyHeaderBytes) return true;
        logWarn("bad AVC sequence header in a media record, connection closed");
        return false;
    }
    if (packetType != 1) return true;
    // In-band SPS and PPS are used only while no sequence header has been taken. After that, the
    // sets from the sequence header stay in force.
    avc::ParameterSets inBand;
    if (streamParameterSets_.empty() && avc::inBandParameterSets(record.body.data(), record.body.size(), inBand) &&
        !takeStreamParameterSets(inBand.sps, inBand.pps)) {
        return false;
    }
    std::vector<uint8_t> annexB;
    // Converts the length-prefixed units into Annex B. A length that runs past the record's end
    // marks the units as damaged, and the connection is closed.
    AvcNalUnits units(record.body.data() + avc::kBodyHeaderBytes, record.body.size() - avc::kBodyHeaderBytes);
    const uint8_t* unit = nullptr;
    size_t length = 0;
    while (units.next(unit, length)) {
        annexB.insert(annexB.end(), kStartCode, kStartCode + sizeof(kStartCode));
        annexB.insert(annexB.end(), unit, unit + length);
    }
    if (units.damaged()) {
        logWarn("NAL unit lengths past the end of a media record, connection closed");
        return false;
    }
    // With no video encoder, the frame is passed through. writeMediaFrame turns it back into
    // length-prefixed units and keeps the source's composition time. The key-frame test reads the
    // frame-type nibble, where 1 means key frame.
    if (!streamVideoEncoder_) {
        if (writeMediaFrame(annexB.data(), static_cast<int>(annexB.size()), record.timestamp, MessageType::kVideo,
                            avcCompositionTime(record.body))) {
            return true;
        }
        logInfo("send video data error ");
        return false;
    }
    return transcodeStreamVideo(annexB, (record.body[0] >> 4) == 1, record.timestamp);
}

bool Transfer::takeStreamParameterSets(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
    std::vector<uint8_t> annexSps(kStartCode, kStartCode + sizeof(kStartCode));
    annexSps.insert(annexSps.end(), sps.begin(), sps.end());
    // parseSps gives h264_ the width and height that openStreamVideoTranscoder uses.
    // streamParameterSets_ keeps both sets in Annex B form so they can be put before each key
    // frame when decoding.
    h264_.parseSps(annexSps.data(), static_cast<int>(annexSps.size()));
    streamParameterSets_.clear();
    for (const std::vector<uint8_t>* set : {&sps, &pps}) {
        streamParameterSets_.insert(streamParameterSets_.end(), kStartCode, kStartCode + sizeof(kStartCode));
        streamParameterSets_.insert(streamParameterSets_.end(), set->begin(), set->end());
    }
    if (!parameters_.profile.vTransfer) {
        // Passed through: the header sent back is the source's, even when its frames never repeat it.
        feedParameterSets(sps, pps);
        return true;
    }
    // When the transcoder cannot open, the connection stays up. Both codec members are empty after
    // the failed open, so frames pass through unchanged.
    if (!openStreamVideoTranscoder()) return true;
    // The logo filter is made once per connection, from the decoder's context and a millisecond
    // time base that matches the packet timestamps. If it cannot be set up, the connection is
    // closed.
    if (!parameters_.logoFilter.empty() && !streamFilter_) {
        streamFilter_ = std::make_unique<VideoFilterGraph>();
        if (!streamFilter_->init(parameters_.logoFilter, streamVideoDecoder_->context(), AVRational{1, 1000})) {
            streamFilter_.reset();
            return false;
        }
    }
    return true;
}

bool Transfer::transcodeStreamVideo(std::vector<uint8_t>& annexB, bool keyFrame, int64_t timestampMs) {
    // The decoder sees the parameter sets of the sequence header before every key frame.
    if (keyFrame) annexB.insert(annexB.begin(), streamParameterSets_.begin(), streamParameterSets_.end());
    // The decoder requires AV_INPUT_BUFFER_PADDING_SIZE readable bytes past the data, so they are
    // added but left out of packet->size. The packet points into annexB, which stays alive until
    // decode returns.
    annexB.resize(annexB.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    ffmpeg::Packet packet(av_packet_alloc());
    packet->data = annexB.data();
    packet->size = static_cast<int>(annexB.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    packet->pts = timestampMs;
    packet->dts = timestampMs;
    AVFrame* picture = streamVideoDecoder_->decode(packet.get());
    // No picture yet, for example while the decoder is still filling its delay, is not an error.
    // The same holds when the encoder returns nothing.
    if (picture == nullptr) return true;
    ffmpeg::Frame filtered;
    if (streamFilter_) {
        filtered.reset(av_frame_alloc());
        if (!streamFilter_->feed(picture) || streamFilter_->pull(filtered.get()) < 0) return false;
        picture = filtered.get();
    }
    IoBuffer* encoded = streamVideoEncoder_->encode(picture);
    if (encoded == nullptr || encoded->limit() <= 0) return true;
    // The encoded frame takes the input record's timestamp.
    if (writeMediaFrame(encoded->array(), encoded->limit(), timestampMs, MessageType::kVideo)) return true;
    logInfo("send video data error ");
    return false;
}

bool Transfer::handleStreamAudio(const MediaFrameRecord& record) {
    const std::vector<uint8_t>& body = record.body;
    // The body must hold at least the format byte and packet type. Packet type 0 is the
    // AudioSpecificConfig, which needs at least 2 bytes after them.
    if (body.size() < 2 || (body[0] >> 4) != kAacSoundFormat) return true;
    if (body[1] == 0) {
        if (body.size() < 4) return true;
        inputAudioConfig_.assign(body.begin() + 2, body.end());
        // A failed open of the audio transcoder leaves both audio members empty, so later frames
        // pass through.
        if (parameters_.profile.aTransfer) (void)openStreamAudioTranscoder();
        return true;
    }
    // A raw frame before its configuration cannot be given an ADTS header.
    std::array<uint8_t, 7> header{};
    const int payload = static_cast<int>(body.size()) - 2;
    // makeAdtsHeader fails without a stored configuration, and the frame is then dropped.
    // Passed-through frames carry this header so sendAudioHeader can derive the configuration from
    // the first frame.
    if (payload <= 0 || !makeAdtsHeader(inputAudioConfig_, payload, header)) return true;
    std::vector<uint8_t> frame(header.begin(), header.end());
    frame.insert(frame.end(), body.begin() + 2, body.end());
    if (!streamAudioEncoder_) {
        if (writeMediaFrame(frame.data(), static_cast<int>(frame.size()), record.timestamp, MessageType::kAudio)) return true;
        logInfo("send audio data error ");
        return false;
    }
    frame.resize(frame.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    ffmpeg::Packet packet(av_packet_alloc());
    // The decoder gets only the raw AAC payload after the 7-byte header, with padding bytes behind
    // it as FFmpeg requires.
    packet->data = frame.data() + 7;
    packet->size = payload;
    IoBufferQueue& pcm = streamAudioDecoder_->decode(packet.get());
    const int rate = parameters_.profile.sampleRate > 0 ? parameters_.profile.sampleRate : 44100;
    // Each encoded packet is timestamped one encoder frame later than the last, in whole
    // milliseconds. For example, 1024 samples at 44100 Hz gives 1024*1000/44100 = 23 ms.
    const int64_t step = streamAudioEncoder_->frameSize() * 1000 / rate;
    int written = 0;
    while (IoBuffer* block = pcm.pop()) {
        std::unique_ptr<IoBuffer> owned(block);
        (void)streamAudioEncoder_->encode(block->array(), block->limit());
        while (IoBuffer* encoded = streamAudioEncoder_->popPacket()) {
            std::unique_ptr<IoBuffer> encodedOwned(encoded);
            if (!writeMediaFrame(encoded->array(), encoded->limit(), record.timestamp + written * step, MessageType::kAudio)) {
                logInfo("send audio data error ");
                break;
            }
            ++written;
        }
    }
    return true;
}

bool Transfer::openStreamVideoTranscoder() {
    // Any earlier transcoder is closed first, so a new sequence header replaces it.
    closeStreamVideoTranscoder();
    auto decoder = std::make_unique<VideoDecoder>();
    decoder->setCodecId(AV_CODEC_ID_H264);
    decoder->setWidth(h264_.width);
    decoder->setHeight(h264_.height);
    decoder->setPixelFormat(AV_PIX_FMT_YUVJ420P);
    // Both members are assigned only after both codecs have opened. On any failure the local
    // objects are destroyed and the members stay empty.
    if (!decoder->open()) return false;
    auto encoder = std::make_unique<VideoEncoder>();
    encoder->setCodecId(AV_CODEC_ID_H264);
    encoder->setSourcePixelFormat(AV_PIX_FMT_YUVJ420P);
    encoder->setDestinationPixelFormat(AV_PIX_FMT_YUVJ420P);
    encoder->setSourceWidth(h264_.width);
    encoder->setSourceHeight(h264_.height);
    encoder->setDestinationWidth(parameters_.profile.width);
    encoder->setDestinationHeight(parameters_.profile.height);
    encoder->setFrameRate(parameters_.profile.frameRate);
    if (parameters_.profile.vBitRate > 0) encoder->setBitRate(parameters_.profile.vBitRate);
    if (parameters_.profile.gop > 0) encoder->setGop(parameters_.profile.gop);
    if (!encoder->open()) return false;
    streamVideoDecoder_ = std::move(decoder);
    streamVideoEncoder_ = std::move(encoder);
    return true;
}

bool Transfer::openStreamAudioTranscoder() {
    closeStreamAudioTranscoder();
    if (inputAudioConfig_.size() < 2) return false;
    // Reads the AudioSpecificConfig: the rate index spans the low 3 bits of byte 0 and the top bit
    // of byte 1, and the channels are bits 6 to 3 of byte 1. Bytes 0x12 0x10 give index 4 and 2
    // channels. Profile values that are zero or negative fall back to the source's.
    const int index = ((inputAudioConfig_[0] & 0x07) << 1) | (inputAudioConfig_[1] >> 7);
    const int inputChannels = (inputAudioConfig_[1] >> 3) & 0x0F;
    const TranscodingProfile& profile = parameters_.profile;
    const int rate = profile.sampleRate > 0 ? profile.sampleRate : aacIndexToSampleRate(index);
    const int channels = profile.channel > 0 ? profile.channel : inputChannels;
    // Only the name "AAC" selects the AAC encoder with planar float samples. Any other name
    // selects MP3 with planar 16-bit samples. The decoder converts to that rate, layout and
    // format.
    const bool aac = profile.audioCodecName == "AAC";
    const AVSampleFormat format = aac ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16P;
    auto decoder = std::make_unique<AudioDecoder>();
    decoder->setCodecId(AV_CODEC_ID_AAC);
    decoder->setSampleRate(aacIndexToSampleRate(index));
    decoder->setChannels(inputChannels);
    decoder->setExtradata(inputAudioConfig_.data(), static_cast<int>(inputAudioConfig_.size()));
    decoder->setOutSampleRate(rate);
    decoder->setOutChannels(channels);
    decoder->setOutSampleFormat(format);
    if (!decoder->open()) return false;
    auto encoder = std::make_unique<AudioEncoder>();
    encoder->setCodecId(aac ? AV_CODEC_ID_AAC : AV_CODEC_ID_MP3);
    encoder->setSampleFormat(format);
    encoder->setSampleRate(rate);
    encoder->setChannels(channels);
    if (profile.aBitRate > 0) encoder->setBitRate(profile.aBitRate);
    if (!encoder->open()) return false;
    streamAudioDecoder_ = std::move(decoder);
    streamAudioEncoder_ = std::move(encoder);
    return true;
}

void Transfer::closeStreamVideoTranscoder() {
    // Each codec is closed before its pointer is released, encoder first.
    if (streamVideoEncoder_) streamVideoEncoder_->close();
    if (streamVideoDecoder_) streamVideoDecoder_->close();
    streamVideoEncoder_.reset();
    streamVideoDecoder_.reset();
}

void Transfer::closeStreamAudioTranscoder() {
    if (streamAudioEncoder_) streamAudioEncoder_->close();
    if (streamAudioDecoder_) streamAudioDecoder_->close();
    streamAudioEncoder_.reset();
    streamAudioDecoder_.reset();
}

void Transfer::closeStreamTranscoders() {
    closeStreamVideoTranscoder();
    closeStreamAudioTranscoder();
    // The filter is dropped here as well, so a new connection builds its own.
    streamFilter_.reset();
}

// ---- the RTSP pull ----

void Transfer::pullRtspStream() {
    // The client's thread ends when the source cannot be opened or its session ends; the wait below then
    // ends too.
    RtspPullClient client(parameters_.url, parameters_.urlKind == kUrlRtspPullTcp,
                          [this] { rtspFrames_.wakeWaiters(); }, parameters_.configuredUrl);
    // The wake-up callback makes waitPop re-check its condition when the client fails, even with
    // no frame queued.
    client.addListener(&rtspFrames_);
    (void)client.start();
    while (running_) {
        // A null frame means the condition held. After a failure the loop ends; otherwise running_
        // has gone false and the loop condition ends it.
        IoBuffer* frame = rtspFrames_.waitPop([this, &client] { return !running_ || client.failed(); });
        if (frame == nullptr) {
            if (client.failed()) break;
            continue;  // stopped
        }
        std::unique_ptr<IoBuffer> owned(frame);
        touch();
        if (!sendPulledFrame(*frame, client.hasSoundAndPictures())) break;
    }
    client.removeListener(&rtspFrames_);
    // A quiet reason is computed only for a pull stopped from this side while the client had not
    // failed, and before client.stop(). The listener is removed first, so no frame is queued after
    // the leftovers are cleared.
    const std::string quiet = !running_ && !client.failed() ? endQuietPull(client.sight()) : std::string();
    client.stop();
    rtspFrames_.clear();
    // A session that ended on its own without media has its line here, with what the source did.
    if (client.sessionEnded() || client.sight().mediaCame()) {
        pullfailurelog::ended(parameters_.configuredUrl, client.sight().mediaCame(), client.failure().forLog(),
                              client.sight().seen());
    }
    // A failed pull sends the client's failure reason; otherwise it sends the quiet reason, which
    // may be empty. A recorded stop reason still takes precedence inside sendPullEnd.
    if (client.failed()) state_ = kError;
    (void)sendPullEnd(client.failed() ? client.failure().reason : quiet);
    ::shutdown(socket_.fd(), SHUT_RDWR);
}

std::string Transfer::endQuietPull(const SourceSight& sight) {
    const int64_t now = platform::nowMs();
    const std::string quiet = sight.quietness(now);
    // An empty quietness means the source was not quiet. The empty result then makes sendPullEnd
    // send nothing unless a stop reason was recorded.
    if (quiet.empty()) return "";
    pullfailurelog::stoppedWhileQuiet(parameters_.configuredUrl, sight.mediaCame(), quiet);
    return sight.quietReason(now);
}

bool Transfer::sendPulledFrame(const IoBuffer& frame, bool soundAndPictures) {
    interleaveMediaFrames(soundAndPictures, true);
    if (frame.mediaKind() == 1) {
        // The NAL units of one picture share a time: they go out together once a unit of another
        // time comes.
        bool sent = true;
        // Kind 1 is video and kind 2 is audio; other kinds are skipped. The new unit is added even
        // when sending the finished picture failed, and that failure is what this call returns.
        if (pulledPicture_.completedBy(frame.captureTime())) {
            const std::vector<uint8_t>& picture = pulledPicture_.bytes();
            sent = writeMediaFrame(picture.data(), static_cast<int>(picture.size()), pulledPicture_.timeMs(),
                                   MessageType::kVideo, pulledPicture_.compositionMs());
        }
        pulledPicture_.add(frame);
        return sent;
    }
    if (frame.mediaKind() == 2) return writeMediaFrame(frame.array(), frame.limit(), frame.captureTime(), MessageType::kAudio);
    return true;
}
