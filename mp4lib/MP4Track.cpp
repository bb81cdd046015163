/*
 * Builds one track of an MP4 file being written, in two passes over the same samples. The table
 * pass, WriteSampleTables for each sample and then FinishWrite, converts times to track units,
 * fills SampleTables and groups samples into one-second chunks with placeholder offsets;
 * BuildTrakAtom then turns the tables and codec settings into a trak box tree. The data pass
 * starts with ResetChunkOffsets: WriteSampleData takes each sample's bytes again, checks its size
 * against the first pass, buffers one chunk and writes it whole, entering the chunk's real offset.
 * CheckDataComplete confirms every sample came back.
 */
#include "mp4lib/MP4Track.h"

#include "mp4lib/MP4FileIO.h"
#include "mp4lib/MP4atom.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace mp4lib {

namespace {

using Wide = __int128;  // room for a time in ms times a time scale, whatever the input

constexpr size_t kMaxParameterSets = 31;  // the avcC count field has 5 bits
// The avcC count of picture parameter sets is a full byte.
constexpr size_t kMaxPictureParameterSets = 255;

// Compares in 128 bits, so a value outside T's range is clamped instead of wrapping:
// clampTo<uint32_t>(-5, 1, max) gives 1.
template <class T> T clampTo(Wide value, T low, T high) {
    if (value < Wide(low)) return low;
    if (value > Wide(high)) return high;
    return T(value);
}

// Walks the decoding times of a track's samples in order, from the stts runs.
struct TimeCursor {
    // index counts samples from 0, time is the decoding time of sample `index`, and inRun is that
    // sample's place in run `run`. The caller must stop before index reaches the sample count,
    // since next reads runs[run].
    const std::vector<TimeToSampleRun>& runs;
    size_t run = 0;
    uint32_t inRun = 0;
    uint64_t index = 0;
    uint64_t time = 0;

    void next() {
        time += runs[run].sampleDelta;
        ++index;
        if (++inRun == runs[run].sampleCount) {
            ++run;
            inRun = 0;
        }
    }
};

}  // namespace

// minimumStep_ is one millisecond of track time, at least one unit: scale 90000 gives 90, scale
// 600 gives 1.
MP4Track::MP4Track(TrackId id, TrackKind kind, uint32_t timeScale, uint32_t sampleDuration)
    : id_(id), kind_(kind), timeScale_(timeScale), sampleDuration_(sampleDuration),
      minimumStep_(std::max<uint32_t>(1, timeScale / 1000)) {
    // The ES id takes the low 16 bits of the track id.
    es_.esId = uint16_t(id);
}

MP4Track::~MP4Track() = default;

void MP4Track::SetVideoFormat(uint16_t width, uint16_t height, uint8_t profile, uint8_t profileCompatibility,
                              uint8_t level) {
    width_ = width;
    height_ = height;
    avc_.profile = profile;
    avc_.profileCompatibility = profileCompatibility;
    avc_.level = level;
}

bool MP4Track::AddSequenceParameterSet(const uint8_t* bytes, size_t length) {
    // Each set's length goes into a 16-bit avcC field, hence 0xFFFF.
    if (bytes == nullptr || length == 0 || length > 0xFFFF || avc_.sequenceParameterSets.size() >= kMaxParameterSets) {
        return false;
    }
    avc_.sequenceParameterSets.emplace_back(bytes, bytes + length);
    return true;
}

bool MP4Track::AddPictureParameterSet(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length == 0 || length > 0xFFFF ||
        avc_.pictureParameterSets.size() >= kMaxPictureParameterSets) {
        return false;
    }
    avc_.pictureParameterSets.emplace_back(bytes, bytes + length);
    return true;
}

void MP4Track::SetESConfiguration(const uint8_t* bytes, size_t length) {
    es_.decoderSpecificInfo.assign(bytes, bytes + length);
}

std::string MP4Track::describe(const char* operation) const {
    return std::string(operation) + ": track " + std::to_string(id_) + ": ";
}

