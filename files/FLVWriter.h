#pragma once

#include "files/KeyFrameMeta.h"

#include <cstdio>
#include <memory>
#include <string>

class File64;
class IoBuffer;
class Tag;

// Writes the FLV file of a recording: the file header, the tags, and an onMetaData tag at the start of
// a new file that `finish` rewrites in place with the final duration and codec ids.
//
// In key-frame mode 1 it also keeps the file's key-frame index (saved as the "c.meta" side file when the
// writer is destroyed) and copies the first AVC and AAC sequence-header bodies into the ".dec" and
// ".adc" side files that the recording manager uploads with the file.
//
// The recorder owns the file: it opens and positions it before, and closes it after, the writer's
// life. A writer serves one recording and takes no lock; its recorder calls it from one thread at a time.
class FLVWriter {
public:
    // The size of the writer's onMetaData body and of its whole tag (header, body, trailing size).
    static constexpr int kMetaDataBodySize = 126;
    static constexpr int kMetaDataTagSize = 11 + kMetaDataBodySize + 4;

    // `file` is not owned. An appended file gets no header and no onMetaData of this writer; its index
    // continues `existingIndex` (mode 1 only; ignored in the other modes).
    FLVWriter(File64* file, bool append, const std::string& path, int keyFrameMode,
              std::unique_ptr<KeyFrameMeta> existingIndex);
    // Deletes side files that never received their configuration and saves the index (mode 1).
    virtual ~FLVWriter();
    FLVWriter(const FLVWriter&) = delete;
    FLVWriter& operator=(const FLVWriter&) = delete;

    // "FLV", version 1, flags 5 (audio and video), header size 9, the first previous-tag size 0.
    virtual bool writeHeader();
    // False for a tag that is not written (body size 0 or above the 24-bit field, or a body holding fewer
    // bytes than the size declares), or that the file refused (writeError tells). A refused tag leaves
    // nothing behind: the file ends on its last whole tag, and the tag counts for nothing (duration,
    // codec ids, index). The first tag of a new file is preceded by the writer's own onMetaData, which
    // replaces a data tag given first.
    virtual bool writeTag(const Tag* tag, bool metaDataWrite);
    virtual bool writeTag(const Tag* tag) { return writeTag(tag, false); }
    // Rewrites the writer's onMetaData with the final values, or, in an appended file, patches the
    // number after the first "duration" of its first 512000 bytes. The file position is kept. The
    // duration is the last tag's time stamp, of the tags the file took.
    virtual void finish();

    // The onMetaData tag (type 18, timestamp 0) at the current file position; false as writeTag.
    bool writeMetaData(double durationSeconds, int videoCodecId, int audioCodecId);
    // The error (errno) with which the file refused the last tag; 0 when it took it, or when the tag
    // was not written for what it was.
    int writeError() const { return writeError_; }
    // The recorder sets this before `finish`.
    void setVideoDataRate(int rate) { videoDataRate_ = rate; }

private:
    std::unique_ptr<IoBuffer> metaDataBody(double durationSeconds, int videoCodecId, int audioCodecId) const;
    // The tag's header, body and trailing size at the file position; false, with writeError_ set, when
    // the file does not take them all.
    bool putTag(int type, int timestamp, const uint8_t* bytes, int size);
    void openSideFile(const std::string& sidePath, std::FILE*& handle);
    void closeUnusedSideFile(const std::string& sidePath, std::FILE*& handle);
    // `position`: where the tag's header was written.
    void updateIndex(const Tag* tag, const uint8_t* body, int bodyLength, int64_t position);
    void copySequenceHeader(const Tag* tag, const uint8_t* body, int bodyLength);
    void patchAppendedDuration();

    File64* file_;
    std::unique_ptr<IoBuffer> header_;
    int64_t metaDataOffset_ = 0;  // where this writer's onMetaData starts; 0 when it wrote none
    bool written_ = false;
    int videoCodecId_ = -1;
    int audioCodecId_ = -1;
    int lastTimestamp_ = 0;
    int writeError_ = 0;
    int keyFrameMode_;
    int videoDataRate_ = 0;
    bool append_;
    std::string path_;
    std::FILE* decoderConfig_ = nullptr;  // ".dec": open until the first AVC sequence header
    std::FILE* audioConfig_ = nullptr;    // ".adc": open until the first AAC sequence header
    std::unique_ptr<KeyFrameMeta> index_;  // mode 1 only
};
