/*
 * Builds the playlist text of a window of segments and reads the highest segment number back out
 * of a playlist. Segment file names "out-<n>.ts" are made and parsed here, so the names the
 * playlist lists are the ones hlsLastSequence and the folder cleanup recognise.
 */
#include "outputs/hls/HlsPlaylist.h"

#include <algorithm>
#include <sstream>

namespace {

const std::string kSegmentPrefix = "out-";
const std::string kSegmentSuffix = ".ts";

}  // namespace

std::string hlsSegmentName(uint32_t sequence) { return kSegmentPrefix + std::to_string(sequence) + kSegmentSuffix; }

uint32_t hlsSegmentSequence(const std::string& name) {
    // "out-.ts" is exactly prefix plus suffix long, so a name needs at least one character between
    // them to go on.
    if (name.size() <= kSegmentPrefix.size() + kSegmentSuffix.size() || name.compare(0, kSegmentPrefix.size(), kSegmentPrefix) != 0 ||
        name.compare(name.size() - kSegmentSuffix.size(), kSegmentSuffix.size(), kSegmentSuffix) != 0) {
        return 0;
    }
    const std::string digits = name.substr(kSegmentPrefix.size(), name.size() - kSegmentPrefix.size() - kSegmentSuffix.size());
    // Nine digits at most keep the value below 10^9, inside uint32_t. Leading zeros still parse
    // ("out-007.ts" gives 7), and "out-0.ts" gives 0, the same as a non-segment name.
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<uint32_t>(std::stoul(digits));
}

std::string hlsDurationText(int64_t durationMs) {
    // Rounds to the nearest hundredth, with negative durations taken as 0. For 1234 ms, centis is
    // 123, giving "1.23". For 1005 ms, centis is 101 and the fraction 1 is padded, giving "1.01".
    const int64_t centis = (std::max<int64_t>(durationMs, 0) + 5) / 10;
    const int64_t fraction = centis % 100;
    return std::to_string(centis / 100) + (fraction < 10 ? ".0" : ".") + std::to_string(fraction);
}

std::string hlsPlaylistText(const std::vector<HlsSegmentEntry>& window, int targetSeconds, const std::string& urlPrefix) {
    int64_t target = targetSeconds;
    // A player refuses a segment longer than the target once rounded.
    for (const HlsSegmentEntry& entry : window) target = std::max<int64_t>(target, (entry.durationMs + 500) / 1000);
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(target) +
                       "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(window.empty() ? 1 : window.front().sequence) + "\n";
    for (const HlsSegmentEntry& entry : window) {
        text += "#EXTINF:" + hlsDurationText(entry.durationMs) + ",\n" + urlPrefix + hlsSegmentName(entry.sequence) + "\n";
    }
    return text;
}

uint32_t hlsLastSequence(const std::string& playlist) {
    std::istringstream lines(playlist);
    std::string line;
    uint32_t last = 0;
    while (std::getline(lines, line)) {
        const size_t slash = line.rfind('/');
        // Only the last path part is parsed, so full segment URLs and bare names both count; tag
        // lines parse as 0 and never raise the maximum.
        last = std::max(last, hlsSegmentSequence(slash == std::string::npos ? line : line.substr(slash + 1)));
    }
    return last;
}
