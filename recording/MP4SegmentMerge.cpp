/*
 * Merges a target's numbered segments, after the samples of the target's current MP4, into a new
 * file beside it ("-new") and renames that file over the target, with the movie box ahead of the
 * media data. The library is driven in two passes over the same samples in the same order. The
 * table pass writes each sample's size and times and makes the tracks; the movie box is then
 * finished, the data pass copies the sample bytes, and the chunk offsets are rewritten.
 * VideoTimeline carries video times across the target and the segments, and a "gap=" record keeps
 * a lost stretch in the timeline. A "-merged" list, written before the rename, lets a later run
 * finish deleting segments after a cut-off merge.
 */
#include "recording/MP4SegmentMerge.h"

#include "common/File64.h"
#include "common/Log.h"
#include "common/OpenForWriting.h"
#include "common/RenameNoReplace.h"
#include "common/ServerUtil.h"
#include "media/AACAudio.h"
#include "media/H264Frame.h"
#include "mp4lib/MP4FileReader.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include <unistd.h>

namespace {

using mp4lib::kNoTrack;
using mp4lib::TrackId;

constexpr uint32_t kMovieTimeScale = 1000;
constexpr uint32_t kVideoTimeScale = 1000;  // video times are milliseconds
// 33 ms: the duration of a lone first sample and the video track's default.
constexpr uint32_t kVideoSampleDuration = 1000 / 30;
constexpr uint32_t kAudioSampleDuration = 1024;
constexpr uint8_t kVisualProfileLevel = 127;
constexpr uint8_t kAudioProfileLevel = 2;
// The sample buffer starts at 1 KiB and grows on demand.
constexpr size_t kFirstSampleBuffer = 1024;
// Each track's chunk-offset box; it is found once the movie box is finished and rewritten after
// the data.
const char kOffsetsBox[] = "mdia.minf.stbl.co64";

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using BoxFile = std::unique_ptr<FILE, FileCloser>;

// Opened for reading with close-on-exec ('e').
BoxFile openBox(const std::string& path) { return BoxFile(std::fopen(path.c_str(), "re")); }

// Reads exactly `size` bytes; false when the file ends or fails before.
bool readFully(File64& file, uint8_t* buffer, uint32_t size) {
    uint32_t done = 0;
    while (done < size) {
        // A read of zero or fewer bytes ends the loop, so a file shorter than `size` fails instead
        // of looping.
        const int got = file.read(buffer + done, int(size - done));
        if (got <= 0) return false;
        done += uint32_t(got);
    }
    return true;
}

// The sampling rate of an AudioSpecificConfig (the 4 bits after the 5-bit object type); 44100 Hz for an
// index that names no rate.
uint32_t audioTimeScale(const std::vector<uint8_t>& audioConfig) {
    // Example: the config bytes 0x12 0x10 give index (2 << 1) | 0 = 4.
    const int index = ((audioConfig[0] & 0x07) << 1) | (audioConfig[1] >> 7);
    const int rate = AACAudio::samplingRateOfIndex(index);
    return uint32_t(rate > 0 ? rate : 44100);
}

}  // namespace

// Times from damaged files can be anything; the timeline's sums stay far inside 64 bits.
int64_t MP4SegmentMerge::VideoTimeline::bounded(__int128 value) {
    return int64_t(std::clamp<__int128>(value, -kTimelineLimit, kTimelineLimit));
}

int64_t MP4SegmentMerge::VideoTimeline::shiftFor(int64_t decoding, int64_t presentation) const {
    // The first sample's shift moves its decoding time to 0: decoding at 5000 gives -5000.
    if (!started) return bounded(-__int128(decoding));
    // Otherwise the shift must put both the decoding time one step past the last one and the shown
    // time one step past the latest shown. With last 1000, step 33 and latestShown 1066, a sample
    // decoded at 0 and shown at 40 gets max(1033, 1059) = 1059.
    return bounded(std::max(__int128(last) + step - decoding, __int128(latestShown) + step - presentation));
}

