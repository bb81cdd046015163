/*
 * Turns an MP4 file into tags: open parses the top-level boxes, checks the sample tables against
 * the media bytes, builds composition times and the frame index, queues the header tags and merges
 * adjacent media-data boxes. readTag drains pendingTags_ first, then reads samples in frame-index
 * order through windows_, and seek moves nextFrame_. openForPlay publishes the result as
 * MP4PlayTables through SharedFileIndex, and a reader made from shared tables skips parsing.
 * freeAtoms drops the box tree and stream_, keeping what playing needs.
 */
#include "files/MP4Reader.h"

#include "common/File64.h"
#include "common/Log.h"
#include "common/ReadRefusal.h"
#include "files/MP4Atom.h"
#include "files/MP4BoxTypes.h"
#include "files/MP4CompositionTimes.h"
#include "files/MP4DataStream.h"
#include "files/SharedFileIndex.h"
#include "media/AmfOutput.h"
#include "media/BooleanObject.h"
#include "media/MessageTypes.h"
#include "media/IntegerObject.h"
#include "media/StringObject.h"
#include "media/Tag.h"
#include "netlib/IoBuffer.h"

#include <algorithm>
#include <climits>

namespace {

// The buffer is sized to the body; its limit after putBytes becomes the tag's size, and the tag
// takes ownership of the buffer.
std::unique_ptr<Tag> newTag(uint8_t type, const std::vector<uint8_t>& body) {
    auto buffer = std::make_unique<IoBuffer>(static_cast<int>(body.size()));
    buffer->putBytes(body.data(), static_cast<int>(body.size()));
    int size = buffer->limit();
    return std::make_unique<Tag>(type, 0, size, buffer.release(), 0);
}

// Callers check that the box is "mdat" first; the cast relies on it.
uint64_t mediaBytesOf(const MP4Atom& mdat) {
    const auto& data = static_cast<const MP4MovieDataAtom&>(mdat);
    return data.getPayloadEnd() - data.getPayloadOffset();
}

}  // namespace

size_t MP4PlayTables::memoryBytes() const {
    size_t bytes = sizeof(*this) + headerTags.capacity() * sizeof(HeaderTag);
    for (const HeaderTag& header : headerTags) bytes += header.body.capacity();
    if (frames) bytes += sizeof(*frames) + frames->capacity() * sizeof(MP4FrameRecord);
    if (compositionTimes) bytes += compositionTimes->memoryBytes();
    return bytes;
}

MP4Reader::MP4Reader(const std::string& path, bool writeFrameIndex, std::shared_ptr<ClientFiles> client)
    : writeFrameIndex_(writeFrameIndex), path_(path) {
    open(std::move(client));
}

// No box tree or stream_ is made: header tags are rebuilt from the shared bodies because readTag
// hands each tag to its caller, while frames and composition times are read from the shared
// tables.
MP4Reader::MP4Reader(const std::string& path, std::shared_ptr<const MP4PlayTables> tables,
                     std::shared_ptr<ClientFiles> client)
    : writeFrameIndex_(false), path_(path) {
    // A file that cannot be opened leaves file_ null and no tags queued, so isOpen is false and
    // readTag gives null.
    if (!openFile(std::move(client))) return;
    fileSize_ = tables->fileSize;
    movieTimescale_ = tables->movieTimescale;
    movieDuration_ = tables->movieDuration;
    hasVideoTrack_ = tables->hasVideoTrack;
    for (const MP4PlayTables::HeaderTag& header : tables->headerTags) pendingTags_.push_back(newTag(header.type, header.body));
    usePlayTables(std::move(tables));
}

MP4Reader::~MP4Reader() = default;

