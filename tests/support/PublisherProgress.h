#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// The media time a publishing ffmpeg has sent, in seconds, from the key=value blocks it writes with
// `-progress <file>` (0 before the first block). Tests that check a player keeps pace compare it with
// this rather than with the wall clock: a loaded machine slows the publisher as much as the player.
double publishedSeconds(const std::string& progressFile);

// Of `publishedSeconds` sent during a player's window of `windowMs`, the part after the player's first
// frame, which came `firstArrivalMs` into the window: the player's connection, its play and its wait
// for a key frame take the rest, longer on a loaded machine, which slows the publisher alike.
double publishedWhilePlaying(double publishedSeconds, int64_t firstArrivalMs, int64_t windowMs);

}  // namespace testsupport
