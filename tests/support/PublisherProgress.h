#pragma once

#include <string>

namespace testsupport {

// The media time a publishing ffmpeg has sent, in seconds, from the key=value blocks it writes with
// `-progress <file>` (0 before the first block). Tests that check a player keeps pace compare it with
// this rather than with the wall clock: a loaded machine slows the publisher as much as the player.
double publishedSeconds(const std::string& progressFile);

}  // namespace testsupport
