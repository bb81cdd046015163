#pragma once

#include "common/File64.h"
#include "media/AACAudio.h"
#include "media/H264Frame.h"
#include "netlib/IoBufferQueue.h"
#include "recording/MP4SegmentFiles.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One media message of a stream as the MP4 recorder queues it for its segment writer.
struct MP4MediaItem {
    enum Kind : uint8_t { kVideo = 1, kAudio = 2 };
    Kind kind = kVideo;
    int64_t timestamp = 0;  // the message's time in ms (0 for the decoder configuration)
    // Video: the FLV video body (the decoder configuration or NAL units). Audio: a 7-byte ADTS header
    // made from the stream's AAC settings, then the raw AAC frame.
    std::vector<uint8_t> bytes;
};

// Writes one segment of an MP4 recording (see MP4SegmentFiles.h) from the recorder's media items: the
// first AVC sequence header that holds them, or else the first frame that does (AvcNalUnits), gives the
// "sps=" and "pps=" records, the first usable ADTS header the "aac="
// record; video is recorded from the first I picture on, and so is audio when the recorder queued a
// video configuration. Each sample's box line is written before its bytes, so a recorder killed between
// the two leaves a data file shorter than its box file, which the merge ends at the same sample. After a
// write that fails (a conf record's too) nothing more is written to the segment, so the data file never
// loses step with the box file; the recording may go on in the next segment of the target (openNext),
// which gets every decoder configuration taken from the stream, written or refused, and starts, like the
// first, at a picture that decodes alone. A writer whose segment is not open (its opening waits for
// room) or has ended so still takes the stream's sequence header for that next segment.
//
// Used by one thread at a time: the one that starts the recording opens it, the recorder's writer
// thread does the rest.
class MP4SegmentWriter {
public:
    // `videoConfigQueued` (the recorder's; outlives this object): whether the recorder has queued a
    // video configuration, so that audio waits for the first recorded key frame.
    MP4SegmentWriter(std::string target, const std::atomic<bool>& videoConfigQueued);
    ~MP4SegmentWriter();
    MP4SegmentWriter(const MP4SegmentWriter&) = delete;
    MP4SegmentWriter& operator=(const MP4SegmentWriter&) = delete;

    // Takes the next segment number of the target and creates its box and data files (side files of
    // that number left from elsewhere are emptied or removed): 0, or the error (errno) of the file that
    // could not be opened, which is left to the caller to log.
    [[nodiscard]] int open();
    // Writes the item into the segment: 0, or the error (errno) of a write the disk refused, after which
    // the segment takes nothing more. A segment that takes nothing takes a sequence header's parameter
    // sets all the same, and returns 0.
    [[nodiscard]] int write(const MP4MediaItem& item);
    // Closes the segment (if open) and opens the next one of the target with the decoder configurations
    // taken so far, marked as going on after the one before ("gap=") from `first`, the item it is to start
    // with: the distance from the last sample of that kind written before (none before: no mark). 0, or
    // the error (errno) of its files, which are then removed again.
    [[nodiscard]] int openNext(const MP4MediaItem& first);
    void close();
    // Closes the segment and removes its files (a segment opened for a recording that did not begin).
    void discard();

    int segmentNumber() const { return number_; }

private:
    bool writable() const { return open_ && !failed_; }
    [[nodiscard]] int writeVideo(const MP4MediaItem& item);
    // Take the parameter sets (and write their records when writable): 0, or the error of their write.
    [[nodiscard]] int takeSequenceHeader(const std::vector<uint8_t>& body);
    [[nodiscard]] int takeInBandParameterSets(const MP4MediaItem& item);
    void appendNalUnits(const uint8_t* unit, uint32_t length);
    [[nodiscard]] int writeAudio(const MP4MediaItem& item);
    // Keeps records taken from the stream for every next segment and sets `taken`; appends them to the
    // conf file when writable: 0, or the error (errno) of that write, which ends the segment.
    [[nodiscard]] int takeConf(const std::vector<uint8_t>& records, bool& taken);
    // 0, or the error (errno) of the open or the write that failed.
    [[nodiscard]] int appendConf(const std::vector<uint8_t>& records);
    // 0, or the error (errno) of the write that failed.
    [[nodiscard]] int writeSample(const std::string& boxLine, const uint8_t* bytes, size_t size);

    const std::string target_;
    const std::atomic<bool>& videoConfigQueued_;
    int number_ = 0;
    MP4SegmentPaths paths_;
    File64 box_;
    File64 data_;
    bool open_ = false;
    bool failed_ = false;

    H264Frame video_;
    AACAudio audio_;
    IoBufferQueue units_;           // the NAL units of one length-prefixed unit, from the parser
    std::vector<uint8_t> scratch_;  // a NAL unit behind a start code, for the parser
    std::vector<uint8_t> pending_;  // the sample being assembled
    std::vector<uint8_t> confTaken_;  // every conf record taken from the stream, for a next segment
    bool videoConfigTaken_ = false;
    bool audioConfigTaken_ = false;
    bool keyFrameSeen_ = false;
    bool keyFrameWithoutSetsLogged_ = false;
    // The time of the last video (decoding time) and audio sample written, in whichever segment.
    std::optional<int64_t> lastVideoTime_;
    std::optional<int64_t> lastAudioTime_;
};
