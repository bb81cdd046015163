#pragma once

#include "files/MP4FrameIndex.h"
#include "files/MP4SampleWalk.h"
#include "files/MP4SampleWindows.h"
#include "media/ITagReader.h"
#include "netlib/ClientFileCharge.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class File64;
class MP4Atom;
class MP4BaseCompositeAtom;
class MP4CompositeAtom;
class MP4CompositionTimes;
class MP4DataStream;
class MP4OutputStream;
class Tag;

// What playing an MP4 file needs once its boxes are parsed: the header tags, the frame index, the
// composition times and the movie's duration. Made by the first player of a file and shared (counted,
// never changed) by the players that open the file after it while it stays unchanged (SharedFileIndex).
struct MP4PlayTables {
    struct HeaderTag {
        uint8_t type;
        std::vector<uint8_t> body;
    };
    // What the tables hold in memory.
    size_t memoryBytes() const;

    std::vector<HeaderTag> headerTags;
    std::shared_ptr<const std::vector<MP4FrameRecord>> frames;
    std::shared_ptr<const MP4CompositionTimes> compositionTimes;
    uint32_t movieTimescale = 0;
    uint64_t movieDuration = 0;
    uint64_t fileSize = 0;
    bool hasVideoTrack = false;
};

// Serves an MP4 file as FLV-style tags, so the paths that play FLV files play MP4 files the same way:
// onMetaData, the AVC and AAC sequence headers, then the samples of its video and audio track in
// ascending decode time, each wrapped in an FLV tag body (video tags carry their composition time).
//
// The constructor parses the box tree (MP4Atom), takes one video and one audio track, and takes the
// frame index (MP4FrameIndex) from the "f.meta" side file or builds it by walking the sample tables.
// A file with only one of the tracks plays that track. Samples are read through small per-track
// windows of the file (MP4SampleWindows), so that a player costs a read per run of samples and holds
// no more than the windows. After freeAtoms only readTag, seek and destruction may be used; the
// relocation and trimming operations (MP4Relocation.cpp, MP4Trim.cpp) need the box tree.
//
// Not synchronised: a reader belongs to one thread at a time (a player's VOD thread, an HTTP request,
// the admin tool).
class MP4Reader : public ITagReader {
public:
    // Opens and parses the file; a reader always results, failures show in isOpen and the log. Without
    // `writeFrameIndex` (the check and repair tool) no side file is written: a built index stays in
    // memory. The file of a client's reader counts with `client` from its open to its close
    // (ClientFileCharge); none for the server's own.
    explicit MP4Reader(const std::string& path, bool writeFrameIndex = true,
                       std::shared_ptr<ClientFiles> client = nullptr);
    // A reader for playing only (readTag and seek; no box tree): the first of a file parses it and
    // shares its play tables, the others of the unchanged file take them without parsing.
    static std::unique_ptr<MP4Reader> openForPlay(const std::string& path,
                                                  std::shared_ptr<ClientFiles> client = nullptr);
    ~MP4Reader() override;
    MP4Reader(const MP4Reader&) = delete;
    MP4Reader& operator=(const MP4Reader&) = delete;

    // The next tag (caller owns it; body at position 0, limit = body size), or null at the end. A sample
    // that cannot be read whole ends the stream.
    Tag* readTag() override;
    // Moves to the last video key frame at or before ms (a file without video: the last sample at or
    // before ms) and returns its time; at or past the end the next readTag gives null.
    int seek(int milliseconds) override;
    // Deletes the box tree and releases everything parsing needed; tags and seeking go on.
    void freeAtoms();

    // The file was opened and its sample tables are ones it can hold.
    bool isOpen() const { return file_ != nullptr && !refused_; }
    // The whole file was read as a box tree, without damage, to its end.
    bool isFullyParsed() const { return fullyParsed_; }
    const std::string& getVideoCodecName() const { return videoCodecName_; }
    int getMovieTimescale() const { return static_cast<int>(movieTimescale_); }
    int getMovieDuration() const { return static_cast<int>(movieDuration_); }
    const std::vector<std::unique_ptr<MP4Atom>>& getAtoms() const { return atoms_; }
    bool hasAtom(uint32_t type) const;

