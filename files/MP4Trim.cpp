// MP4Reader: trimming the sample tables so that a file served over HTTP starts at a given time.
#include "files/MP4Reader.h"

#include "common/Log.h"
#include "files/MP4Atom.h"
#include "files/MP4BoxTypes.h"
#include "files/MP4HeaderAtoms.h"
#include "files/MP4SampleTableAtoms.h"

#include <algorithm>

// Walks the track from its first sample and keeps the last sync sample at or before ms; it returns
// once a sample lies past ms. For example, with sync samples at 0 s and 2 s, ms 3000 and a later
// sample at 3.5 s, the cut is the 2 s sample.
bool MP4Reader::findLeadCut(const MP4TrackTables& tables, int ms, MP4SamplePosition& cut) const {
    MP4SampleWalk walk(tables, fileSize_, movieDuration_, movieTimescale_);
    MP4SamplePosition sample;
    bool found = false;
    while (walk.next(sample)) {
        if (secondsToTagMs(sample.time) > ms) return found;
        // The last sync sample at or before ms; the first sample when none is.
        if (sample.sync || !found) {
            cut = sample;
            found = true;
        }
    }
    return false;  // no sample after ms: nothing would be left to play
}

// The first sample whose decode time, in whole milliseconds, is not before ms; false when the walk
// ends first.
bool MP4Reader::findFirstAtOrAfter(const MP4TrackTables& tables, int ms, MP4SamplePosition& first) const {
    MP4SampleWalk walk(tables, fileSize_, movieDuration_, movieTimescale_);
    while (walk.next(first)) {
        if (secondsToTagMs(first.time) >= ms) return true;
    }
    return false;
}

void MP4Reader::cutTrack(const MP4TrackTables& tables, const MP4SamplePosition& first) {
    // Sample numbers count from 1, so keeping from sample 31 drops 30 sizes.
    tables.sampleSizes->removeFirstSamples(first.number - 1);

    // The chunk of the first kept sample becomes chunk 1 with the samples left in it; the rest of its
    // run follows from chunk 2, then the later runs renumbered.
    const auto& entries = tables.sampleToChunk->getEntries();
    // The new runs are built from these references into the current tables, so both tables are
    // replaced only after they have been read.
    const auto& offsets = tables.chunkOffsets->getOffsets();
    const auto& run = entries[first.entry];
    // The run ends at the chunk before the next run's first chunk; the last run ends at the last
    // chunk offset.
    uint32_t lastChunkOfRun = first.entry + 1 < entries.size() ? entries[first.entry + 1].firstChunk - 1
                                                               : static_cast<uint32_t>(offsets.size());
    // With 10 samples per chunk and the cut at index 3 of its chunk, the new chunk 1 holds 7
    // samples.
    std::vector<MP4SampleToChunkAtom::Entry> kept = {
        {1, first.samplesPerChunk - first.indexInChunk, run.descriptionIndex}};
    // A second entry is added only when the run still has chunks after the cut chunk.
    if (first.chunk < lastChunkOfRun) kept.push_back({2, run.samplesPerChunk, run.descriptionIndex});
    for (size_t i = first.entry + 1; i < entries.size(); ++i) {
        // Chunk first.chunk becomes 1, so a later run that started at chunk 12, with the cut in
        // chunk 7, now starts at chunk 6.
        kept.push_back({entries[i].firstChunk - first.chunk + 1, entries[i].samplesPerChunk, entries[i].descriptionIndex});
    }
    tables.sampleToChunk->setEntries(std::move(kept));

    // The first chunk now starts at the kept sample itself, in mid-chunk. The offsets are indexed
    // from 0, so begin() + first.chunk is chunk first.chunk + 1.
    std::vector<uint64_t> keptOffsets = {first.offset};
    keptOffsets.insert(keptOffsets.end(), offsets.begin() + first.chunk, offsets.end());
    tables.chunkOffsets->setOffsets(std::move(keptOffsets));

    if (tables.timeToSample != nullptr) tables.timeToSample->dropSamplesBefore(first.number);
    if (tables.compositionOffsets != nullptr) tables.compositionOffsets->dropSamplesBefore(first.number);
    if (tables.syncSamples != nullptr) {
        std::vector<uint32_t> renumbered;
        for (uint32_t number : tables.syncSamples->getSamples()) {
            // Sync samples before the cut are dropped and the rest are shifted so that the cut is
            // sample 1; with the cut at 31, sync sample 61 becomes 31.
            if (number >= first.number) renumbered.push_back(number - first.number + 1);
        }
        tables.syncSamples->setSamples(std::move(renumbered));
    }
}

// Only the first moov box is used. With timescale 1000, duration 60000 and cutMs 12000, the new
// duration is 48000; a cut past the end gives 0.
void MP4Reader::shortenMovie(int cutMs) {
    for (const auto& box : atoms_) {
        if (!box->isType(mp4box::kMoov)) continue;
        auto* header = dynamic_cast<MP4MovieHeaderAtom*>(static_cast<MP4CompositeAtom&>(*box).findChild(mp4box::kMvhd));
        if (header == nullptr || header->getTimescale() == 0) return;
        double timescale = header->getTimescale();
        double remainingMs = std::max(static_cast<double>(header->getDuration()) * 1000 / timescale - cutMs, 0.0);
        header->setDuration(static_cast<uint64_t>(timescale * remainingMs / 1000));
        return;
    }
}

// Every check comes before the first table change, so a false return leaves the file's tables as
// they were.
bool MP4Reader::trimToTime(int milliseconds) {
    const bool video = video_.usable();
    const bool audio = audio_.usable();
    if (!video && !audio) return false;
    // A negative time is treated as 0.
    const int ms = std::max(milliseconds, 0);
    // Video leads: the cut falls on a key frame and the audio follows from that frame's time.
    const MP4TrackTables& lead = video ? video_ : audio_;
    MP4SamplePosition leadFirst;
    MP4SamplePosition audioFirst;
    if (!findLeadCut(lead, ms, leadFirst)) return false;
    // The audio follows from the lead cut's time, not from the requested time.
    const int cutMs = secondsToTagMs(leadFirst.time);
    if (video && audio && !findFirstAtOrAfter(audio_, cutMs, audioFirst)) return false;
    // The first kept byte is the lower offset of the two tracks' first samples.
    uint64_t first = video && audio ? std::min(leadFirst.offset, audioFirst.offset) : leadFirst.offset;

    auto found = std::find_if(atoms_.begin(), atoms_.end(), [](const auto& box) { return box->isType(mp4box::kMdat); });
    if (found == atoms_.end()) return false;
    const auto& data = static_cast<const MP4MovieDataAtom&>(**found);
    // The cut must fall inside the media data payload.
    if (first < data.getPayloadOffset() || first > data.getPayloadEnd()) {
        logWarn("mp4 %s: the first kept sample at %llu is not in the media data; not trimmed", path_.c_str(),
                static_cast<unsigned long long>(first));
        return false;
    }

    cutTrack(lead, leadFirst);
    if (video && audio) cutTrack(audio_, audioFirst);
    shortenMovie(cutMs);
    // The media data box is cut to begin at the first kept byte through takeMdat and appendMdat.
    std::unique_ptr<MP4Atom> mdat = takeMdat();
    static_cast<MP4MovieDataAtom&>(*mdat).dropPayloadBefore(first);
    appendMdat(std::move(mdat));
    return true;
}