// The library's rule: a sample lasts until the next one, at least 1 ms; one alone lasts 33 ms.
void MP4SegmentMerge::VideoTimeline::add(int64_t decoding, int64_t renderingOffset) {
    // After last 1000, decoding at 1040 gives step 40 and last 1040. Decoding at 1020 gives step 1
    // and last 1001, so the timeline only rises.
    step = started ? bounded(std::max<__int128>(__int128(decoding) - last, 1)) : int64_t(kVideoSampleDuration);
    last = started ? bounded(__int128(last) + step) : decoding;
    const int64_t shown = bounded(__int128(last) + renderingOffset);
    latestShown = started ? std::max(latestShown, shown) : shown;
    started = true;
}

MP4SegmentMerge::MP4SegmentMerge(std::string target)
    : target_(std::move(target)), newPath_(target_ + "-new"), markerPath_(mergedListPath(target_)) {}

std::string MP4SegmentMerge::mergedListPath(const std::string& target) { return target + "-merged"; }

MP4SegmentMerge::~MP4SegmentMerge() = default;

MP4SegmentMerge::Result MP4SegmentMerge::run() {
    // Runs first, so the deletions left by a cut-off merge finish before the segments are listed.
    finishEarlierMerge();
    // A "-new" left by a cut-off merge is removed and built again.
    std::remove(newPath_.c_str());
    const std::vector<int> numbers = listSegments(target_);
    // With no segment the target is left as it is.
    if (numbers.empty()) {
        logDebug("no file return");
        return Result::NoSegments;
    }
    for (int number : numbers) segments_.push_back({number, segmentPaths(target_, number)});
    if (!createFile(true)) return Result::Failed;
    logDebug("Start Write MP4 %s", newPath_.c_str());

    bool copied = false;
    // A target over 24 bytes counts as content; its samples go first, ahead of every segment.
    const bool targetPresent = ServerUtil::getFileSize(target_) > kEmptySegmentBytes;
    if (targetPresent) {
        copied = copyExistingSamples(Pass::Tables);
        if (!copied) {
            // The new file starts again without the target's tracks; the target is kept aside at the end.
            dropNewFile();
            video_ = audio_ = kNoTrack;
            config_ = MP4DecoderConfig();
            timeline_ = VideoTimeline();
            if (!createFile(false)) return Result::Failed;
        }
    }
    // The first segment that has a configuration gives it; normally that is the first segment.
    for (const Segment& segment : segments_) readConf(segment.paths.conf, &config_);

    // The file is completed first, then the list, then the rename. A failure in any of them
    // removes the list and the new file and keeps every segment for a later merge.
    if (!writeFile(copied) || !writeMergedList() || !replaceTarget(targetPresent && !copied)) {
        std::remove(markerPath_.c_str());
        dropNewFile();
        return Result::Failed;
    }
    // Only usable segments are deleted; one that did not open stays on disk.
    for (const Segment& segment : segments_) {
        if (segment.usable) deleteSegment(target_, segment.number);
    }
    // The list goes last, once every merged segment is deleted.
    std::remove(markerPath_.c_str());
    return Result::Merged;
}

