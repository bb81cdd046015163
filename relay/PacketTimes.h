#pragma once

extern "C" {
#include <libavutil/rational.h>
}

#include <cstdint>
#include <map>

// The times of an input's packets in milliseconds, as the job thread reckons with them. FFmpeg gives a
// packet no time at all when its container gave none or an impossible one (an FLV picture whose
// composition offset is over 15 minutes, a damaged or cut file): such a packet takes the last times of
// its stream, so that it keeps its place among its neighbours, and one that comes before any time of its
// stream has no place and is dropped (counted). Times are held within ±kLimitMs, far beyond any media's
// and any wall clock's, so that the job's sums and differences of them never overflow.
//
// One job thread.
class PacketTimes {
public:
    static constexpr int64_t kLimitMs = int64_t(1) << 46;  // over 2,000 years

    struct Times {
        int64_t pts = 0;
        int64_t dts = 0;
        bool dtsKnown = false;  // the demuxer gave this packet its decoding time
    };

    // The times of a packet of `stream` whose own are `pts` and `dts` (AV_NOPTS_VALUE when missing) in
    // `timeBase`; false when it has none and its stream had none before: the packet is to be dropped.
    [[nodiscard]] bool take(int stream, int64_t pts, int64_t dts, AVRational timeBase, Times& out);
    // The packets dropped since the last reset.
    int64_t dropped() const { return dropped_; }
    // A new input: no stream has a time yet.
    void reset();

private:
    std::map<int, Times> last_;  // by stream index
    int64_t dropped_ = 0;
};
