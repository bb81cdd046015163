#pragma once

#include "files/KeyFrameMeta.h"
#include "media/ITagReader.h"
#include "netlib/ClientFileCharge.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class File64;
class IoBuffer;
class Tag;

// Reads an FLV file tag by tag, for on-demand play, HTTP delivery, the recorder's append mode and the
// re-indexing of finished recordings.
//
// Reads go through a small read-ahead window (16 KiB) that always ends at the file position: headers
// and small tags come from it, and the part of a tag body that the window does not hold is read from the
// file straight into the tag's body, so that a player's reader holds little memory and a body's bytes
// are read once. The reader can hand out an onMetaData tag of its own (duration, codec ids) in place of the file's, builds
// the file's key-frame index once (from the "c.meta" side file, or by a scan that then saves it), and
// seeks to key frames. Positions are 64-bit: recordings above 4 GiB are read, indexed and seeked.
//
// Damaged input ends the data: a tag cut off by the end of the file makes readTag return null (with one
// log line); nothing is read past the file's length taken at open.
//
// A reader is used by one thread at a time and takes no lock. Several readers of one file may each save
// the same c.meta; the save replaces the file in one step.
class FLVReader : public ITagReader {
public:
    static constexpr int kReadAheadSize = 16384;

    // When the file cannot be opened the reader logs it and yields no tags. The file of a client's reader
    // counts with `client` from its open to its close (ClientFileCharge); none for the server's own.
    FLVReader(const std::string& path, bool generateMetaData, bool analyzeNow,
              std::shared_ptr<ClientFiles> client = nullptr);
    ~FLVReader() override;
    FLVReader(const FLVReader&) = delete;
    FLVReader& operator=(const FLVReader&) = delete;

    // The next tag (body at read position 0, limit = body size), owned by the caller, or null at the end.
    // With generated metadata the first call returns the reader's onMetaData and the file's own data
    // tags are skipped from then on.
    Tag* readTag() override;
    // Moves to the last key frame at or before `milliseconds` (the first key frame when all are later)
    // and returns its time minus 4 ms; at or past the duration moves to the end and returns the
    // duration; with no key frames returns `milliseconds` and does not move.
    int seek(int milliseconds) override;

    // The next tag as the file has it: no generated metadata, no data tag skipped.
    Tag* readTagRaw();
    // The cached index, else the one another reader of the unchanged file holds (or that stays in memory
    // because its c.meta could not be saved), else the c.meta side file, else a scan of the file (saved
    // as c.meta). Held (counted) by the reader and shared with the other readers of the file; the read
    // position is kept.
    const KeyFrameMeta* analyzeKeyFrames();
    uint64_t getPosition() const;
    uint64_t getLength() const { return length_; }
    // Closes the file now; later reads return null.
    void close();

    // The timestamp of the last complete tag, walking the tag chain; `endOffset` receives the offset just
    // after that tag's trailing size (13 when there is none). 0 when the file cannot be read; `opened`,
    // when given, tells that case (false) from a file without a whole tag.
    static int getDuration(const std::string& path, uint64_t* endOffset, bool* opened = nullptr);
    // The "videodatarate" of the file's first tag when it is an onMetaData with an ECMA array holding it
    // as a number; 0 otherwise.
    static int getVideoDataRate(const std::string& path);

private:
    // Makes at least `wanted` unread bytes available in the window (fewer near the end of the file),
    // reading as much ahead as the window holds.
    void fillBuffer(int64_t wanted);
    size_t windowRemaining() const { return windowEnd_ - windowPos_; }
    const uint8_t* windowData() const { return window_.data() + windowPos_; }
    void setPosition(uint64_t target);
    Tag* readTagHeader();
    Tag* readNextTag();
    bool copyBody(IoBuffer* body, int size);
    bool hasMoreTags() const;
    Tag* buildMetaDataTag();
    int readCodecByte(int64_t previousTagSizeOffset);
    std::unique_ptr<KeyFrameMeta> scanKeyFrames();

    ClientFileCharge charge_;  // before file_: given back once the file has closed
    std::unique_ptr<File64> file_;
    std::string path_;
    uint64_t length_ = 0;
    uint64_t filePosition_ = 0;  // where the next read of the file starts: the window's end
    bool metaDataSent_ = false;
    // The read-ahead window: file bytes [filePosition_ - windowEnd_, filePosition_), unread from
    // windowPos_ on. Allocated on the first read.
    std::vector<uint8_t> window_;
    size_t windowPos_ = 0;
    size_t windowEnd_ = 0;
    int duration_ = 0;                  // milliseconds, the largest tag time found by the analysis
    // Offsets of the previous-tag-size fields before the first video and audio tags; -1 when unknown.
    int64_t firstVideoPos_ = -1;
    int64_t firstAudioPos_ = -1;
    // Shared with the other readers of the unchanged file (SharedFileIndex).
    std::shared_ptr<const KeyFrameMeta> keyFrames_;
    bool generateMetaData_;
};
