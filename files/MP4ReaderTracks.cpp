// MP4Reader: taking the movie header and one video and one audio track from "moov".
#include "files/MP4Reader.h"

#include "common/Log.h"
#include "files/MP4Atom.h"
#include "files/MP4BoxTypes.h"
#include "files/MP4HeaderAtoms.h"
#include "files/MP4SampleEntryAtoms.h"
#include "files/MP4SampleTableAtoms.h"

namespace {

constexpr int kMaxTracks = 10;
constexpr uint32_t kDefaultVideoDelta = 125;
constexpr uint32_t kDefaultAudioDelta = 1024;

MP4BaseCompositeAtom* compositeChild(const MP4BaseCompositeAtom& parent, uint32_t type) {
    return dynamic_cast<MP4BaseCompositeAtom*>(parent.findChild(type));
}

template <class Atom>
Atom* childOfClass(const MP4BaseCompositeAtom& parent, uint32_t type) {
    return dynamic_cast<Atom*>(parent.findChild(type));
}

// The tables every track has; the chunk offsets from "co64" when it exists, else from "stco".
MP4TrackTables commonTables(const MP4BaseCompositeAtom& sampleTable, uint32_t timescale, uint32_t defaultDelta) {
    MP4TrackTables tables;
    tables.sampleToChunk = childOfClass<MP4SampleToChunkAtom>(sampleTable, mp4box::kStsc);
    tables.sampleSizes = childOfClass<MP4SampleSizeAtom>(sampleTable, mp4box::kStsz);
    tables.chunkOffsets = childOfClass<MP4ChunkOffsetAtom>(sampleTable, mp4box::kCo64);
    if (tables.chunkOffsets == nullptr) tables.chunkOffsets = childOfClass<MP4ChunkOffsetAtom>(sampleTable, mp4box::kStco);
    tables.timeToSample = childOfClass<MP4TimeToSampleAtom>(sampleTable, mp4box::kStts);
    tables.timescale = timescale;
    tables.defaultDelta = defaultDelta;
    return tables;
}

// The payload of the last decoder-specific information (descriptor tag 5) of an "esds" box.
const std::vector<uint8_t>* decoderSpecificInfo(const MP4Atom* esds) {
    auto* box = dynamic_cast<const MP4ESDAtom*>(esds);
    if (box == nullptr || box->getDescriptor() == nullptr) return nullptr;
    std::vector<const MP4EsdsDescriptor*> found = box->getDescriptor()->decoderSpecificInfos();
    return found.empty() ? nullptr : &found.back()->payload;
}

}  // namespace

void MP4Reader::parseMoov(MP4CompositeAtom& moov) {
    if (auto* header = childOfClass<MP4MovieHeaderAtom>(moov, mp4box::kMvhd)) {
        movieTimescale_ = header->getTimescale();
        movieDuration_ = header->getDuration();
    }
    for (int i = 0; i < kMaxTracks; ++i) {
        if (auto* track = dynamic_cast<MP4CompositeAtom*>(moov.findChild(mp4box::kTrak, i))) parseTrack(*track);
    }
}

void MP4Reader::parseTrack(MP4CompositeAtom& track) {
    MP4BaseCompositeAtom* media = compositeChild(track, mp4box::kMdia);
    if (media == nullptr) return;
    auto* mediaHeader = childOfClass<MP4MediaHeaderAtom>(*media, mp4box::kMdhd);
    uint32_t timescale = mediaHeader != nullptr ? mediaHeader->getTimescale() : 0;
    auto* handler = childOfClass<MP4HandlerAtom>(*media, mp4box::kHdlr);
    if (handler != nullptr && handler->getHandlerType() == mp4box::kSoun) hasAudio_ = true;
    MP4BaseCompositeAtom* info = compositeChild(*media, mp4box::kMinf);
    if (info == nullptr) return;
    MP4BaseCompositeAtom* sampleTable = compositeChild(*info, mp4box::kStbl);
    if (sampleTable == nullptr) return;
    // A later track of the same kind replaces an earlier one.
    if (info->findChild(mp4box::kSmhd) != nullptr) takeAudioTrack(*sampleTable, timescale);
    if (info->findChild(mp4box::kVmhd) != nullptr) takeVideoTrack(*sampleTable, timescale);
}

void MP4Reader::takeAudioTrack(MP4BaseCompositeAtom& sampleTable, uint32_t timescale) {
    if (auto* description = compositeChild(sampleTable, mp4box::kStsd)) {
        if (MP4Atom* entry = description->childAt(0)) {
            audioCodecName_ = MP4Atom::typeToString(entry->getType());
            auto* sampleEntry = dynamic_cast<MP4BaseCompositeAtom*>(entry);
            MP4Atom* first = sampleEntry != nullptr ? sampleEntry->childAt(0) : nullptr;
            if (const std::vector<uint8_t>* info = decoderSpecificInfo(first)) aacConfiguration_ = *info;
        }
    }
    audio_ = commonTables(sampleTable, timescale, kDefaultAudioDelta);
    if (audio_.timeToSample == nullptr || audio_.timeToSample->getRuns().empty()) {
        logError("There is no audio sample info");
    }
}

void MP4Reader::takeVideoTrack(MP4BaseCompositeAtom& sampleTable, uint32_t timescale) {
    if (auto* description = compositeChild(sampleTable, mp4box::kStsd)) {
        if (auto* avc = compositeChild(*description, mp4box::kAvc1)) {
            videoCodecName_ = "avc1";
            // The "avcC" box, or the one a leading "pasp" box took as its child.
            auto* configuration = childOfClass<MP4AVCAtom>(*avc, mp4box::kAvcC);
            if (configuration == nullptr) {
                if (auto* aspect = compositeChild(*avc, mp4box::kPasp)) {
                    configuration = childOfClass<MP4AVCAtom>(*aspect, mp4box::kAvcC);
                }
            }
            if (configuration != nullptr) videoConfiguration_ = configuration->getConfiguration();
        } else if (auto* visual = compositeChild(*description, mp4box::kMp4v)) {
            videoCodecName_ = "mp4v";
            // The configuration without its last 8 bytes; 8 bytes or fewer give none.
            const std::vector<uint8_t>* info = decoderSpecificInfo(visual->findChild(mp4box::kEsds));
            if (info != nullptr && info->size() > 8) videoConfiguration_.assign(info->begin(), info->end() - 8);
        }
    }
    video_ = commonTables(sampleTable, timescale, kDefaultVideoDelta);
    video_.syncSamples = childOfClass<MP4SyncSampleAtom>(sampleTable, mp4box::kStss);
    video_.compositionOffsets = childOfClass<MP4CompositionOffsetAtom>(sampleTable, mp4box::kCtts);
    hasVideoTrack_ = video_.usable();
    if (video_.timeToSample == nullptr || video_.timeToSample->getRuns().empty()) {
        logError("There is no video sample info");
    }
}
