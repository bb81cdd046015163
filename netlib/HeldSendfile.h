#pragma once

#include <string>

// A test hook that stands for a disk that does not answer: with ZELK_TEST_HELD_SENDFILE set to a part of
// a file's path, each send of a range of such a file waits ZELK_TEST_HELD_SENDFILE_MS (30 s unless set)
// before its sendfile, on the session's loop and with the session's send lock held, as a sendfile
// whose pages a hung disk has yet to read would; a line says so as the wait begins. The variables are
// read once, at the first send of a file; without them a send costs one comparison.
void holdSendfileForTest(const std::string& path);
