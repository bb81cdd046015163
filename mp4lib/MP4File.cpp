/*
 * Drives the two-pass MP4 writer through its phases: Closed, Tables, TablesFinished, Data,
 * DataFinished and back to Closed. Each public call first checks the phase with inPhase. A failure
 * stores a message in lastError_ through fail, which always returns false. Tracks are owned in
 * tracks_ and looked up by their 1-based id. The moov box is built once at FinishWrite, written
 * right after ftyp, and kept in moov_ until Close so its boxes can be rewritten in place after the
 * data pass. mdatEnd_ records where the data pass must end, based on the byte count from the table
 * pass.
 */
#include "mp4lib/MP4File.h"

#include "mp4lib/MP4Track.h"
#include "mp4lib/MP4atom.h"

#include <algorithm>

namespace mp4lib {

MP4File::MP4File() = default;

// The close result is discarded here, so a failure at destruction goes unreported.
MP4File::~MP4File() { out_.Close(); }

bool MP4File::fail(std::string message) {
    // Only the newest message is kept; it replaces any earlier one.
    lastError_ = std::move(message);
    return false;
}

bool MP4File::inPhase(Phase phase, const char* operation) {
    if (phase_ == phase) return true;
    return fail(std::string(operation) + ": not allowed at this step of the write");
}

MP4Track* MP4File::findTrack(TrackId track, const char* operation) {
    // Ids are 1-based, so track n lives at tracks_[n - 1]. Id 0 and ids past the count fail with a
    // message.
    if (track != kNoTrack && track <= tracks_.size()) return tracks_[track - 1].get();
    fail(std::string(operation) + ": no track " + std::to_string(track));
    return nullptr;
}

bool MP4File::Create(const std::string& path) {
    // A new file needs Close first. On any failure below, the phase stays Closed.
    if (phase_ != Phase::Closed) return fail("MP4Create: a file is open");
    tracks_.clear();
    moov_.reset();
    movieTimeScale_ = 1000;
    audioProfileLevel_ = visualProfileLevel_ = 0xFF;
    // The ftyp box is written immediately. Its end is the position the table pass reports for
    // chunks.
    if (!out_.Open(path)) return fail(out_.error());
    MP4BytesAtom ftyp("ftyp", BuildFtypBody());
    if (!ftyp.Write(out_)) {
        out_.Close();
        return fail(out_.error());
    }
    times_.creation = times_.modification = Mp4TimeNow();
    phase_ = Phase::Tables;
    return true;
}

bool MP4File::SetTimeScale(uint32_t movieTimeScale) {
    if (!inPhase(Phase::Tables, "MP4SetTimeScale")) return false;
    if (movieTimeScale == 0) return fail("MP4SetTimeScale: time scale 0");
    movieTimeScale_ = movieTimeScale;
    return true;
}

TrackId MP4File::addTrack(std::unique_ptr<MP4Track> track) {
    tracks_.push_back(std::move(track));
    // The id is the new size, which matches the id the track was constructed with as
    // tracks_.size() + 1.
    return TrackId(tracks_.size());
}

TrackId MP4File::AddH264VideoTrack(uint32_t timeScale, uint32_t sampleDuration, uint16_t width, uint16_t height,
                                   uint8_t profile, uint8_t profileCompatibility, uint8_t level) {
    if (!inPhase(Phase::Tables, "MP4AddH264VideoTrack")) return kNoTrack;
    if (timeScale == 0) {
        fail("MP4AddH264VideoTrack: time scale 0");
        return kNoTrack;
    }
    auto track = std::make_unique<MP4Track>(TrackId(tracks_.size() + 1), TrackKind::Video, timeScale, sampleDuration);
    track->SetVideoFormat(width, height, profile, profileCompatibility, level);
    return addTrack(std::move(track));
}

// One SPS (picture: false) or PPS (true) of a video track.
bool MP4File::addParameterSet(TrackId id, const uint8_t* bytes, size_t length, bool picture) {
    const char* operation = picture ? "MP4AddH264PictureParameterSet" : "MP4AddH264SequenceParameterSet";
    if (!inPhase(Phase::Tables, operation)) return false;
    MP4Track* track = findTrack(id, operation);
    if (track == nullptr) return false;
    if (track->GetKind() != TrackKind::Video) return fail(std::string(operation) + ": not an H.264 track");
    bool added = picture ? track->AddPictureParameterSet(bytes, length) : track->AddSequenceParameterSet(bytes, length);
    // The track decides the limits on a set; this call only turns its refusal into a message.
    if (!added) return fail(std::string(operation) + ": an empty or oversized set, or one too many");
    return true;
}

bool MP4File::AddH264SequenceParameterSet(TrackId id, const uint8_t* bytes, size_t length) {
    return addParameterSet(id, bytes, length, false);
}

bool MP4File::AddH264PictureParameterSet(TrackId id, const uint8_t* bytes, size_t length) {
    return addParameterSet(id, bytes, length, true);
}

TrackId MP4File::AddAudioTrack(uint32_t timeScale) {
    if (!inPhase(Phase::Tables, "MP4AddAudioTrack")) return kNoTrack;
    if (timeScale == 0) {
        fail("MP4AddAudioTrack: time scale 0");
        return kNoTrack;
    }
    return addTrack(std::make_unique<MP4Track>(TrackId(tracks_.size() + 1), TrackKind::Audio, timeScale, 0));
}

bool MP4File::SetTrackESConfiguration(TrackId id, const uint8_t* bytes, size_t length) {
    if (!inPhase(Phase::Tables, "MP4SetTrackESConfiguration")) return false;
    MP4Track* track = findTrack(id, "MP4SetTrackESConfiguration");
    if (track == nullptr) return false;
    // The configuration must be non-empty and at most 0xFFFF bytes, and only audio tracks accept
    // one.
    if (track->GetKind() != TrackKind::Audio || bytes == nullptr || length == 0 || length > 0xFFFF) {
        return fail("MP4SetTrackESConfiguration: not an audio track, or an empty or oversized configuration");
    }
    track->SetESConfiguration(bytes, length);
    return true;
}

// There is no phase check because only writeMovieBox reads these values. A change after
// FinishWrite has no effect on the file.
void MP4File::SetVideoProfileLevel(uint8_t level) { visualProfileLevel_ = level; }

void MP4File::SetAudioProfileLevel(uint8_t level) { audioProfileLevel_ = level; }

bool MP4File::WriteSampleTables(TrackId id, uint32_t size, int64_t time, int64_t renderingOffset, bool sync) {
    if (!inPhase(Phase::Tables, "MP4WriteSampleTables")) return false;
    MP4Track* track = findTrack(id, "MP4WriteSampleTables");
    if (track == nullptr) return false;
    // Chunks closed in this pass stand at the end of the ftyp box until the data pass places them.
    return track->WriteSampleTables(size, time, renderingOffset, sync, out_.GetPosition(), &lastError_);
}

bool MP4File::LastSampleTimeMs(TrackId id, int64_t* ms) {
    // There is no phase check; the call works while tracks exist and fails after Close, which
    // clears them.
    MP4Track* track = findTrack(id, "MP4LastSampleTimeMs");
    return track != nullptr && track->LastSampleTimeMs(ms);
}

bool MP4File::LengthenLastSampleTo(TrackId id, int64_t endMs) {
    if (!inPhase(Phase::Tables, "MP4LengthenLastSampleTo")) return false;
    MP4Track* track = findTrack(id, "MP4LengthenLastSampleTo");
    if (track == nullptr) return false;
    return track->LengthenLastSampleTo(endMs, &lastError_);
}

bool MP4File::FinishWrite() {
    if (!inPhase(Phase::Tables, "MP4FinishWrite")) return false;
    // Each track receives the current position, still the end of ftyp, since the table pass writes
    // nothing to the file.
    for (const std::unique_ptr<MP4Track>& track : tracks_) track->FinishWrite(out_.GetPosition());
    times_.modification = Mp4TimeNow();
    if (!writeMovieBox()) return false;
    phase_ = Phase::TablesFinished;
    return true;
}

bool MP4File::writeMovieBox() {
    uint64_t movieDuration = 0;
    std::vector<uint32_t> trackIds;
    for (const std::unique_ptr<MP4Track>& track : tracks_) {
        // The 128-bit product keeps duration × movie scale from overflowing before the division.
        // For example, 324,000,000 units at 90000 with a movie scale of 1000 gives 3,600,000. The
        // movie lasts as long as its longest track.
        unsigned __int128 scaled = (unsigned __int128)track->GetDuration() * movieTimeScale_ / track->GetTimeScale();
        movieDuration = std::max(movieDuration, scaled > UINT64_MAX ? UINT64_MAX : uint64_t(scaled));
        trackIds.push_back(track->GetId());
    }
    moov_ = std::make_unique<MP4atom>("moov");
    moov_->AddChild(std::make_unique<MP4BytesAtom>(
        "mvhd", BuildMvhdBody(times_, movieTimeScale_, movieDuration, uint32_t(tracks_.size() + 1))));
    moov_->AddChild(std::make_unique<MP4BytesAtom>("iods", BuildIodsBody(audioProfileLevel_, visualProfileLevel_, trackIds)));
    for (const std::unique_ptr<MP4Track>& track : tracks_) moov_->AddChild(track->BuildTrakAtom(times_, movieTimeScale_));
    // The size is checked before anything is written, so an oversized moov leaves the file as it
    // was.
    if (moov_->GetSize() > kMaxBoxSize32) return fail("MP4FinishWrite: the moov box passes 4 GiB");
    if (!moov_->Write(out_)) return fail(out_.error());
    return true;
}

MP4atom* MP4File::FindTrackAtom(TrackId id, const std::string& path) {
    // Boxes exist only once writeMovieBox has built them.
    if (phase_ == Phase::Closed || phase_ == Phase::Tables) return nullptr;
    MP4Track* track = id != kNoTrack && id <= tracks_.size() ? tracks_[id - 1].get() : nullptr;
    return track != nullptr ? track->FindAtom(path) : nullptr;
}

bool MP4File::ResetChunkOffsets(TrackId id) {
    // Track 0 succeeds before the phase check, matching the documented no-op.
    if (id == kNoTrack) return true;
    if (!inPhase(Phase::TablesFinished, "MP4ResetChunkOffsets")) return false;
    MP4Track* track = findTrack(id, "MP4ResetChunkOffsets");
    if (track == nullptr) return false;
    track->ResetChunkOffsets();
    return true;
}

// The header's size is final at once: the table pass counted every sample byte.
bool MP4File::BeginMdatWrite() {
    if (!inPhase(Phase::TablesFinished, "MP4BeginMdatWrite")) return false;
    uint64_t sampleBytes = 0;
    for (const std::unique_ptr<MP4Track>& track : tracks_) sampleBytes += track->GetTotalSampleBytes();
    // The size field counts its own header. When 8 + sampleBytes passes 32 bits, size 1 signals a
    // 64-bit size that counts a 16-byte header. For example, 5,000,000,000 sample bytes give
    // 5,000,000,016.
    if (8 + sampleBytes > kMaxBoxSize32) {
        out_.Put32(1);
        out_.PutType("mdat");
        out_.Put64(16 + sampleBytes);
    } else {
        out_.Put32(uint32_t(8 + sampleBytes));
        out_.PutType("mdat");
    }
    if (!out_.ok()) return fail(out_.error());
    // The position already includes buffered bytes, so this is the file offset just past the last
    // sample.
    mdatEnd_ = out_.GetPosition() + sampleBytes;
    phase_ = Phase::Data;
    return true;
}

bool MP4File::WriteSampleData(TrackId id, const uint8_t* bytes, uint32_t size) {
    if (!inPhase(Phase::Data, "MP4WriteSampleData")) return false;
    MP4Track* track = findTrack(id, "MP4WriteSampleData");
    if (track == nullptr) return false;
    return track->WriteSampleData(bytes, size, out_, &lastError_);
}

bool MP4File::FinishMdatWrite() {
    if (!inPhase(Phase::Data, "MP4FinishMdatWrite")) return false;
    for (const std::unique_ptr<MP4Track>& track : tracks_) {
        // Every track is checked before flushing, so a short track fails without further writes.
        if (!track->CheckDataComplete(&lastError_)) return false;
    }
    if (!out_.Flush()) return fail(out_.error());
    // A mismatch means the data pass wrote a different number of bytes than the table pass
    // counted.
    if (out_.GetPosition() != mdatEnd_) return fail("MP4FinishMdatWrite: the media data does not end where the header says");
    phase_ = Phase::DataFinished;
    return true;
}

bool MP4File::RewriteAtom(MP4atom* atom) {
    // Null succeeds in any phase, so a FindTrackAtom that found nothing can be passed straight
    // through.
    if (atom == nullptr) return true;
    if (!inPhase(Phase::DataFinished, "MP4RewriteAtom")) return false;
    if (atom->Rewrite(out_)) return true;
    // An output error takes precedence. Otherwise the box could not be rewritten because its size
    // no longer matches.
    if (!out_.ok()) return fail(out_.error());
    return fail(std::string("MP4RewriteAtom: the ") + atom->GetType() + " box has changed size since it was written");
}

bool MP4File::Close() {
    if (phase_ == Phase::Closed) return true;
    phase_ = Phase::Closed;
    // Releasing moov_ and the tracks invalidates every pointer FindTrackAtom returned.
    moov_.reset();
    tracks_.clear();
    if (!out_.Close()) return fail(out_.error());
    return true;
}

}  // namespace mp4lib
