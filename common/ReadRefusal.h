#pragma once

#include <string>

// The line for a media file that a player asked for and that cannot be opened for reading. A file whose
// writer holds it (a recording still being written: the shared lock is refused with EWOULDBLOCK) is no
// fault of the server's: that is said at INFO, with when it can be played. Any other refusal is an
// ERROR: `failure` and the path, then the system's error text when there is one (`error`, an errno).
void logReadRefusal(const char* failure, const std::string& path, int error);
// Whether the file is a recording not finished yet, which can be played once it is: a file a writer
// holds (an FLV being recorded: its shared lock is refused), or an MP4 that is still in its recording's
// segments (isUnmergedMp4Recording). It looks at the file system: on a disk thread.
bool isUnfinishedRecording(const std::string& path);
// A file a player may name: one that is there, or an MP4 still in its recording's segments
// (isUnmergedMp4Recording), whose play is refused as that of a recording being written is. It looks at
// the file system: on a disk thread.
bool existsOrIsBeingRecorded(const std::string& path);
// Whether the file is a recording not finished yet (isUnfinishedRecording); if so, says so as
// logReadRefusal does, and the player is to be refused. On a disk thread.
bool refuseUnfinishedRecording(const std::string& path);