bool MP4SegmentMerge::writeMergedList() {
    std::string numbers;
    for (const Segment& segment : segments_) {
        if (segment.usable) numbers += std::to_string(segment.number) + "\n";
    }
    const int listFile = openRegularFileForWriting(markerPath_, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    BoxFile list(listFile >= 0 ? fdopen(listFile, "w") : nullptr);
    // If fdopen fails the descriptor is closed here; after it succeeds, closing the FILE closes
    // the descriptor.
    if (listFile >= 0 && !list) ::close(listFile);
    // The list is synced so that it is on disk before the rename that it describes.
    const bool written = list && std::fwrite(numbers.data(), 1, numbers.size(), list.get()) == numbers.size() &&
                         std::fflush(list.get()) == 0 && ::fsync(::fileno(list.get())) == 0;
    if (!written) {
        noteWriteError(errno);
        logFailure("MP4 merge of " + target_ + ": the list of merged segments cannot be written");
    }
    return written;
}

void MP4SegmentMerge::finishEarlierMerge() {
    BoxFile list = openBox(markerPath_);
    if (!list) return;
    // The list is written before the rename and the new file is gone only after it: a list without a new
    // file is a merge whose target is in place and whose segments were not all deleted yet.
    const bool renamed = ::access(newPath_.c_str(), F_OK) != 0 && ServerUtil::getFileSize(target_) > kEmptySegmentBytes;
    if (renamed) {
        int number = 0;
        while (std::fscanf(list.get(), "%d", &number) == 1) deleteSegment(target_, number);
        logWarn("MP4 merge of %s: the segments of the merge before were in the target already and are deleted",
                target_.c_str());
    }
    // When the new file is still there, the rename never happened: the list is only dropped, and
    // run removes the new file and merges all segments again.
    list.reset();
    std::remove(markerPath_.c_str());
}

bool MP4SegmentMerge::writeFile(bool copied) {
    if (!tablePass()) return false;
    if (!file_->FinishWrite()) return libraryFailed("the movie box");
    // The offset boxes are found now, while the movie box holds them, and rewritten after the data
    // is written.
    mp4lib::MP4atom* videoOffsets = file_->FindTrackAtom(video_, kOffsetsBox);
    mp4lib::MP4atom* audioOffsets = file_->FindTrackAtom(audio_, kOffsetsBox);
    if (!file_->ResetChunkOffsets(video_) || !file_->ResetChunkOffsets(audio_) || !file_->BeginMdatWrite()) {
        return libraryFailed("the mdat header");
    }
    // The data goes in the table pass's order: the target's samples, then each usable segment's.
    if ((copied && !copyExistingSamples(Pass::Data)) || !dataPass()) return false;
    if (!file_->FinishMdatWrite() || !file_->RewriteAtom(audioOffsets) || !file_->RewriteAtom(videoOffsets) ||
        !file_->Close()) {
        return libraryFailed("the end of the mdat");
    }
    // The new file is closed and released; replaceTarget renames it afterwards.
    file_.reset();
    logDebug("Stop Write MP4 %s", newPath_.c_str());
    return true;
}

bool MP4SegmentMerge::createFile(bool log) {
    // Each call makes a fresh library file, so a retry after a failed copy starts clean.
    file_ = std::make_unique<mp4lib::MP4File>();
    if (file_->Create(newPath_) && file_->SetTimeScale(kMovieTimeScale)) return true;
    if (log) logDebug("create %s error", newPath_.c_str());
    noteWriteError(file_->GetLastWriteError());
    logFailure("MP4 merge of " + target_ + ": " + file_->GetLastError());
    dropNewFile();
    return false;
}

bool MP4SegmentMerge::copyExistingSamples(Pass pass) {
    mp4lib::MP4FileReader reader;
    if (!reader.Read(target_)) {
        logWarn("MP4 merge: %s cannot be read: %s", target_.c_str(), reader.GetLastError().c_str());
        return false;
    }
    const TrackId video = reader.FindFirstTrack(mp4lib::TrackKind::Video);
    const TrackId audio = reader.FindFirstTrack(mp4lib::TrackKind::Audio);
    if (video != kNoTrack) {
        // The table pass takes the target's parameter sets into config_ and makes the video track
        // before copying any sample.
        if (pass == Pass::Tables && (!reader.GetH264ParameterSets(video, &config_.sps, &config_.pps) ||
                                     !config_.hasVideo() || !addVideoTrack())) {
            logWarn("MP4 merge: the video track of %s cannot be copied", target_.c_str());
            return false;
        }
        // In the data pass only the copy runs, into the tracks that the table pass made.
        if (!copyTrack(reader, video, video_, pass)) return false;
    }
    if (audio == kNoTrack) return true;
    if (pass == Pass::Tables) {
        mp4lib::ByteString audioConfig;
        if (!reader.GetTrackESConfiguration(audio, &audioConfig) || audioConfig.empty()) {
            logWarn("MP4 merge: the audio track of %s has no configuration", target_.c_str());
            return false;
        }
        // The target's own audio time scale is kept; the segments' audio is appended in it.
        if (!addAudioTrack(reader.GetTrackTimeScale(audio), audioConfig)) return false;
    }
    return copyTrack(reader, audio, audio_, pass);
}

bool MP4SegmentMerge::copyTrack(mp4lib::MP4FileReader& reader, TrackId source, TrackId track, Pass pass) {
    const uint32_t count = reader.GetTrackNumberOfSamples(source);
    for (uint32_t id = 1; id <= count; ++id) {
        mp4lib::MP4SampleInfo info;
        // The data pass also reads each sample's bytes into sample_.
        if (!reader.GetSampleInfo(source, id, &info) || (pass == Pass::Data && !reader.ReadSample(source, id, &sample_))) {
            logWarn("MP4 merge: %s: %s", target_.c_str(), reader.GetLastError().c_str());
            return false;
        }
        bool written = false;
        if (pass == Pass::Data) {
            written = file_->WriteSampleData(track, sample_.data(), info.size);
        } else if (track == video_) {
            // Times go into the timeline in milliseconds, so the first segment's video goes on
            // after the target's last picture.
            const int64_t time = reader.ConvertToMilliseconds(source, int64_t(info.time));
            const int64_t offset = reader.ConvertToMilliseconds(source, info.renderingOffset);
            timeline_.add(time, offset);
            written = file_->WriteSampleTables(track, info.size, time, offset, info.sync);
        } else {
            // Every copied audio sample gets 1024 as its duration, whatever the source says.
            written = file_->WriteSampleTables(track, info.size, kAudioSampleDuration, 0, info.sync);
        }
        if (!written) return libraryFailed("the samples of the old target");
    }
    return true;
}

bool MP4SegmentMerge::tablePass() {
    const Segment* before = nullptr;
    for (Segment& segment : segments_) {
        // Segments 1 and 2 read 2's "gap=" record; segments 1 and 3, or a segment 1 that gave no
        // sample, join the next segment as an appended one.
        const bool continued = before != nullptr && before->number + 1 == segment.number && before->samples > 0;
        if (!segmentTables(segment, continued ? gapDistance(segment.paths.conf) : std::nullopt)) return false;
        // `before` points into segments_, which keeps its size throughout the loop.
        before = &segment;
    }
    return true;
}

std::optional<int64_t> MP4SegmentMerge::timeAfterGap(bool video, int64_t distance) {
    const TrackId track = video ? video_ : audio_;
    int64_t last = 0;
    // With no track of that kind, or no last sample in it, there is no time and the segment is
    // joined as an appended one.
    if (track == kNoTrack || !file_->LastSampleTimeMs(track, &last)) return std::nullopt;
    return last + distance;
}

bool MP4SegmentMerge::segmentTables(Segment& segment, std::optional<int64_t> gap) {
    BoxFile box = openBox(segment.paths.box);
    File64 data;
    if (!box || !data.open(segment.paths.data.c_str(), true, false)) {
        logWarn("MP4 merge: segment %d of %s does not open and is left out", segment.number, target_.c_str());
        // `usable` stays false, so dataPass skips the segment and run keeps its files.
        return true;
    }
    segment.usable = true;
    data.seekToEnd();
    // The box lines are checked against this size, so a sample whose bytes never reached the disk
    // ends the segment.
    const uint64_t dataSize = uint64_t(std::max<int64_t>(data.getPosition(), 0));
    uint64_t bytes = 0;
    bool firstVideo = true;
    int64_t shift = 0;
    // Where the recording went on here after the disk refused writes, the file's time of this segment's
    // first sample: its distance on the publisher's clock from the last sample of its kind before, so
    // that the stretch lost stays in the timeline as the last sample before it lasting until this one.
    std::optional<int64_t> resumeAt;
    MP4BoxLine line;
    // A line whose bytes the data file does not hold ends the segment: the recorder was stopped between
    // a box line and its sample.
    while (readBoxLine(box.get(), &line) && bytes + line.size <= dataSize) {
        bool written = true;
        // This runs only at the segment's first sample.
        if (segment.samples == 0 && gap) {
            resumeAt = timeAfterGap(line.video, *gap);
            // The sound before the stretch lasts until this segment's first sample, where its own
            // sound begins again.
            if (resumeAt && audio_ != kNoTrack && !file_->LengthenLastSampleTo(audio_, *resumeAt)) {
                return libraryFailed("the audio before a gap");
            }
        }
        if (line.video) {
            if (firstVideo) {
                // Only the first video line sets the shift, and every later video line of the
                // segment gets the same one.
                shift = timeline_.shiftFor(line.second, line.first);
                // The last picture before the stretch lasts until this one.
                if (resumeAt) shift = std::max(shift, *resumeAt - line.second);
            }
            line.first += shift;
            line.second += shift;
            firstVideo = false;
            timeline_.add(line.second, line.first - line.second);
            // The track is made at the first video sample once config_ has parameter sets. Without
            // them the sample is counted but not written.
            if (video_ == kNoTrack && config_.hasVideo() && !addVideoTrack()) return false;
            if (video_ != kNoTrack) {
                written = file_->WriteSampleTables(video_, line.size, line.second, line.first - line.second, line.sync);
            }
        } else {
            if (audio_ == kNoTrack && config_.hasAudio() &&
                !addAudioTrack(audioTimeScale(config_.audioConfig), config_.audioConfig)) {
                return false;
            }
            // An audio sample's duration is the line's own, 1024.
            if (audio_ != kNoTrack) written = file_->WriteSampleTables(audio_, line.size, line.second, 0, line.sync);
        }
        if (!written) return libraryFailed("the tables");
        bytes += line.size;
        // A sample is counted even when no track took it, so the data pass steps over its bytes.
        ++segment.samples;
    }
    return true;
}

bool MP4SegmentMerge::dataPass() {
    for (const Segment& segment : segments_) {
        if (segment.usable && !segmentData(segment)) return false;
    }
    return true;
}

bool MP4SegmentMerge::segmentData(const Segment& segment) {
    BoxFile box = openBox(segment.paths.box);
    File64 data;
    if (!box || !data.open(segment.paths.data.c_str(), true, false)) {
        logError("MP4 merge of %s: segment %d no longer opens", target_.c_str(), segment.number);
        return false;
    }
    if (sample_.size() < kFirstSampleBuffer) sample_.resize(kFirstSampleBuffer);
    MP4BoxLine line;
    // Exactly the table pass's count is read, so the data matches the tables already in the movie
    // box.
    for (uint64_t taken = 0; taken < segment.samples; ++taken) {
        if (!readBoxLine(box.get(), &line)) {
            logError("MP4 merge of %s: segment %d changed during the merge", target_.c_str(), segment.number);
            return false;
        }
        // The buffer grows to twice the sample's size, so a few large frames cause few
        // reallocations.
        if (line.size > sample_.size()) sample_.resize(size_t(line.size) * 2);
        if (!readFully(data, sample_.data(), line.size)) {
            logError("MP4 merge of %s: the data of segment %d ended early", target_.c_str(), segment.number);
            return false;
        }
        const TrackId track = line.video ? video_ : audio_;
        // Without a track the bytes are read and dropped, which keeps the data file in step with
        // the box lines.
        if (track != kNoTrack && !file_->WriteSampleData(track, sample_.data(), line.size)) {
            return libraryFailed("the samples");
        }
    }
    return true;
}

bool MP4SegmentMerge::addVideoTrack() {
    H264Frame parser;
    // The parser is given the start code that the stored parameter set lacks.
    std::vector<uint8_t> sps = {0, 0, 0, 1};
    sps.insert(sps.end(), config_.sps.begin(), config_.sps.end());
    (void)parser.parseSps(sps.data(), int(sps.size()));
    const auto dimension = [](int32_t value) { return uint16_t(std::clamp<int32_t>(value, 0, 0xFFFF)); };
    video_ = file_->AddH264VideoTrack(kVideoTimeScale, kVideoSampleDuration, dimension(parser.width),
                                      dimension(parser.height), config_.sps[1], config_.sps[2], config_.sps[3]);
    if (video_ == kNoTrack ||
        !file_->AddH264SequenceParameterSet(video_, config_.sps.data(), config_.sps.size()) ||
        !file_->AddH264PictureParameterSet(video_, config_.pps.data(), config_.pps.size())) {
        logDebug("add video track failed");
        return libraryFailed("the video track");
    }
    file_->SetVideoProfileLevel(kVisualProfileLevel);
    return true;
}

bool MP4SegmentMerge::addAudioTrack(uint32_t timeScale, const std::vector<uint8_t>& audioConfig) {
    // The time scale comes from the target's track or from the segments' AudioSpecificConfig.
    audio_ = file_->AddAudioTrack(timeScale);
    if (audio_ == kNoTrack) {
        logDebug("add audio track failed");
        return libraryFailed("the audio track");
    }
    file_->SetAudioProfileLevel(kAudioProfileLevel);
    if (!file_->SetTrackESConfiguration(audio_, audioConfig.data(), audioConfig.size())) {
        return libraryFailed("the audio configuration");
    }
    return true;
}

bool MP4SegmentMerge::replaceTarget(bool moveOldAside) {
    if (moveOldAside) {
        // The target is there but could not be copied, so it is moved aside before the rename
        // replaces it.
        const std::optional<std::string> aside = moveAsideAsBackup(target_);
        if (!aside) {
            logError("MP4 merge: %s could not be copied nor moved aside; nothing is merged", target_.c_str());
            return false;
        }
        logWarn("MP4 merge: %s could not be copied and is kept as %s", target_.c_str(), aside->c_str());
    }
    // The rename replaces the target in one step.
    if (std::rename(newPath_.c_str(), target_.c_str()) != 0) {
        logError("MP4 merge: %s cannot be renamed to %s", newPath_.c_str(), target_.c_str());
        return false;
    }
    return true;
}

bool MP4SegmentMerge::libraryFailed(const std::string& step) {
    // Without a library file, only the new file is removed.
    if (file_) {
        noteWriteError(file_->GetLastWriteError());
        logFailure("MP4 merge of " + target_ + " failed at " + step + ": " + file_->GetLastError());
    }
    dropNewFile();
    return false;
}

void MP4SegmentMerge::noteWriteError(int error) {
    // The first error is kept, so errors from later cleanup never hide the cause.
    if (writeError_ == 0) writeError_ = error;
}

bool MP4SegmentMerge::refusedForSpace() const { return writeError_ == ENOSPC || writeError_ == EDQUOT; }

void MP4SegmentMerge::logFailure(const std::string& text) const {
    // A failure for want of room is logged at debug only, so repeated tries say nothing; any other
    // failure is an error.
    if (refusedForSpace()) {
        logDebug("%s", text.c_str());
    } else {
        logError("%s", text.c_str());
    }
}

int64_t MP4SegmentMerge::bytesNeeded() const {
    // A rough size: the target plus each segment's data and box files. For example, a 10 MB target
    // and one segment of 4 MB data and 0.1 MB box give about 14.1 MB.
    const auto sizeOf = [](const std::string& path) { return std::max<int64_t>(ServerUtil::getFileSize(path), 0); };
    int64_t bytes = sizeOf(target_);
    for (const Segment& segment : segments_) bytes += sizeOf(segment.paths.data) + sizeOf(segment.paths.box);
    return bytes;
}

void MP4SegmentMerge::dropNewFile() {
    // The file is closed before its path is removed.
    if (file_) {
        (void)file_->Close();
        file_.reset();
    }
    std::remove(newPath_.c_str());
}
