#pragma once

#include <string>

// A test hook that stands for a mount that does not answer reads: with ZELK_TEST_HELD_RANGE_READ set to
// a part of a file's path, such a file counts as one of a file system whose reads may ask its server
// (its loop never reads it), and each read of a range of it on a disk thread waits
// ZELK_TEST_HELD_RANGE_READ_MS (30 s unless set) before it reads, holding that thread as a read the
// server does not answer would; a line says so as the wait begins. The variables are read once, at the
// first question; without them a question costs one comparison.
bool rangeReadHeldForTest(const std::string& path);
void holdRangeReadForTest(const std::string& path);