std::unique_ptr<MP4Reader> MP4Reader::openForPlay(const std::string& path, std::shared_ptr<ClientFiles> client) {
    using Shared = SharedFileIndex<MP4PlayTables>;
    Shared::Stamp stamp;
    const bool shareable = Shared::stampOf(path, &stamp);
    if (shareable) {
        if (std::shared_ptr<const MP4PlayTables> tables = Shared::instance().find(path, stamp)) {
            return std::unique_ptr<MP4Reader>(new MP4Reader(path, tables, std::move(client)));
        }
    }
    auto reader = std::make_unique<MP4Reader>(path, true, std::move(client));
    // A reader that failed to open or was refused publishes nothing.
    if (shareable && reader->isOpen()) {
        // When makePlayTables gives null, nothing is published and the reader keeps its own index.
        if (std::shared_ptr<MP4PlayTables> made = reader->makePlayTables()) {
            made->fileSize = reader->fileSize_;
            // Another player of the file may have published its tables meanwhile: the reader takes those.
            reader->usePlayTables(Shared::instance().publish(path, stamp, std::move(made)));
            // Without a side file the next player would walk the sample tables and try to write it again.
            if (reader->frameIndex_.unsaved()) (void)Shared::instance().keep(path, stamp);
        }
    }
    // The box tree is needed only to build the frame index; playing needs the tables alone.
    reader->freeAtoms();
    return reader;
}

// Copies the queued header tags' bodies up to their limits, so it must run before readTag pops any
// of them; the composition times are shared, not copied.
std::shared_ptr<MP4PlayTables> MP4Reader::makePlayTables() {
    auto tables = std::make_shared<MP4PlayTables>();
    tables->frames = frameIndex_.takeAllInMemory();
    if (!tables->frames) return nullptr;
    for (const std::unique_ptr<Tag>& tag : pendingTags_) {
        const IoBuffer* body = tag->getBody();
        tables->headerTags.push_back(
            {tag->getDataType(), body ? std::vector<uint8_t>(body->array(), body->array() + body->limit()) : std::vector<uint8_t>()});
    }
    tables->compositionTimes = compositionTimes_;
    tables->movieTimescale = movieTimescale_;
    tables->movieDuration = movieDuration_;
    tables->hasVideoTrack = hasVideoTrack_;
    return tables;
}

// From here the frame index reads the shared records, and playTables_ keeps them alive for as long
// as the reader.
void MP4Reader::usePlayTables(std::shared_ptr<const MP4PlayTables> tables) {
    frameIndex_.share(tables->frames);
    compositionTimes_ = tables->compositionTimes;
    playTables_ = std::move(tables);
}

bool MP4Reader::openFile(std::shared_ptr<ClientFiles> client) {
    file_ = std::make_unique<File64>();
    // On failure file_ is reset, which keeps isOpen false for the rest of the reader's life.
    if (!file_->open(path_.c_str(), true, false)) {
        logReadRefusal("Open mp4 file for reading error", path_, file_->openError());
        file_.reset();
        return false;
    }
    // Counted from here: parsing a large file and building its frame index take a while.
    charge_.chargeOwn(std::move(client));
    return true;
}

void MP4Reader::open(std::shared_ptr<ClientFiles> client) {
    // The order matters: tracksFit needs mediaBytes_ from parseTopLevel, and a refused file stops
    // before any frame index or header tag exists, so readTag gives null at once.
    if (!openFile(std::move(client))) return;
    logDebug("10 Open file successfully %s", path_.c_str());
    stream_ = std::make_unique<MP4DataStream>(file_.get());
    fileSize_ = stream_->fileSize();
    parseTopLevel();
    if (!tracksFit()) return;
    // Composition times exist only for video with both a time-to-sample and a composition-offset
    // table and a positive timescale; otherwise every video tag carries offset 0.
    if (video_.timeToSample != nullptr && video_.compositionOffsets != nullptr && video_.timescale > 0) {
        compositionTimes_ = std::make_unique<MP4CompositionTimes>(*video_.timeToSample, *video_.compositionOffsets,
                                                                  video_.timescale);
    }
    buildFrameIndex();
    queueHeaderTags();
    checkMdat();
    if (!video_.usable() && !audio_.usable()) logError("Invalid MP4 file");
}

bool MP4Reader::tracksFit() {
    std::string why;
    // The first track whose tables exceed the file stops the check; mediaBytes_ sums every
    // media-data box, a cut-short one included.
    for (const MP4TrackTables* tables : {&video_, &audio_}) {
        if (tables->usable() && !sampleTablesFit(*tables, mediaBytes_, why)) {
            logError("mp4 file %s is refused: its %s track declares %s", path_.c_str(),
                     tables == &video_ ? "video" : "audio", why.c_str());
            refused_ = true;
            return false;
        }
    }
    return true;
}

