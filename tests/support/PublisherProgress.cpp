/*
 * Reads the media time a publisher has sent from its progress file, and scales a duration by the
 * part of a player's window left after its first frame.
 */
#include "tests/support/PublisherProgress.h"

#include "tests/support/TempFolder.h"

#include <cstdlib>

namespace testsupport {

double publishedSeconds(const std::string& progressFile) {
    static const std::string kKey = "out_time_us=";
    const std::string text = readWholeFile(progressFile);
    // The last key in the file belongs to the newest block.
    const size_t at = text.rfind(kKey);
    if (at == std::string::npos) return 0;
    // "N/A" until the first packet is written
    return std::strtod(text.c_str() + at + kKey.size(), nullptr) / 1e6;
}

double publishedWhilePlaying(double publishedSeconds, int64_t firstArrivalMs, int64_t windowMs) {
    // E.g. 20 s published, first frame at 2000 ms of a 10000 ms window: 20 × (1 − 0.2) = 16 s.
    return publishedSeconds * (1.0 - static_cast<double>(firstArrivalMs) / static_cast<double>(windowMs));
}

}  // namespace testsupport
