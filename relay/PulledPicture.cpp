/*
 * Gathers the NAL units of one decoding time into a bounded buffer. add() starts afresh at each
 * new time, and drop() logs once and gives the memory back when the picture would pass kMaxBytes.
 */
#include "relay/PulledPicture.h"

#include "common/Log.h"
#include "common/UrlForLog.h"
#include "netlib/IoBuffer.h"

#include <algorithm>

void PulledPicture::add(const IoBuffer& unit) {
    const int64_t time = unit.captureTime();
    if (!started_ || time != timeMs_) {
        started_ = true;
        dropping_ = false;
        bytes_.clear();
        timeMs_ = time;
        // Taken from the picture's first unit only; later units of the same time leave it
        // unchanged.
        compositionMs_ = static_cast<int32_t>(unit.pts() - unit.dts());
    }
    if (dropping_) return;
    const auto length = static_cast<size_t>(unit.limit());
    const size_t size = bytes_.size() + length;
    // Once dropped, later units of the same time return early at dropping_.
    if (size > kMaxBytes) {
        drop(size);
        return;
    }
    // Grown as a vector grows, but never past the bound: a picture just under it holds no more.
    if (size > bytes_.capacity()) bytes_.reserve(std::min(std::max(size, 2 * bytes_.capacity()), kMaxBytes));
    bytes_.insert(bytes_.end(), unit.array(), unit.array() + length);
}

void PulledPicture::drop(size_t size) {
    logWarn("rtsp %s: the picture at %lld ms is dropped: its record would take %zu bytes, more than the %u one "
            "may carry",
            urlForLog(source_).c_str(), static_cast<long long>(timeMs_), size + kAvcBodyHeaderBytes,
            kMaxMediaFrameBodyBytes);
    dropping_ = true;
    std::vector<uint8_t>().swap(bytes_);
}