    // ---- relocation and trimming (need the box tree) ----
    // True when there is no box or the last top-level box is not "mdat".
    bool needSortAtom() const;
    // Moves the media data behind every other top-level box in memory, shifting the chunk offsets.
    void moveMdatToEnd();
    // moveMdatToEnd, then writes the whole file to `path`; false when any box could not be written
    // (the new file is then incomplete; the caller deletes it).
    [[nodiscard]] bool writeSorted(const std::string& path);
    // Cuts the sample tables so the file starts at the last video key frame at or before ms (audio from
    // that frame's time on; a file without video at the last sample at or before ms), shortens the movie
    // duration and moves the media data behind the other boxes, its front cut off. Call once, before
    // writeHeaders. False, with nothing changed, when the start is at or past the last sample or the
    // tables do not allow a cut.
    [[nodiscard]] bool trimToTime(int milliseconds);
    // Writes every top-level box up to and including the media-data header, flushing after each, and
    // returns the source-file offset of the media data that follows it, with its length in
    // `payloadLength` when given (the caller sends that many bytes from there: whatever follows the
    // media data in the source, such as the movie box before a trim, is not part of the new file); -1
    // without media data.
    int64_t writeHeaders(MP4OutputStream& out, uint64_t* payloadLength = nullptr);

private:
    MP4Reader(const std::string& path, std::shared_ptr<const MP4PlayTables> tables,
              std::shared_ptr<ClientFiles> client);
    // The play tables of a reader just opened (before its first readTag); null when it has none.
    std::shared_ptr<MP4PlayTables> makePlayTables();
    // Reads through the tables (kept for as long as the reader lives: they are what other players find).
    void usePlayTables(std::shared_ptr<const MP4PlayTables> tables);
    // Opens the file, counted with the client from then on; false (logged) when it cannot be opened.
    [[nodiscard]] bool openFile(std::shared_ptr<ClientFiles> client);
    void open(std::shared_ptr<ClientFiles> client);
    void parseTopLevel();
    void parseMoov(MP4CompositeAtom& moov);
    void parseTrack(MP4CompositeAtom& track);
    void takeAudioTrack(MP4BaseCompositeAtom& sampleTable, uint32_t timescale);
    void takeVideoTrack(MP4BaseCompositeAtom& sampleTable, uint32_t timescale);
    uint64_t declaredMediaBytesAt(uint64_t offset);
    [[nodiscard]] bool tracksFit();
    void buildFrameIndex();
    void walkTrack(const MP4TrackTables& tables, uint8_t tagType, std::vector<MP4FrameRecord>& records) const;
    void queueHeaderTags();
    void checkMdat();
    bool readSampleBody(const MP4FrameRecord& record, Tag*& tag);
    int movieDurationMs() const;

    bool findLeadCut(const MP4TrackTables& tables, int ms, MP4SamplePosition& cut) const;
    bool findFirstAtOrAfter(const MP4TrackTables& tables, int ms, MP4SamplePosition& first) const;
    static void cutTrack(const MP4TrackTables& tables, const MP4SamplePosition& first);
    void shortenMovie(int cutMs);
    std::unique_ptr<MP4Atom> takeMdat();
    void appendMdat(std::unique_ptr<MP4Atom> mdat);

    bool writeFrameIndex_;
    std::string path_;
    ClientFileCharge charge_;  // before file_: given back once the file has closed
    std::unique_ptr<File64> file_;
    std::unique_ptr<MP4DataStream> stream_;
    uint64_t fileSize_ = 0;
    bool fullyParsed_ = false;
    uint64_t mediaBytes_ = 0;  // payload bytes of the media data boxes, as declared
    bool refused_ = false;     // the sample tables declare more than the file holds

    uint32_t movieTimescale_ = 0;
    uint64_t movieDuration_ = 0;
    bool hasAudio_ = false;  // a track with the handler "soun" was seen
    std::string videoCodecName_ = "avc1";
    std::string audioCodecName_ = "mp4a";
    std::vector<uint8_t> videoConfiguration_;  // "avcC", or the MPEG-4 video configuration of "mp4v"
    std::vector<uint8_t> aacConfiguration_;
    MP4TrackTables video_;
    MP4TrackTables audio_;
    bool hasVideoTrack_ = false;
    std::shared_ptr<const MP4CompositionTimes> compositionTimes_;
    std::shared_ptr<const MP4PlayTables> playTables_;  // shared with the other players of the file

    MP4FrameIndex frameIndex_;
    uint32_t nextFrame_ = 0;
    MP4SampleWindows windows_;
    std::deque<std::unique_ptr<Tag>> pendingTags_;

    std::vector<std::unique_ptr<MP4Atom>> atoms_;
};
