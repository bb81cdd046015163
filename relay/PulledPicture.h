#pragma once

#include "common/MediaFrameRecord.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class IoBuffer;

// The picture that the RTSP pull gathers from its NAL units: the units of one decoding time, in Annex-B
// form as RtspFrameDelivery hands them over (each behind a 4-byte start code, which the record's 4-byte
// length replaces), until a unit of another time says that the picture is whole.
//
// The units come from the camera, which may send units of one time without end: a picture may come to no
// more than one media-frame record carries (the server refuses a larger record anyway). One that would
// grow past that is dropped whole, the rest of its units of the same time with it; its memory is let go
// at once and one WARN names the source and the size. The pull so holds at most one record's worth.
//
// One thread uses an object (the pull's task thread).
class PulledPicture {
public:
    // The Annex-B bytes of one picture at most: what the NAL units of one record body may take.
    static constexpr size_t kMaxBytes = kMaxMediaFrameBodyBytes - kAvcBodyHeaderBytes;

    // `source` (not owned; read only when a picture is dropped) is the pull's URL; the log shows it
    // without user-info and query.
    explicit PulledPicture(const std::string& source) : source_(source) {}

    // Whether a unit of decoding time `timeMs` completes the picture gathered so far: there is one, not
    // dropped, of another time.
    bool completedBy(int64_t timeMs) const { return !bytes_.empty() && timeMs != timeMs_; }
    // The picture gathered: its Annex-B bytes, its decoding time, and its presentation time less that.
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    int64_t timeMs() const { return timeMs_; }
    int32_t compositionMs() const { return compositionMs_; }

    // Adds a NAL unit of the pull, whose capture time is its decoding time. A unit of another time than
    // the picture's begins the next picture: the one before is let go, whole or dropped.
    void add(const IoBuffer& unit);
    // The memory the picture holds.
    size_t heldBytes() const { return bytes_.capacity(); }

private:
    void drop(size_t size);

    const std::string& source_;
    std::vector<uint8_t> bytes_;
    bool started_ = false;   // a unit has come: timeMs_ is the time of a picture
    bool dropping_ = false;  // the picture of timeMs_ passed kMaxBytes: its units are passed over
    int64_t timeMs_ = 0;
    int32_t compositionMs_ = 0;
};