bool MP4Track::WriteSampleTables(uint32_t size, int64_t time, int64_t renderingOffset, bool sync,
                                 uint64_t placeholderOffset, std::string* error) {
    // Refuses the sample that would take the count past 32 bits.
    if (tables_.SampleCount() == std::numeric_limits<uint32_t>::max()) {
        *error = describe("MP4WriteSampleTables") + "too many samples";
        return false;
    }
    // For audio `time` is the sample's duration in track units, entered as is into a 32-bit stts
    // delta; for video it is a time in milliseconds.
    if (kind_ == TrackKind::Audio && (time < 0 || time > int64_t(std::numeric_limits<uint32_t>::max()))) {
        *error = describe("MP4WriteSampleTables") + "audio sample duration " + std::to_string(time) + " out of range";
        return false;
    }
    // Milliseconds to track units, truncated toward zero: 40 ms at scale 90000 gives 3600. It must
    // fit a signed 32-bit ctts entry.
    Wide offset = Wide(renderingOffset) * timeScale_ / 1000;
    if (offset < std::numeric_limits<int32_t>::min() || offset > std::numeric_limits<int32_t>::max()) {
        *error = describe("MP4WriteSampleTables") + "rendering offset " + std::to_string(renderingOffset) + " out of range";
        return false;
    }
    uint64_t decodeTime = 0;
    if (tables_.SampleCount() == 0) {
        firstTimeMs_ = time;
    } else if (kind_ == TrackKind::Video) {
        // The previous sample lasts until this one: its duration is entered now.
        Wide target = (Wide(time) - firstTimeMs_) * timeScale_ / 1000;
        // Each video time is converted from the first sample's time rather than summed, so
        // rounding does not drift; the clamp makes equal or backward times still advance. At scale
        // 90000, a first sample at 1000 ms and this one at 1040 ms give target 3600 and, with the
        // last decode time 0, a duration of 3600.
        lastDuration_ = clampTo<uint32_t>(target - Wide(lastDecodeTime_), minimumStep_, std::numeric_limits<uint32_t>::max());
        tables_.AddDuration(lastDuration_);
        decodeTime = lastDecodeTime_ + lastDuration_;
    } else {
        decodeTime = lastDecodeTime_ + lastDuration_;
    }
    // The chunk is chosen by this sample's decoding time, before the sample is entered.
    countIntoChunk(decodeTime, placeholderOffset);
    tables_.AddSample(size, int64_t(offset), sync);
    if (kind_ == TrackKind::Audio) {
        // An audio duration is known with its sample, so it is entered at once, unlike video's.
        lastDuration_ = uint32_t(time);
        tables_.AddDuration(lastDuration_);
    }
    lastDecodeTime_ = decodeTime;
    return true;
}

bool MP4Track::LastSampleTimeMs(int64_t* ms) const {
    if (tables_.SampleCount() == 0) return false;
    *ms = int64_t(Wide(lastDecodeTime_) * 1000 / timeScale_);
    return true;
}

bool MP4Track::LengthenLastSampleTo(int64_t endMs, std::string* error) {
    if (kind_ != TrackKind::Audio || tables_.SampleCount() == 0) {
        *error = describe("MP4LengthenLastSampleTo") + "not an audio track with samples";
        return false;
    }
    // At scale 48000, a last decode time of 47000 with duration 1024 ends at 48024; endMs 1100
    // wants 52800, lengthening the duration to 1024 + 4776 = 5800.
    const Wide end = Wide(lastDecodeTime_) + lastDuration_;
    const Wide wanted = Wide(endMs) * timeScale_ / 1000;
    // Never shortens the last sample.
    if (wanted <= end) return true;
    const Wide lengthened = Wide(lastDuration_) + (wanted - end);
    if (lengthened > std::numeric_limits<uint32_t>::max()) {
        *error = describe("MP4LengthenLastSampleTo") + "a gap of " + std::to_string(endMs) + " ms is too long";
        return false;
    }
    lastDuration_ = uint32_t(lengthened);
    tables_.SetLastDuration(lastDuration_);
    return true;
}

// A chunk holds the samples that start within one second of track time from its first sample.
void MP4Track::countIntoChunk(uint64_t decodeTime, uint64_t placeholderOffset) {
    // At scale 1000, samples at 0, 400 and 900 share a chunk; one at 1000 closes it first and then
    // starts the next.
    if (chunkSamples_ > 0 && decodeTime - chunkStartTime_ >= timeScale_) {
        tables_.AddChunk(chunkSamples_, placeholderOffset);
        chunkSamples_ = 0;
    }
    if (chunkSamples_ == 0) chunkStartTime_ = decodeTime;
    ++chunkSamples_;
}

