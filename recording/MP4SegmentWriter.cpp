#include "recording/MP4SegmentWriter.h"

#include "common/Log.h"
#include "common/MediaFrameRecord.h"
#include "media/AvcNalUnits.h"
#include "netlib/IoBuffer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

namespace {

constexpr uint8_t kAvcCodecId = 7;
constexpr uint8_t kAvcSequenceHeader = 0;
constexpr uint8_t kAvcNalUnits = 1;
constexpr size_t kVideoHeaderBytes = 5;  // frame type and codec, packet type, composition time
constexpr size_t kAdtsHeaderBytes = 7;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
// The slice header fields the parser reads (first_mb_in_slice, slice_type, pic_parameter_set_id) lie
// in the first bytes of a unit; the rest of a slice is not needed to tell I pictures from others.
constexpr int kSliceHeaderBytes = 64;
// The conf file may be held for a moment by someone else (a copy, a backup); the record is tried again
// with the next configuration or frame when these are used up.
constexpr int kConfOpenTries = 5;
constexpr auto kConfOpenPause = std::chrono::milliseconds(20);

void putBigEndian32(std::vector<uint8_t>& out, uint32_t value) {
    out.insert(out.end(), {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)});
}

// The signed 24-bit composition time of an AVC video body.
int32_t compositionTime(const std::vector<uint8_t>& body) {
    const int32_t raw = int32_t(body[2]) << 16 | int32_t(body[3]) << 8 | body[4];
    return raw >= 0x800000 ? raw - 0x1000000 : raw;
}

// The start code and the NAL unit, as the conf file and the parser keep a parameter set.
std::vector<uint8_t> withStartCode(const uint8_t* unit, size_t length) {
    std::vector<uint8_t> bytes(kStartCode, kStartCode + sizeof(kStartCode));
    bytes.insert(bytes.end(), unit, unit + length);
    return bytes;
}

bool isSequenceHeader(const std::vector<uint8_t>& body) {
    return body.size() >= kVideoHeaderBytes && (body[0] & 0x0F) == kAvcCodecId && body[1] == kAvcSequenceHeader;
}

void keepParameterSet(const std::vector<uint8_t>& bytes, IoBuffer& store, bool& seen) {
    store.clear();
    store.putBytes(bytes.data(), int(bytes.size()));
    seen = true;
}

}  // namespace

MP4SegmentWriter::MP4SegmentWriter(std::string target, const std::atomic<bool>& videoConfigQueued)
    : target_(std::move(target)), videoConfigQueued_(videoConfigQueued) {}

MP4SegmentWriter::~MP4SegmentWriter() { close(); }

int MP4SegmentWriter::open() {
    number_ = nextSegmentNumber(target_);
    paths_ = segmentPaths(target_, number_);
    // A conf file of this number without a data file is left from elsewhere; its records would come
    // first when the segment is read.
    std::remove(paths_.conf.c_str());
    if (!box_.open(paths_.box.c_str(), false, false)) return box_.openError();
    if (!data_.open(paths_.data.c_str(), false, false)) {
        (void)box_.close();
        return data_.openError();
    }
    open_ = true;
    return 0;
}

void MP4SegmentWriter::close() {
    if (!open_) return;
    open_ = false;
    (void)box_.close();
    (void)data_.close();
}

void MP4SegmentWriter::discard() {
    close();
    for (const std::string* path : {&paths_.box, &paths_.data, &paths_.conf}) std::remove(path->c_str());
}

int MP4SegmentWriter::write(const MP4MediaItem& item) {
    if (item.kind == MP4MediaItem::kAudio) return writable() ? writeAudio(item) : 0;
    // A segment that takes nothing (not open yet, or ended by a refused write) still takes the stream's
    // sequence header, for the segment the recording goes on in.
    if (writable() || isSequenceHeader(item.bytes)) return writeVideo(item);
    return 0;
}