void MP4Reader::parseTopLevel() {
    // A file is expected to begin with "ftyp": the first box is kept without a look inside.
    std::unique_ptr<MP4Atom> box = MP4Atom::createAtom(*stream_, fileSize_);
    if (box) {
        if (box->isType(mp4box::kMdat)) mediaBytes_ += mediaBytesOf(*box);
        atoms_.push_back(std::move(box));
    }
    uint64_t boxStart = stream_->position();
    // Stops when createAtom gives null; if even the first box could not be made, nothing more is
    // read and the file counts as not fully parsed.
    while (!atoms_.empty() && (box = MP4Atom::createAtom(*stream_, fileSize_))) {
        if (box->isType(mp4box::kMoov)) {
            parseMoov(static_cast<MP4CompositeAtom&>(*box));
        } else if (box->isType(mp4box::kMdat)) {
            mediaBytes_ += mediaBytesOf(*box);
        } else if (!box->isType(mp4box::kFree) && !box->isType(mp4box::kWide)) {
            logWarn("Unexpected atom: %s", MP4Atom::typeToString(box->getType()).c_str());
        }
        atoms_.push_back(std::move(box));
        boxStart = stream_->position();
    }
    // Fewer than 8 bytes left means no further box header fits.
    fullyParsed_ = !atoms_.empty() && !stream_->damaged() && fileSize_ - stream_->position() < 8;
    if (!fullyParsed_ && !atoms_.empty()) mediaBytes_ += declaredMediaBytesAt(boxStart);
    // Parsing is over: raw mode releases the read-ahead window.
    stream_->seekRaw(0);
}

uint64_t MP4Reader::declaredMediaBytesAt(uint64_t offset) {
    // The media data of a file cut short (still being copied, or truncated) declares more than the file
    // holds; what it declares is what the sample tables were written for.
    stream_->setPosition(offset);
    uint64_t size = stream_->readUInt(4);
    uint64_t type = stream_->readUInt(4);
    int header = 8;
    if (type != mp4box::kMdat || size == UINT64_MAX) return 0;
    // A size of 1 means a 64-bit size follows with a 16-byte header, so 1,000,016 leaves
    // 1,000,000; a size of 0 at offset 100 of a 1,100-byte file gives 1,000 − 8 = 992.
    if (size == 1) {
        size = stream_->readUInt(8);
        header = 16;
    } else if (size == 0) {
        size = fileSize_ - offset;  // to the end of the file
    }
    return size == UINT64_MAX || size < static_cast<uint64_t>(header) ? 0 : size - header;
}

void MP4Reader::walkTrack(const MP4TrackTables& tables, uint8_t tagType, std::vector<MP4FrameRecord>& records) const {
    MP4SampleWalk walk(tables, fileSize_, movieDuration_, movieTimescale_);
    MP4SamplePosition sample;
    while (walk.next(sample)) {
        MP4FrameRecord record;
        record.tagType = tagType;
        record.offset = sample.offset;
        record.size = static_cast<int32_t>(sample.size);
        record.time = sample.time;
        // Only video sync samples are keys; audio records never are, so seek stops only at video
        // frames.
        record.key = tagType == MessageType::kVideo && sample.sync;
        records.push_back(record);
    }
}

void MP4Reader::buildFrameIndex() {
    if (frameIndex_.openSideFile(path_)) return;
    std::vector<MP4FrameRecord> records;
    if (video_.usable()) walkTrack(video_, MessageType::kVideo, records);
    if (audio_.usable()) walkTrack(audio_, MessageType::kAudio, records);
    // With no samples in either track no index is adopted, so readTag gives only the header tags.
    if (records.empty()) return;
    // Video before audio at equal times, so that a seek landing on a key frame keeps the audio with it.
    std::stable_sort(records.begin(), records.end(),
                     [](const MP4FrameRecord& a, const MP4FrameRecord& b) { return a.time < b.time; });
    frameIndex_.adopt(std::move(records), path_, writeFrameIndex_);
}

