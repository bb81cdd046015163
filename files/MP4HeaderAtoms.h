#pragma once

#include "files/MP4Atom.h"

// The header boxes of the movie, its tracks and media. All are copied verbatim on writing except
// "mvhd", whose duration trimming changes.

// "mvhd": the movie's timescale and duration.
class MP4MovieHeaderAtom : public MP4Atom {
public:
    using MP4Atom::MP4Atom;
    bool write(MP4OutputStream& out) override;

    uint32_t getTimescale() const { return timescale_; }
    uint64_t getDuration() const { return duration_; }
    void setDuration(uint64_t duration) { duration_ = duration; }

protected:
    void read(MP4DataStream& in) override;

private:
    bool complete_ = false;  // every field was there; else the box is copied as it stands
    uint32_t timescale_ = 0;
    uint64_t duration_ = 0;
};

// "tkhd": track id, duration and the picture size (integer parts).
class MP4TrackHeaderAtom : public MP4Atom {
public:
    using MP4Atom::MP4Atom;
    uint32_t getTrackId() const { return trackId_; }
    uint64_t getDuration() const { return duration_; }
    int getWidth() const { return width_; }
    int getHeight() const { return height_; }

protected:
    void read(MP4DataStream& in) override;

private:
    uint32_t trackId_ = 0;
    uint64_t duration_ = 0;
    int width_ = 0;
    int height_ = 0;
};

// "mdhd": the media's timescale and duration.
class MP4MediaHeaderAtom : public MP4Atom {
public:
    using MP4Atom::MP4Atom;
    uint32_t getTimescale() const { return timescale_; }
    uint64_t getDuration() const { return duration_; }

protected:
    void read(MP4DataStream& in) override;

private:
    uint32_t timescale_ = 0;
    uint64_t duration_ = 0;
};

// "hdlr": the handler type ("vide", "soun", ...).
class MP4HandlerAtom : public MP4Atom {
public:
    using MP4Atom::MP4Atom;
    uint32_t getHandlerType() const { return handlerType_; }

protected:
    void read(MP4DataStream& in) override;

private:
    uint32_t handlerType_ = 0;
};

// "vmhd": marks a video track.
class MP4VideoMediaHeaderAtom : public MP4Atom {
public:
    using MP4Atom::MP4Atom;

protected:
    void read(MP4DataStream& in) override;
};

// "smhd": marks an audio track.
class MP4SoundMediaHeaderAtom : public MP4Atom {
public:
    using MP4Atom::MP4Atom;
    int getBalance() const { return balance_; }

protected:
    void read(MP4DataStream& in) override;

private:
    int balance_ = 0;
};
