#pragma once

#include <string>

// Rewrites a finished FLV recording so that players can seek in it: a new file gets the FLV header, an
// onMetaData whose "keyframes" object lists the file position and time (whole seconds) of every key
// frame, and then the old file from its first video tag on. The new file ("<path>.new.flv") replaces
// the old one in one rename and the "c.meta" index is rebuilt for it. A file without video, or one
// that cannot be read or written, is left as it is (logged). Runs on the caller's thread; it reads and
// writes the whole file.
void rewriteFlvWithKeyFrames(const std::string& path);