int MP4SegmentWriter::openNext(const MP4MediaItem& first) {
    close();
    failed_ = false;
    keyFrameSeen_ = false;
    int error = open();
    if (error == 0) {
        // The merge keeps this segment's times after the one before's, past what was lost between.
        std::vector<uint8_t> records = confTaken_;
        const std::optional<int64_t>& last = first.kind == MP4MediaItem::kVideo ? lastVideoTime_ : lastAudioTime_;
        if (last) {
            const std::vector<uint8_t> continuation = continuationRecord(first.timestamp - *last);
            records.insert(records.end(), continuation.begin(), continuation.end());
        }
        File64 conf;
        errno = 0;
        if (!conf.open(paths_.conf.c_str(), false, true)) {
            error = conf.openError();
        } else if (!conf.write(records.data(), int(records.size())) || !conf.close()) {
            error = errno != 0 ? errno : EIO;
        }
    }
    if (error != 0) discard();
    return error;
}

int MP4SegmentWriter::writeVideo(const MP4MediaItem& item) {
    const std::vector<uint8_t>& body = item.bytes;
    if (body.size() < kVideoHeaderBytes || (body[0] & 0x0F) != kAvcCodecId) return 0;
    if (body[1] == kAvcSequenceHeader) return videoConfigTaken_ ? 0 : takeSequenceHeader(body);
    if (body[1] != kAvcNalUnits) return 0;
    if (!videoConfigTaken_) {
        if (const int error = takeInBandParameterSets(item)) return error;
    }
    if (!videoConfigTaken_) return 0;
    pending_.clear();
    video_.pictureKind = H264Frame::kNoPicture;
    // A damaged length ends the frame: the units after it are not taken.
    AvcNalUnits units(&body[kVideoHeaderBytes], body.size() - kVideoHeaderBytes);
    const uint8_t* unit = nullptr;
    size_t length = 0;
    while (units.next(unit, length)) appendNalUnits(unit, uint32_t(length));
    if (pending_.empty()) return 0;
    const bool key = video_.pictureKind == H264Frame::kIPicture;
    if (key) keyFrameSeen_ = true;
    if (!keyFrameSeen_) return 0;  // a recording starts at a picture that decodes alone
    // The presentation time carries the composition time, so that B-frames keep their order.
    const int error = writeSample(
        formatVideoBoxLine(key, uint32_t(pending_.size()), item.timestamp + compositionTime(body), item.timestamp),
        pending_.data(), pending_.size());
    if (error == 0) lastVideoTime_ = item.timestamp;
    return error;
}

int MP4SegmentWriter::takeSequenceHeader(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> spsUnit;
    std::vector<uint8_t> ppsUnit;
    if (!readAvcSequenceHeader(body, spsUnit, ppsUnit)) return 0;
    const std::vector<uint8_t> sps = withStartCode(spsUnit.data(), spsUnit.size());
    const std::vector<uint8_t> pps = withStartCode(ppsUnit.data(), ppsUnit.size());
    keepParameterSet(sps, video_.sps, video_.spsSeen);
    keepParameterSet(pps, video_.pps, video_.ppsSeen);
    (void)video_.parseSps(sps.data(), int(sps.size()));
    std::vector<uint8_t> records = confRecord("sps=", sps.data(), sps.size());
    const std::vector<uint8_t> ppsRecord = confRecord("pps=", pps.data(), pps.size());
    records.insert(records.end(), ppsRecord.begin(), ppsRecord.end());
    return takeConf(records, videoConfigTaken_);
}

// Encoders that publish without a global header send a sequence header with no record and the SPS and
// PPS in their key frames: the first frame that holds both stands for the sequence header.
int MP4SegmentWriter::takeInBandParameterSets(const MP4MediaItem& item) {
    const std::vector<uint8_t>& body = item.bytes;
    avc::ParameterSets sets;
    if (avc::inBandParameterSets(body.data(), body.size(), sets)) {
        const int error = takeSequenceHeader(avc::sequenceHeaderBody(sets));
        if (videoConfigTaken_) {
            logInfo("MP4 recording %s: the stream's AVC sequence header carries no SPS and PPS; they are taken from "
                    "its frame at %lld ms",
                    target_.c_str(), static_cast<long long>(item.timestamp));
        }
        return error;
    }
    if ((body[0] >> 4) != 1 || keyFrameWithoutSetsLogged_) return 0;
    keyFrameWithoutSetsLogged_ = true;
    logWarn("MP4 recording %s: the key frame at %lld ms carries no SPS and PPS and the stream has sent no AVC "
            "sequence header that does: its pictures, and the sound that starts with them, cannot be recorded until "
            "a key frame or a sequence header gives them",
            target_.c_str(), static_cast<long long>(item.timestamp));
    return 0;
}

