/*
 * Parses an MP4 file's movie box into per-track sample tables and decoder configurations, then
 * answers per-sample questions from them. Read scans the top-level boxes for the first "moov" and
 * descends moov, trak, mdia, minf and stbl with readBoxHeader, which bounds each child by its
 * parent's end. Whole bodies are read only for the small leaf boxes it needs, and their fields are
 * taken through a ByteCursor whose ok() is checked after several reads. Each kept track gets a
 * SampleLocator, which GetSampleInfo and ReadSample use to turn a sample number into times, a size
 * and a file offset. Each failure stores its reason in lastError_ through fail.
 */
#include "mp4lib/MP4FileReader.h"

#include "mp4lib/SampleLocator.h"
#include "mp4lib/SampleTables.h"

#include <cstdint>
#include <cstring>

namespace mp4lib {

namespace {

// A movie box with more tracks than this is not a recording; the bound keeps a file of tiny "trak"
// boxes from costing more memory than its size.
constexpr size_t kMaxTracks = 1024;
// A sample table box is read whole; none of a real file comes near this.
constexpr uint64_t kMaxBoxBodyBytes = uint64_t(1) << 30;
// VisualSampleEntry fields before the child boxes of "avc1".
constexpr size_t kVisualSampleEntryBytes = 78;

// Compares exactly four bytes, so `type` need not end in a null byte; `wanted` must have at least
// four bytes.
bool isType(const char* type, const char* wanted) { return std::memcmp(type, wanted, 4) == 0; }

// Turns the type into text fit for an error message: each byte outside printable ASCII becomes
// '?', so bytes 'a', 'v', 0x00, '1' give "av?1".
std::string printableType(const char* type) {
    std::string text(type, 4);
    for (char& c : text) {
        if (c < 0x20 || c > 0x7E) c = '?';
    }
    return text;
}

// The next box inside a box body held in memory: its type and a cursor over its body. False at the
// end of the parent, or when the box claims more than the parent holds.
bool nextChildBox(ByteCursor& parent, char type[4], ByteCursor* body) {
    // Eight bytes are the least a box header takes: a 32-bit size, then the type.
    if (!parent.ok() || parent.remaining() < 8) return false;
    uint64_t size = parent.Get32();
    const uint8_t* typeBytes = parent.Take(4);
    if (typeBytes == nullptr) return false;
    std::memcpy(type, typeBytes, 4);
    uint64_t header = 8;
    // Size 1 means a 64-bit size follows and the header is 16 bytes; size 0 means the box runs to
    // the parent's end, so its size is what remains plus the header already taken.
    if (size == 1) {
        size = parent.Get64();
        header = 16;
    } else if (size == 0) {
        size = parent.remaining() + header;
    }
    // Rejects a size smaller than its own header, or a body longer than what is left. Comparing
    // size - header with remaining, rather than adding, keeps a 64-bit size near its top from
    // wrapping.
    if (!parent.ok() || size < header || size - header > parent.remaining()) return false;
    size_t bodySize = size_t(size - header);
    *body = ByteCursor(parent.Take(bodySize), bodySize);
    return true;
}

// Consumes the parent up to and including the match, so a later call on the same cursor continues
// after it.
bool findChildBox(ByteCursor& parent, const char* wanted, ByteCursor* body) {
    char type[4];
    while (nextChildBox(parent, type, body)) {
        if (isType(type, wanted)) return true;
    }
    return false;
}

}  // namespace

// Everything kept of one trak box. `kind` counts only when kindKnown is true; tables fill from
// every stbl of the track.
struct MP4FileReader::Track {
    TrackId id = kNoTrack;
    bool kindKnown = false;
    TrackKind kind = TrackKind::Video;
    uint32_t timeScale = 0;
    SampleTables tables;
    std::unique_ptr<SampleLocator> locator;  // over `tables`, built once they are complete
    bool hasAvcConfiguration = false;
    AvcConfiguration avcConfiguration;
    ByteString esConfiguration;
};

// A box located in the file: bodyStart lies past its 8- or 16-byte header, and end is one past its
// last byte, which is where the next sibling starts.
struct MP4FileReader::BoxHeader {
    char type[4];
    uint64_t bodyStart;
    uint64_t end;
};

MP4FileReader::MP4FileReader() = default;

MP4FileReader::~MP4FileReader() = default;

// Always returns false, so a caller can fail and return in one statement.
bool MP4FileReader::fail(std::string message) {
    lastError_ = std::move(message);
    return false;
}

// Closing first drops the tracks of a file read before. Only the first moov counts: whether it
// parses or not, the scan stops there.
bool MP4FileReader::Read(const std::string& path) {
    Close();
    lastError_.clear();
    if (!input_.Open(path)) return fail("MP4Read: cannot open " + path);
    uint64_t fileSize = input_.GetSize();
    BoxHeader box;
    for (uint64_t offset = 0; offset < fileSize; offset = box.end) {
        // A header that cannot be read ends the scan; lastError_ already holds its reason.
        if (!readBoxHeader(offset, fileSize, &box)) break;
        if (!isType(box.type, "moov")) continue;
        if (parseMovie(box)) return true;
        break;
    }
    // Keeps an earlier, more specific reason; only a scan that found no moov without any error
    // gets this message.
    if (lastError_.empty()) fail("MP4Read: no moov box in " + path);
    // A failed Read leaves no open file and no partly parsed tracks.
    Close();
    return false;
}

void MP4FileReader::Close() {
    input_.Close();
    tracks_.clear();
}

// Reads the header of the box at `offset`; the box must end by `end`, its parent's end. A size of 0
// means "up to the end of the parent", a size of 1 a 64-bit size after the type.
bool MP4FileReader::readBoxHeader(uint64_t offset, uint64_t end, BoxHeader* box) {
    uint8_t header[16];
    // Callers loop only while offset < end, so end - offset cannot underflow; checking it before
    // reading keeps a header from reaching past its parent.
    if (end - offset < 8 || !input_.ReadAt(offset, header, 8)) {
        return fail("MP4Read: box header at " + std::to_string(offset) + " cut short");
    }
    ByteCursor fields(header, 8);
    uint64_t size = fields.Get32();
    std::memcpy(box->type, fields.Take(4), 4);
    uint64_t headerSize = 8;
    if (size == 1) {
        if (end - offset < 16 || !input_.ReadAt(offset + 8, header + 8, 8)) {
            return fail("MP4Read: box header at " + std::to_string(offset) + " cut short");
        }
        ByteCursor wide(header + 8, 8);
        size = wide.Get64();
        headerSize = 16;
    } else if (size == 0) {
        size = end - offset;
    }
    // A box at offset 100 in a parent ending at 150 may claim at most 50 bytes; a claim of 60
    // fails here. Requiring at least the header size means every loop advances by 8 bytes or more.
    if (size < headerSize || size > end - offset) {
        return fail("MP4Read: " + printableType(box->type) + " box at " + std::to_string(offset) + " claims " +
                    std::to_string(size) + " bytes, beyond its parent or the file");
    }
    box->bodyStart = offset + headerSize;
    box->end = offset + size;
    return true;
}

bool MP4FileReader::readBoxBody(const BoxHeader& box, ByteString* body) {
    uint64_t size = box.end - box.bodyStart;
    // Caps the buffer one box can demand, even when the file is large enough to back the claim.
    if (size > kMaxBoxBodyBytes) return fail("MP4Read: " + printableType(box.type) + " box too large");
    if (!input_.ReadAt(box.bodyStart, size_t(size), body)) return fail("MP4ReadBytes: cannot read the " + printableType(box.type) + " box");
    return true;
}

bool MP4FileReader::parseMovie(const BoxHeader& moov) {
    BoxHeader child;
    for (uint64_t offset = moov.bodyStart; offset < moov.end; offset = child.end) {
        if (!readBoxHeader(offset, moov.end, &child)) return false;
        if (!isType(child.type, "trak")) continue;
        // The count is checked before parsing, so at most kMaxTracks tracks are ever kept.
        if (tracks_.size() >= kMaxTracks) return fail("MP4Read: more than " + std::to_string(kMaxTracks) + " tracks");
        if (!parseTrack(child)) return false;
    }
    return true;
}

bool MP4FileReader::parseTrack(const BoxHeader& trak) {
    auto track = std::make_unique<Track>();
    BoxHeader child;
    for (uint64_t offset = trak.bodyStart; offset < trak.end; offset = child.end) {
        if (!readBoxHeader(offset, trak.end, &child)) return false;
        if (isType(child.type, "tkhd")) {
            ByteString body;
            if (!readBoxBody(child, &body)) return false;
            ByteCursor fields(body);
            uint8_t version = fields.Get8();
            fields.Skip(3 + (version == 1 ? 16 : 8));  // flags, creation and modification times
            uint32_t id = fields.Get32();
            // A body too short for the id leaves the track at kNoTrack, which drops it below.
            if (fields.ok()) track->id = id;
        } else if (isType(child.type, "mdia")) {
            if (!parseMedia(child, track.get())) return false;
        }
    }
    // A track without an id cannot be asked for; its tables are not kept.
    if (track->id == kNoTrack) return true;
    // Built only after every mdia child was parsed, so the locator sees the complete tables; every
    // stored track has one, which locate relies on.
    track->locator = std::make_unique<SampleLocator>(track->tables);
    tracks_.push_back(std::move(track));
    return true;
}

bool MP4FileReader::parseMedia(const BoxHeader& mdia, Track* track) {
    BoxHeader child;
    for (uint64_t offset = mdia.bodyStart; offset < mdia.end; offset = child.end) {
        if (!readBoxHeader(offset, mdia.end, &child)) return false;
        // mdhd and hdlr both begin with a version byte, so the read is shared.
        if (isType(child.type, "mdhd") || isType(child.type, "hdlr")) {
            ByteString body;
            if (!readBoxBody(child, &body)) return false;
            ByteCursor fields(body);
            uint8_t version = fields.Get8();
            if (isType(child.type, "mdhd")) {
                fields.Skip(3 + (version == 1 ? 16 : 8));  // flags, creation and modification times
                track->timeScale = fields.Get32();
            } else {
                fields.Skip(3 + 4);  // flags, pre_defined
                uint32_t handler = fields.Get32();
                // Any other handler, or a body too short to hold one, leaves kindKnown false, so
                // FindFirstTrack skips the track.
                track->kindKnown = fields.ok() && (handler == 0x76696465 || handler == 0x736F756E);  // vide, soun
                track->kind = handler == 0x76696465 ? TrackKind::Video : TrackKind::Audio;
            }
        } else if (isType(child.type, "minf")) {
            BoxHeader grandchild;
            // Only the stbl children of minf are parsed; the other media information boxes are
            // skipped.
            for (uint64_t inner = child.bodyStart; inner < child.end; inner = grandchild.end) {
                if (!readBoxHeader(inner, child.end, &grandchild)) return false;
                if (isType(grandchild.type, "stbl") && !parseSampleTable(grandchild, track)) return false;
            }
        }
    }
    return true;
}

bool MP4FileReader::parseSampleTable(const BoxHeader& stbl, Track* track) {
    using Box = SampleTables::Box;
    // A child whose type matches none of these, nor stsd, is skipped.
    static const Box kTables[] = {Box::Stts, Box::Ctts, Box::Stss, Box::Stsz, Box::Stsc, Box::Stco, Box::Co64};
    BoxHeader child;
    for (uint64_t offset = stbl.bodyStart; offset < stbl.end; offset = child.end) {
        if (!readBoxHeader(offset, stbl.end, &child)) return false;
        if (isType(child.type, "stsd")) {
            ByteString body;
            if (!readBoxBody(child, &body) || !parseSampleDescription(body, track)) return false;
            continue;
        }
        for (Box table : kTables) {
            if (!isType(child.type, SampleTables::BoxType(table))) continue;
            ByteString body;
            if (!readBoxBody(child, &body)) return false;
            ByteCursor fields(body);
            // ParseBoxBody writes its own reason into lastError_, so fail is not called here.
            if (!track->tables.ParseBoxBody(table, fields, &lastError_)) return false;
        }
    }
    return true;
}

// The first sample entry: "avc1" with its "avcC", or "mp4a" with its "esds". Other entries leave the
// track without a decoder configuration.
bool MP4FileReader::parseSampleDescription(const ByteString& body, Track* track) {
    ByteCursor fields(body);
    fields.Skip(4);  // version and flags
    uint32_t count = fields.Get32();
    char type[4];
    ByteCursor entry(nullptr, 0);
    // An empty or too short stsd is no error: the track just has no decoder configuration.
    if (count == 0 || !fields.ok()) return true;
    if (!nextChildBox(fields, type, &entry)) return fail("MP4Read: stsd entry beyond the stsd box");
    ByteCursor configuration(nullptr, 0);
    if (isType(type, "avc1")) {
        // Leaves the cursor at avc1's first child box; findChildBox stops once the cursor is no
        // longer ok, so too short an entry yields no avcC.
        entry.Skip(kVisualSampleEntryBytes);
        if (findChildBox(entry, "avcC", &configuration)) {
            // False when the avcC body does not parse, which GetH264ParameterSets then reports as
            // no configuration.
            track->hasAvcConfiguration = ParseAvcCBody(configuration, &track->avcConfiguration);
        }
    } else if (isType(type, "mp4a")) {
        entry.Skip(8);  // reserved, data_reference_index
        uint16_t version = entry.Get16();
        entry.Skip(18);  // the rest of the 28-byte AudioSampleEntry
        // Fields skipped before the children: 28 bytes for version 0, 44 for version 1, 64 for
        // version 2.
        if (version == 1) entry.Skip(16);  // the sound description's later versions add fields
        if (version == 2) entry.Skip(36);
        if (findChildBox(entry, "esds", &configuration)) {
            // The result is not checked: an empty esConfiguration is what GetTrackESConfiguration
            // treats as none.
            ParseEsdsDecoderSpecificInfo(configuration, &track->esConfiguration);
        }
    }
    return true;
}

// Linear search in file order, so of two tracks with one id the first wins; tracks without an id
// are never stored, so kNoTrack finds nothing.
const MP4FileReader::Track* MP4FileReader::findTrack(TrackId id) const {
    for (const std::unique_ptr<Track>& track : tracks_) {
        if (track->id == id) return track.get();
    }
    return nullptr;
}

MP4FileReader::Track* MP4FileReader::findTrack(TrackId id) {
    // Reuses the const search; casting the result back is sound because this object is not const.
    return const_cast<Track*>(static_cast<const MP4FileReader*>(this)->findTrack(id));
}

TrackId MP4FileReader::FindFirstTrack(TrackKind kind) const {
    for (const std::unique_ptr<Track>& track : tracks_) {
        if (track->kindKnown && track->kind == kind) return track->id;
    }
    return kNoTrack;
}

uint32_t MP4FileReader::GetTrackTimeScale(TrackId id) const {
    const Track* track = findTrack(id);
    return track != nullptr ? track->timeScale : 0;
}

uint32_t MP4FileReader::GetTrackNumberOfSamples(TrackId id) const {
    const Track* track = findTrack(id);
    return track != nullptr ? track->tables.SampleCount() : 0;
}

bool MP4FileReader::GetH264ParameterSets(TrackId id, ByteString* sequenceParameterSet,
                                         ByteString* pictureParameterSet) const {
    const Track* track = findTrack(id);
    if (track == nullptr || !track->hasAvcConfiguration) return false;
    const AvcConfiguration& avc = track->avcConfiguration;
    // Either list empty gives false without touching the outputs.
    if (avc.sequenceParameterSets.empty() || avc.pictureParameterSets.empty()) return false;
    *sequenceParameterSet = avc.sequenceParameterSets.front();
    *pictureParameterSet = avc.pictureParameterSets.front();
    return true;
}

bool MP4FileReader::GetTrackESConfiguration(TrackId id, ByteString* configuration) const {
    const Track* track = findTrack(id);
    if (track == nullptr || track->esConfiguration.empty()) return false;
    *configuration = track->esConfiguration;
    return true;
}

bool MP4FileReader::locate(TrackId id, uint32_t sampleId, const char* operation, SampleLocation* location) {
    Track* track = findTrack(id);
    if (track == nullptr) return fail(std::string(operation) + ": no track " + std::to_string(id));
    // The locator checks sampleId against the tables, so 0 or a number past the last sample fails
    // here.
    if (track->locator->Locate(sampleId, location)) return true;
    return fail(std::string(operation) + ": the tables of track " + std::to_string(id) + " do not describe sample " +
                std::to_string(sampleId));
}

bool MP4FileReader::GetSampleInfo(TrackId id, uint32_t sampleId, MP4SampleInfo* info) {
    SampleLocation location;
    if (!locate(id, sampleId, "MP4GetSampleInfo", &location)) return false;
    info->time = location.decodeTime;
    info->renderingOffset = location.renderingOffset;
    info->size = location.size;
    info->sync = location.sync;
    return true;
}

int64_t MP4FileReader::ConvertToMilliseconds(TrackId id, int64_t trackTime) const {
    uint32_t timeScale = GetTrackTimeScale(id);
    if (timeScale == 0) return 0;
    // A 128-bit product holds trackTime * 1000 exactly for any int64 input.
    __int128 scaled = __int128(trackTime) * 1000;
    __int128 quotient = scaled / timeScale;
    // Division truncates toward zero, so an inexact negative quotient is lowered by one: trackTime
    // -1 at scale 3000 gives -1000 / 3000 = 0, then -1.
    if (scaled % timeScale != 0 && scaled < 0) --quotient;  // round down, also below zero
    // With a small time scale the quotient can pass the int64 range; it is clamped rather than
    // wrapped.
    if (quotient > INT64_MAX) return INT64_MAX;
    if (quotient < INT64_MIN) return INT64_MIN;
    return int64_t(quotient);
}

bool MP4FileReader::ReadSample(TrackId id, uint32_t sampleId, ByteString* bytes) {
    SampleLocation location;
    if (!locate(id, sampleId, "MP4ReadSample", &location)) return false;
    // ReadAt checks the range against the file's size, so a table pointing past the end fails here
    // instead of reading short.
    if (!input_.ReadAt(location.fileOffset, location.size, bytes)) {
        return fail("MP4ReadBytes: sample " + std::to_string(sampleId) + " of track " + std::to_string(id) +
                    " lies beyond the end of the file");
    }
    return true;
}

}  // namespace mp4lib
