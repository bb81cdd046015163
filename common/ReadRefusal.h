#pragma once

#include <string>

// The line for a media file that a player asked for and that cannot be opened for reading. A file whose
// writer holds it (a recording still being written: the shared lock is refused with EWOULDBLOCK) is no
// fault of the server's: that is said at INFO, with when it can be played. Any other refusal is an
// ERROR: `failure` and the path, then the system's error text when there is one (`error`, an errno).
void logReadRefusal(const char* failure, const std::string& path, int error);
// Whether a writer holds the file (a recording still being written): its shared lock is refused. It
// opens the file: on a disk thread.
bool isBeingWritten(const std::string& path);
