#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The segments an HLS playlist served under /hls/ lists, as request targets ("/hls/…"), in order.
std::vector<std::string> listedHlsSegments(const std::string& playlist);

}  // namespace testsupport
