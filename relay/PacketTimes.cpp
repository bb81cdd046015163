/*
 * Converts packet times to clamped milliseconds and remembers each stream's last result. A packet
 * that has no time at all inherits that result, with its decoding time marked unknown.
 */
#include "relay/PacketTimes.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>

namespace {

int64_t boundedMs(int64_t time, AVRational timeBase) {
    constexpr AVRational kMilliseconds{1, 1000};
    // Passed through as they are, the extremes are clamped too rather than negated.
    const auto rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    return std::clamp(av_rescale_q_rnd(time, timeBase, kMilliseconds, rounding), -PacketTimes::kLimitMs,
                      PacketTimes::kLimitMs);
}

}  // namespace

bool PacketTimes::take(int stream, int64_t pts, int64_t dts, AVRational timeBase, Times& out) {
    if (pts == AV_NOPTS_VALUE && dts == AV_NOPTS_VALUE) {
        const auto last = last_.find(stream);
        if (last == last_.end()) {
            ++dropped_;
            return false;
        }
        out = last->second;
        out.dtsKnown = false;
        return true;
    }
    out.dtsKnown = dts != AV_NOPTS_VALUE;
    // A missing pts borrows dts, and a missing dts borrows the converted pts: for example, pts
    // 3600 at 1/90000 gives 40 ms for both.
    out.pts = boundedMs(pts != AV_NOPTS_VALUE ? pts : dts, timeBase);
    out.dts = out.dtsKnown ? boundedMs(dts, timeBase) : out.pts;
    last_[stream] = out;
    return true;
}

void PacketTimes::reset() {
    last_.clear();
    dropped_ = 0;
}
