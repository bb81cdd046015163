#pragma once

#include <string>
#include <vector>

// The names of an MP4 recording's segment files (their content: recording/MP4SegmentFiles.h). While a
// stream records, the recorder writes numbered segments of three side files next to the target file,
// which a later merge turns into the target. The base of a target is its path up to and including the
// last '.' of its file name (the whole path when the name has none); segment n of "/rec/a.mp4" is
// "/rec/a.<n>box", "/rec/a.<n>data" and "/rec/a.<n>conf". The players' look-ups tell from these names
// alone that an MP4 is a recording not merged yet.
//
// The functions that look at the file system say so; any thread may call the others.

struct MP4SegmentPaths {
    std::string box;
    std::string data;
    std::string conf;
};

std::string segmentBase(const std::string& target);
MP4SegmentPaths segmentPaths(const std::string& target, int number);
// The numbers of the target's segments whose data file is in the target's folder, in ascending order.
// Lists the folder.
std::vector<int> segmentNumbersOnDisk(const std::string& target);
// Whether the target is an MP4 whose recording has not made it yet: the target is not there and a
// segment of it is (a recording being written, kept for its append time, or waiting for its merge).
// Looks at the file system.
bool isUnmergedMp4Recording(const std::string& target);