// Queues onMetaData first, then a video tag when videoConfiguration_ is not empty, then an audio
// tag when a "soun" track was seen; readTag hands them out in that order.
void MP4Reader::queueHeaderTags() {
    auto body = std::make_unique<IoBuffer>();
    Output output(body.get());
    output.WriteString("onMetaData");
    PropertyMap metadata;
    metadata["audiocodecid"] = std::make_unique<StringObject>(audioCodecName_);
    metadata["canSeekToEnd"] = std::make_unique<BooleanObject>(true);
    // Whole seconds, truncated and capped at INT_MAX: a duration of 90090 at timescale 30000 gives
    // 3.
    metadata["duration"] = std::make_unique<IntegerObject>(movieTimescale_ > 0 ? static_cast<int>(std::min<uint64_t>(
                                                                                     movieDuration_ / movieTimescale_, INT_MAX))
                                                                               : 0);
    metadata["videocodecid"] = std::make_unique<StringObject>(videoCodecName_);
    output.WriteMap(metadata);
    int size = body->limit();
    pendingTags_.push_back(std::make_unique<Tag>(MessageType::kData, 0, size, body.release(), 0));

    if (!videoConfiguration_.empty()) {
        std::vector<uint8_t> header = {0x17, 0x00, 0x00, 0x00, 0x00};
        header.insert(header.end(), videoConfiguration_.begin(), videoConfiguration_.end());
        pendingTags_.push_back(newTag(MessageType::kVideo, header));
    }
    if (hasAudio_) {
        std::vector<uint8_t> header = {0xAF, 0x00};
        // Without a decoder configuration the audio tag carries fixed bytes in its place.
        if (aacConfiguration_.empty()) {
            header.insert(header.end(), {0x12, 0x10});
        } else {
            header.insert(header.end(), aacConfiguration_.begin(), aacConfiguration_.end());
        }
        header.push_back(0x06);
        pendingTags_.push_back(newTag(MessageType::kAudio, header));
    }
}

// Folds each run of adjacent media-data boxes into its first and removes the absorbed ones: ftyp,
// mdat A, mdat B, moov becomes ftyp, A, moov. At the first media-data box separated from the
// current one by another box the merge stops, leaving the rest as it is.
void MP4Reader::checkMdat() {
    MP4MovieDataAtom* current = nullptr;
    bool otherSinceCurrent = false;
    std::vector<MP4Atom*> merged;
    for (const auto& box : atoms_) {
        if (!box->isType(mp4box::kMdat)) {
            // Stays false until a media-data box has been seen, so boxes before the first one do
            // not count.
            otherSinceCurrent = current != nullptr;
            continue;
        }
        auto* mdat = static_cast<MP4MovieDataAtom*>(box.get());
        if (current == nullptr) {
            current = mdat;
        } else if (otherSinceCurrent) {
            logWarn("There are several mdat atoms but they are not contiguous, so it can't be played");
            break;
        } else {
            current->absorbFollowing(*mdat);
            merged.push_back(mdat);
        }
    }
    atoms_.erase(std::remove_if(atoms_.begin(), atoms_.end(),
                                [&merged](const std::unique_ptr<MP4Atom>& box) {
                                    return std::find(merged.begin(), merged.end(), box.get()) != merged.end();
                                }),
                 atoms_.end());
}

bool MP4Reader::hasAtom(uint32_t type) const {
    return std::any_of(atoms_.begin(), atoms_.end(), [type](const auto& box) { return box->isType(type); });
}

int MP4Reader::movieDurationMs() const {
    if (movieTimescale_ == 0) return 0;
    // Divides before multiplying so the intermediate stays small: 90090 at 30000 gives 3 × 1000 +
    // 90 × 1000 / 30000 = 3003.
    return static_cast<int>(std::min<uint64_t>(movieDuration_ / movieTimescale_ * 1000 +
                                                   movieDuration_ % movieTimescale_ * 1000 / movieTimescale_,
                                               INT_MAX));
}

