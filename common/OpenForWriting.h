#pragma once

#include <sys/types.h>

#include <string>

// How every recording, segment and time-shift file is opened for writing: as open(2) with `flags`
// (O_WRONLY or O_RDWR, O_CREAT, O_TRUNC, O_EXCL, ...; O_CLOEXEC is added) and `mode`, but only a regular
// file. Something else in the file's place is refused with an ERROR naming it: a FIFO would hold the
// writing thread until a reader comes (for ever, when nobody reads it), and a device or a socket is no
// file to record into. The file is opened without waiting (O_NONBLOCK), looked at, and only then made
// blocking again, so that even a FIFO with no reader never holds the caller.
//
// The descriptor; -1 with errno set when it cannot be opened; kNotRegularFile when it was refused (and
// logged). Safe from any thread.
constexpr int kNotRegularFile = -2;
int openRegularFileForWriting(const std::string& path, int flags, mode_t mode);
