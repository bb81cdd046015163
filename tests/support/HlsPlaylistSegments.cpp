/*
 * Scans the playlist for each "/hls/" and keeps the text from there to the end of its line; on the
 * last line, npos minus `at` makes substr take the rest of the text.
 */
#include "tests/support/HlsPlaylistSegments.h"

namespace testsupport {

std::vector<std::string> listedHlsSegments(const std::string& playlist) {
    std::vector<std::string> targets;
    for (size_t at = playlist.find("/hls/"); at != std::string::npos; at = playlist.find("/hls/", at + 1)) {
        targets.push_back(playlist.substr(at, playlist.find('\n', at) - at));
    }
    return targets;
}

}  // namespace testsupport