bool MP4Reader::readSampleBody(const MP4FrameRecord& record, Tag*& tag) {
    if (record.tagType != MessageType::kAudio && record.tagType != MessageType::kVideo) {
        logError("mp4 frame %u of %s has the tag type %d", nextFrame_, path_.c_str(), record.tagType);
        return false;
    }
    // A negative size becomes UINT64_MAX and fails the bounds check; the INT_MAX − 5 limit leaves
    // room for the 5 prefix bytes in an int buffer size.
    uint64_t size = record.size >= 0 ? static_cast<uint64_t>(record.size) : UINT64_MAX;
    if (record.offset > fileSize_ || size > fileSize_ - record.offset || size > INT_MAX - 5) {
        logError("mp4 frame %u of %s lies past the end of the file", nextFrame_, path_.c_str());
        return false;
    }
    bool video = record.tagType == MessageType::kVideo;
    auto body = std::make_unique<IoBuffer>(static_cast<int>(size) + 5);
    if (video) {
        // Three bytes from the composition offset follow, most significant first.
        int composition = compositionTimes_ ? compositionTimes_->offsetMs(record.time) : 0;
        body->put(record.key ? 0x17 : 0x27);
        body->put(0x01);
        body->put(composition >> 16);
        body->put(composition >> 8);
        body->put(composition);
    } else {
        body->put(0xAF);
        body->put(0x01);
    }
    // Into the body that becomes the message's payload: from a window, or straight from the file.
    const int sampleBytes = static_cast<int>(size);
    // The tail is reserved before the read and committed only after it succeeds, so a failed read
    // leaves no half-filled body.
    if (!windows_.read(*file_, fileSize_, video, record.offset, static_cast<uint32_t>(size),
                       body->reserveTail(sampleBytes))) {
        logError("mp4 frame %u of %s: the file ends inside its sample", nextFrame_, path_.c_str());
        return false;
    }
    body->commitWritten(sampleBytes);
    int bodySize = body->limit();
    // The tag takes the buffer; its time is the decode time rounded to milliseconds.
    tag = new Tag(record.tagType, secondsToTagMs(record.time), bodySize, body.release(), 0);
    return true;
}

Tag* MP4Reader::readTag() {
    // Queued header tags come out before any sample, whatever nextFrame_ says.
    if (!pendingTags_.empty()) {
        Tag* tag = pendingTags_.front().release();
        pendingTags_.pop_front();
        return tag;
    }
    if (!isOpen() || nextFrame_ >= frameIndex_.count()) return nullptr;
    MP4FrameRecord record;
    Tag* tag = nullptr;
    if (!frameIndex_.read(nextFrame_, record) || !readSampleBody(record, tag)) {
        nextFrame_ = frameIndex_.count();  // the stream ends here
        return nullptr;
    }
    ++nextFrame_;
    return tag;
}

int MP4Reader::seek(int milliseconds) {
    uint32_t count = frameIndex_.count();
    MP4FrameRecord record;
    uint32_t index = 0;
    // Only requests within the last frame's time and below a known movie duration go on: with the
    // last frame at 59.96 s, a seek to 60000 leaves nextFrame_ at the end and returns 60000.
    bool beforeEnd = count > 0 && frameIndex_.read(count - 1, record) && milliseconds <= secondsToTagMs(record.time) &&
                     !(movieDurationMs() > 0 && milliseconds >= movieDurationMs());
    if (!beforeEnd || !frameIndex_.findLastAtOrBefore(milliseconds, index) || !frameIndex_.read(index, record)) {
        nextFrame_ = count;  // at or past the end: nothing more to read
        return milliseconds;
    }
    // Back to the key frame that starts the picture at that time.
    while (hasVideoTrack_ && !(record.tagType == MessageType::kVideo && record.key) && index > 0) {
        if (!frameIndex_.read(index - 1, record)) {
            nextFrame_ = count;
            return milliseconds;
        }
        --index;
    }
    nextFrame_ = index;
    // The result can be earlier than asked: a seek to 10000 that lands back on a key frame at 8.0
    // s returns 8000.
    return secondsToTagMs(record.time);
}

void MP4Reader::freeAtoms() {
    // file_, the frame index and windows_ stay, since readTag and seek need only them.
    video_ = MP4TrackTables();
    audio_ = MP4TrackTables();
    atoms_.clear();
    stream_.reset();
}
