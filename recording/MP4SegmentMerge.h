#pragma once

#include "mp4lib/MP4File.h"
#include "mp4lib/MP4Types.h"
#include "recording/MP4SegmentFiles.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mp4lib {
class MP4FileReader;
}

// Merges the segments of an MP4 recording (MP4SegmentFiles.h), after the samples of the target file when
// it exists already (an appended recording), into one MP4 file whose movie box stands before the media
// data, in two passes through the MP4 library: the table pass enters every sample into the tables and
// writes the movie box, the data pass copies each sample's bytes once into the mdat box. The result is
// written to target + "-new" and then renamed over the target in one step, and the merged segments are
// deleted. Just before the rename the numbers of the merged segments are written to a list beside the
// target (mergedListPath), removed once they are deleted: a merge that dies between the rename and the
// deletion is finished by the next run, which deletes the listed segments instead of merging them into
// the target a second time.
//
// Video times: each segment continues where the one before it (or the copied target) ended, its first
// video sample following the samples so far one frame step later in decoding and in presentation order
// (so the last frame of a segment keeps its length and both orders rise steadily); presentation times
// keep their distance from the decoding times. A segment that the same recording went on in after the
// disk refused writes (its conf has "gap=" with the distance from the last sample before it) keeps the
// publisher's times instead: the time lost between the two stays in the file as the duration of the
// last sample before it, the last picture lasting until the first after it and the audio until the
// segment's first sample (an audio sample carries no time of its own: in a recording without video the
// distance between its audio frames is what keeps the stretch). A player seeking to a moment of the
// recording finds what was published then, and the file lasts as long as its record. A torn box line,
// or a data file shorter than its box file (a killed recorder), ends the segment at the same sample in
// both passes.
//
// Failures leave everything as it was: the partial "-new" file is deleted and the target and every
// segment stay, so that a later conversion can try again. Each is logged as an ERROR, but for one for
// want of room (refusedForSpace): its caller, which tries again until the disk has room, says that once
// for the recording rather than at every try (the library's own words are kept at debug level). A
// target that exists but cannot be read is not lost either: it is moved aside to a ".bak" name and the
// segments alone make the new target.
//
// Runs on the recorder's conversion thread; one object per conversion.
class MP4SegmentMerge {
public:
    enum class Result {
        Merged,          // the target holds the merged file; the segments are gone
        NoSegments,      // nothing to merge; nothing changed
        Failed,          // logged; the target and the segments are as they were
    };

    explicit MP4SegmentMerge(std::string target);
    ~MP4SegmentMerge();
    MP4SegmentMerge(const MP4SegmentMerge&) = delete;
    MP4SegmentMerge& operator=(const MP4SegmentMerge&) = delete;

    [[nodiscard]] Result run();
    // After a failed run: the disk had no room for the merged file (ENOSPC, EDQUOT), so that the same
    // merge may succeed once space comes back.
    bool refusedForSpace() const;
    // After a run refused for space: about how many bytes the merged file takes (the target's samples, the
    // segments' media, and their tables, which take no more than their box files).
    int64_t bytesNeeded() const;

    // The list of the segments a merge has put into the target, one number a line.
    static std::string mergedListPath(const std::string& target);

private:
    struct Segment {
        int number = 0;
        MP4SegmentPaths paths;
        bool usable = false;     // both its files opened in the table pass
        uint64_t samples = 0;    // box lines taken by the table pass, which the data pass takes again
    };
    enum class Pass { Tables = 0, Data = 1 };

    [[nodiscard]] bool createFile(bool log);
    // Copies the target's first video and first audio track: their tables (pass 0) or their sample bytes
    // (pass 1). Pass 0 starts the video timeline with the target's.
    [[nodiscard]] bool copyExistingSamples(Pass pass);
    [[nodiscard]] bool copyTrack(mp4lib::MP4FileReader& reader, mp4lib::TrackId source, mp4lib::TrackId track,
                                 Pass pass);
    [[nodiscard]] bool tablePass();
    // `gap`: where this segment is the one the recording went on in after the disk refused writes to the
    // segment before, the distance its conf gives (nothing: this one is joined to what came before).
    [[nodiscard]] bool segmentTables(Segment& segment, std::optional<int64_t> gap);
    // The file's time (ms) of a first sample of that kind `distance` ms after the last one entered;
    // nothing when its track has no sample yet.
    std::optional<int64_t> timeAfterGap(bool video, int64_t distance);
    [[nodiscard]] bool dataPass();
    [[nodiscard]] bool segmentData(const Segment& segment);
    // Both passes over the copied target (when `copied`) and the segments; the new file is closed.
    [[nodiscard]] bool writeFile(bool copied);
    [[nodiscard]] bool addVideoTrack();
    [[nodiscard]] bool addAudioTrack(uint32_t timeScale, const std::vector<uint8_t>& audioConfig);
    [[nodiscard]] bool writeMergedList();
    // Deletes the segments of an earlier merge that was renamed into place but not finished.
    void finishEarlierMerge();
    // Moves the old target aside (one that could not be copied), then renames "-new" over the target.
    [[nodiscard]] bool replaceTarget(bool moveOldAside);
    // Logs the library's error and drops the new file; false.
    bool libraryFailed(const std::string& step);
    void dropNewFile();
    // Notes why the new file's creation or writing failed, before it is dropped.
    void noteWriteError(int error);
    // A failure's line, after its error was noted.
    void logFailure(const std::string& text) const;

    const std::string target_;
    const std::string newPath_;
    const std::string markerPath_;
    int writeError_ = 0;  // errno of the new file's creation or write that failed
    std::vector<Segment> segments_;
    MP4DecoderConfig config_;
    std::unique_ptr<mp4lib::MP4File> file_;
    mp4lib::TrackId video_ = mp4lib::kNoTrack;
    mp4lib::TrackId audio_ = mp4lib::kNoTrack;
    // The video timeline so far, in ms, as the library lays it out: the last sample's decoding time, the
    // step before it (which the last sample lasts, as the library makes the last sample of a track last)
    // and the latest presentation time.
    struct VideoTimeline {
        bool started = false;
        int64_t last = 0;
        int64_t step = 0;
        int64_t latestShown = 0;
        // The shift of a segment whose first video sample has these times: the first segment starts at
        // 0; a later one follows the samples before it one step later, in decoding and in presentation
        // order (a segment cut off after a reference frame whose B-frames were lost shows that frame
        // later than its own decoding time suggests).
        int64_t shiftFor(int64_t decoding, int64_t presentation) const;
        void add(int64_t decoding, int64_t renderingOffset);

    private:
        static constexpr int64_t kTimelineLimit = int64_t(1) << 52;
        static int64_t bounded(__int128 value);
    };
    VideoTimeline timeline_;
    std::vector<uint8_t> sample_;  // one sample's bytes, reused; grows by doubling
};
