#pragma once

#include "files/MP4Atom.h"
#include "files/MP4EsdsDescriptor.h"

#include <memory>
#include <vector>

// The sample description box and the sample entries the reader understands, with the configuration
// boxes inside them. All are copied verbatim on writing, so their size is the stored one.

// "stsd": the sample entries, as children.
class MP4SampleDescriptionAtom : public MP4BaseCompositeAtom {
public:
    using MP4BaseCompositeAtom::MP4BaseCompositeAtom;

protected:
    void read(MP4DataStream& in) override;
};

// "avc1" and "mp4v" (visual sample entries): the picture size, then exactly one child box.
class MP4VideoSampleEntryAtom : public MP4BaseCompositeAtom {
public:
    using MP4BaseCompositeAtom::MP4BaseCompositeAtom;
    int getWidth() const { return width_; }
    int getHeight() const { return height_; }

protected:
    void read(MP4DataStream& in) override;

private:
    int width_ = 0;
    int height_ = 0;
};

// "mp4a": the sample rate, then exactly one child box (normally "esds").
class MP4AudioSampleEntryAtom : public MP4BaseCompositeAtom {
public:
    using MP4BaseCompositeAtom::MP4BaseCompositeAtom;
    int getSampleRate() const { return sampleRate_; }

protected:
    void read(MP4DataStream& in) override;

private:
    int sampleRate_ = 0;
};

// "pasp": its spacing values, then the box that follows it, read as its child although it lies after
// the "pasp" box (within the same sample entry); the stream then returns to the end of "pasp". This is
// where the reader finds an "avcC" that follows a leading "pasp".
class MP4PixelAspectAtom : public MP4BaseCompositeAtom {
public:
    using MP4BaseCompositeAtom::MP4BaseCompositeAtom;

protected:
    void read(MP4DataStream& in) override;
};

// "avcC": the AVC decoder configuration record, kept whole.
class MP4AVCAtom : public MP4Atom {
public:
    using MP4Atom::MP4Atom;
    const std::vector<uint8_t>& getConfiguration() const { return configuration_; }
    // AVCProfileIndication and AVCLevelIndication, as signed bytes; 0 when the record is shorter.
    int getProfile() const { return configuration_.size() > 1 ? static_cast<int8_t>(configuration_[1]) : 0; }
    int getLevel() const { return configuration_.size() > 3 ? static_cast<int8_t>(configuration_[3]) : 0; }

protected:
    void read(MP4DataStream& in) override;

private:
    std::vector<uint8_t> configuration_;
};

// "esds": one descriptor tree.
class MP4ESDAtom : public MP4Atom {
public:
    using MP4Atom::MP4Atom;
    const MP4EsdsDescriptor* getDescriptor() const { return descriptor_.get(); }

protected:
    void read(MP4DataStream& in) override;

private:
    std::unique_ptr<MP4EsdsDescriptor> descriptor_;
};