void MP4Track::FinishWrite(uint64_t placeholderOffset) {
    uint32_t count = tables_.SampleCount();
    if (kind_ == TrackKind::Video && count > 0) {
        // A single video sample has no later time to end it, so it lasts sampleDuration_, at least
        // minimumStep_; otherwise the last sample repeats the previous sample's duration.
        lastDuration_ = count >= 2 ? lastDuration_ : std::max(sampleDuration_, minimumStep_);
        tables_.AddDuration(lastDuration_);
    }
    if (chunkSamples_ > 0) {
        tables_.AddChunk(chunkSamples_, placeholderOffset);
        chunkSamples_ = 0;
    }
    // The track lasts until its last sample ends, so setAudioBitRates and BuildTrakAtom must
    // follow FinishWrite.
    duration_ = count > 0 ? lastDecodeTime_ + lastDuration_ : 0;
    if (kind_ == TrackKind::Audio) setAudioBitRates();
}

// Buffer size: the largest sample. Average: all bits over the track's duration. Maximum: the most bits
// that start within any one second of track time.
void MP4Track::setAudioBitRates() {
    es_.bufferSize = tables_.MaxSampleSize();
    if (duration_ == 0 || timeScale_ == 0) return;
    // Bits over seconds: 96000 bytes over 96000 units at scale 48000 give 384000 bits per second.
    Wide average = Wide(tables_.TotalSampleBytes()) * 8 * timeScale_ / duration_;
    es_.averageBitrate = clampTo<uint32_t>(average, 0, std::numeric_limits<uint32_t>::max());
    // head adds each sample; tail drops samples that start a full second or more before head's. At
    // scale 1000, samples at 0 and 1000 never share a window.
    TimeCursor head{tables_.TimeToSample()};
    TimeCursor tail{tables_.TimeToSample()};
    uint64_t windowBytes = 0;
    uint64_t maxBytes = 0;
    for (; head.index < tables_.SampleCount(); head.next()) {
        windowBytes += tables_.SampleSize(uint32_t(head.index));
        while (tail.time + timeScale_ <= head.time) {
            windowBytes -= tables_.SampleSize(uint32_t(tail.index));
            tail.next();
        }
        maxBytes = std::max(maxBytes, windowBytes);
    }
    // maxBytes is the most bytes within one second, so times 8 gives bits per second.
    es_.maxBitrate = clampTo<uint32_t>(Wide(maxBytes) * 8, 0, std::numeric_limits<uint32_t>::max());
}

std::unique_ptr<MP4atom> MP4Track::BuildTrakAtom(const HeaderTimes& times, uint32_t movieTimeScale) {
    // Track units to movie units: 96000 at scale 48000 into a movie scale of 1000 gives 2000.
    uint64_t movieDuration = timeScale_ == 0 ? 0 : uint64_t(Wide(duration_) * movieTimeScale / timeScale_);
    auto trak = std::make_unique<MP4atom>("trak");
    trak->AddChild(std::make_unique<MP4BytesAtom>("tkhd", BuildTkhdBody(times, id_, movieDuration, kind_, width_, height_)));
    MP4atom* mdia = trak->AddChild(std::make_unique<MP4atom>("mdia"));
    mdia->AddChild(std::make_unique<MP4BytesAtom>("mdhd", BuildMdhdBody(times, timeScale_, duration_)));
    mdia->AddChild(std::make_unique<MP4BytesAtom>("hdlr", BuildHdlrBody(kind_)));
    MP4atom* minf = mdia->AddChild(std::make_unique<MP4atom>("minf"));
    minf->AddChild(std::make_unique<MP4BytesAtom>(kind_ == TrackKind::Video ? "vmhd" : "smhd", BuildMediaHeaderBody(kind_)));
    MP4atom* dinf = minf->AddChild(std::make_unique<MP4atom>("dinf"));
    dinf->AddChild(std::make_unique<MP4BytesAtom>("dref", BuildDrefBody()));
    minf->AddChild(buildStbl());
    // trak_ points into the returned tree, so FindAtom works only while the caller keeps that
    // tree.
    trak_ = trak.get();
    return trak;
}