// The parser keeps the stream's parameter sets and reads the slice header; each unit goes into the
// sample behind its own 4-byte length, whatever layout the frame had.
void MP4SegmentWriter::appendNalUnits(const uint8_t* unit, uint32_t length) {
    scratch_.assign(kStartCode, kStartCode + sizeof(kStartCode));
    scratch_.insert(scratch_.end(), unit, unit + length);
    (void)video_.splitNalUnits(scratch_.data(), int(scratch_.size()), units_);
    while (IoBuffer* piece = units_.pop()) {
        std::unique_ptr<IoBuffer> owned(piece);
        const int size = piece->limit();
        if (size <= int(sizeof(kStartCode))) continue;
        (void)video_.parseSliceHeader(piece->array(), std::min(size, kSliceHeaderBytes));
        putBigEndian32(pending_, uint32_t(size) - sizeof(kStartCode));
        pending_.insert(pending_.end(), piece->array() + sizeof(kStartCode), piece->array() + size);
    }
}

int MP4SegmentWriter::writeAudio(const MP4MediaItem& item) {
    const std::vector<uint8_t>& bytes = item.bytes;
    if (bytes.size() <= kAdtsHeaderBytes) return 0;
    (void)audio_.parseFrameHeader(bytes.data(), int(bytes.size()), AACAudio::kAdts);
    if (!audioConfigTaken_ && audio_.builtConfiguration) {
        const IoBuffer& config = *audio_.builtConfiguration;
        if (const int error = takeConf(confRecord("aac=", config.array(), size_t(config.limit())), audioConfigTaken_)) {
            return error;
        }
    }
    // With video, audio starts with the first recorded picture.
    if (!audioConfigTaken_ || (videoConfigQueued_ && !keyFrameSeen_)) return 0;
    const size_t size = bytes.size() - kAdtsHeaderBytes;
    const int error = writeSample(formatAudioBoxLine(uint32_t(size)), bytes.data() + kAdtsHeaderBytes, size);
    if (error == 0) lastAudioTime_ = item.timestamp;
    return error;
}

int MP4SegmentWriter::takeConf(const std::vector<uint8_t>& records, bool& taken) {
    confTaken_.insert(confTaken_.end(), records.begin(), records.end());
    taken = true;
    if (!writable()) return 0;
    const int error = appendConf(records);
    // The segment's samples would not decode without the record: the segment ends here, and the one the
    // recording goes on in has it.
    if (error != 0) failed_ = true;
    return error;
}

int MP4SegmentWriter::appendConf(const std::vector<uint8_t>& records) {
    File64 conf;
    for (int attempt = 1; !conf.open(paths_.conf.c_str(), false, true); ++attempt) {
        if (attempt == kConfOpenTries) {
            logError("open %s error", paths_.conf.c_str());
            return conf.openError();
        }
        std::this_thread::sleep_for(kConfOpenPause);
    }
    errno = 0;
    const bool written = conf.write(records.data(), int(records.size()));
    const int writeError = errno;
    errno = 0;
    if (conf.close() && written) return 0;
    const int error = written ? errno : writeError;
    return error != 0 ? error : EIO;
}

int MP4SegmentWriter::writeSample(const std::string& boxLine, const uint8_t* bytes, size_t size) {
    errno = 0;
    if (box_.write(boxLine.data(), int(boxLine.size())) && data_.write(bytes, int(size))) return 0;
    failed_ = true;
    return errno != 0 ? errno : EIO;
}