std::unique_ptr<MP4atom> MP4Track::buildStbl() {
    using Box = SampleTables::Box;
    auto stbl = std::make_unique<MP4atom>("stbl");
    // The audio entry uses the bit rates FinishWrite computed.
    ByteString stsd = kind_ == TrackKind::Video ? BuildVideoStsdBody(width_, height_, avc_)
                                                : BuildAudioStsdBody(timeScale_, es_);
    stbl->AddChild(std::make_unique<MP4BytesAtom>("stsd", std::move(stsd)));
    stbl->AddChild(std::make_unique<MP4TableAtom>(Box::Stts, tables_));
    // ctts and stss are added only when the tables have entries for them.
    if (tables_.HasCompositionOffsets()) stbl->AddChild(std::make_unique<MP4TableAtom>(Box::Ctts, tables_));
    if (tables_.HasSyncTable()) stbl->AddChild(std::make_unique<MP4TableAtom>(Box::Stss, tables_));
    stbl->AddChild(std::make_unique<MP4TableAtom>(Box::Stsz, tables_));
    stbl->AddChild(std::make_unique<MP4TableAtom>(Box::Stsc, tables_));
    // Chunk offsets are always written as 64-bit co64.
    stbl->AddChild(std::make_unique<MP4TableAtom>(Box::Co64, tables_));
    return stbl;
}

// Null until BuildTrakAtom has run.
MP4atom* MP4Track::FindAtom(const std::string& path) const { return trak_ != nullptr ? trak_->FindAtom(path) : nullptr; }

// Drops the placeholder offsets so the data pass appends real ones in chunk order; WriteSampleData
// refuses any sample until this has run.
void MP4Track::ResetChunkOffsets() {
    tables_.ClearChunkOffsets();
    dataPassReady_ = true;
    samplesWritten_ = 0;
    chunksWritten_ = 0;
    chunkRun_ = 0;
    chunkBuffer_.clear();
    chunkBufferSamples_ = 0;
}

// The sample count of 1-based `chunk`, walking the sample-to-chunk runs forward with the data pass.
uint32_t MP4Track::samplesInChunk(uint32_t chunk) {
    const std::vector<SampleToChunkRun>& runs = tables_.SampleToChunk();
    while (chunkRun_ + 1 < runs.size() && runs[chunkRun_ + 1].firstChunk <= chunk) ++chunkRun_;
    return runs[chunkRun_].samplesPerChunk;
}

bool MP4Track::WriteSampleData(const uint8_t* bytes, uint32_t size, MP4Output& out, std::string* error) {
    if (!dataPassReady_) {
        *error = describe("MP4WriteSample") + "chunk offsets not reset for the data pass";
        return false;
    }
    if (samplesWritten_ >= tables_.SampleCount()) {
        *error = describe("MP4WriteSample") + "more samples than the table pass entered";
        return false;
    }
    uint32_t expected = tables_.SampleSize(samplesWritten_);
    if (size != expected) {
        *error = describe("MP4WriteSample") + "sample " + std::to_string(samplesWritten_ + 1) + " has " +
                 std::to_string(size) + " bytes, the table pass entered " + std::to_string(expected);
        return false;
    }
    if (bytes == nullptr && size > 0) {
        *error = describe("MP4WriteSample") + "no sample data";
        return false;
    }
    chunkBuffer_.insert(chunkBuffer_.end(), bytes, bytes + size);
    ++chunkBufferSamples_;
    ++samplesWritten_;
    // When the chunk is full, the output position before its bytes becomes its offset, so offsets
    // follow the order chunks are written.
    if (chunkBufferSamples_ == samplesInChunk(chunksWritten_ + 1)) {
        tables_.AddChunkOffset(out.GetPosition());
        out.PutBytes(chunkBuffer_.data(), chunkBuffer_.size());
        chunkBuffer_.clear();
        chunkBufferSamples_ = 0;
        ++chunksWritten_;
    }
    // MP4Output keeps its first failure, so an error from an earlier write is reported here too.
    if (!out.ok()) *error = out.error();
    return out.ok();
}

bool MP4Track::CheckDataComplete(std::string* error) const {
    // Fails while any sample entered in the table pass has not yet had its bytes written.
    if (samplesWritten_ == tables_.SampleCount()) return true;
    *error = describe("MP4FinishMdatWrite") + "the data pass wrote " + std::to_string(samplesWritten_) + " of " +
             std::to_string(tables_.SampleCount()) + " samples";
    return false;
}

}  // namespace mp4lib
