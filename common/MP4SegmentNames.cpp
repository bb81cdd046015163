/*
 * Derives segment file names from a target path by text alone, and finds which segment numbers
 * exist by listing the target's folder. segmentBase is the root of both: segmentPaths appends the
 * number and a suffix, and splitBase splits the base into folder and file-name prefix.
 * segmentNumberOf then matches listed names against that prefix. isUnmergedMp4Recording combines
 * these with an existence check on the target.
 */
#include "common/MP4SegmentNames.h"

#include "common/PathJoin.h"
#include "common/ServerUtil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

struct SplitPath {
    std::string folder;  // with its trailing '/', or "" for the working folder
    std::string prefix;  // the base's file name part
};

SplitPath splitBase(const std::string& target) {
    const std::string base = segmentBase(target);
    const size_t slash = base.rfind('/');
    if (slash == std::string::npos) return {"", base};
    return {base.substr(0, slash + 1), base.substr(slash + 1)};
}

// The segment number of a file name of the target's folder: prefix, decimal digits, "data"; -1 otherwise.
// The names are compared as text, not as a pattern, since recording names carry '[' and ']'.
int segmentNumberOf(const std::string& name, const std::string& prefix) {
    static const char kData[] = "data";
    const size_t dataLength = std::strlen(kData);
    // The <= test rejects names with no digits between prefix and "data", such as "a.data" for
    // prefix "a.".
    if (name.size() <= prefix.size() + dataLength || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - dataLength, dataLength, kData) != 0) {
        return -1;
    }
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - dataLength);
    // At most nine digits, so atoi cannot overflow an int. Example: "a.12data" with prefix "a."
    // gives digits "12", number 12.
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return -1;
    }
    return std::atoi(digits.c_str());
}

bool endsWithMp4(const std::string& path) {
    // Case-insensitive, so ".MP4" counts; the length test requires a name before the extension.
    return path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".mp4") == 0;
}

}  // namespace

std::string segmentBase(const std::string& target) {
    const size_t slash = target.rfind('/');
    const size_t dot = target.rfind('.');
    // A dot that lies in a folder name before the last slash is ignored: "/rec.d/a" stays whole,
    // while "/rec/a.mp4" gives "/rec/a.".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return target;
    return target.substr(0, dot + 1);
}

MP4SegmentPaths segmentPaths(const std::string& target, int number) {
    const std::string stem = segmentBase(target) + std::to_string(number);
    return {stem + "box", stem + "data", stem + "conf"};
}

std::vector<int> segmentNumbersOnDisk(const std::string& target) {
    const SplitPath split = splitBase(target);
    std::vector<FileEntry> entries;
    // The wildcard only narrows the listing to names ending in "data"; segmentNumberOf checks the
    // prefix and digits.
    ServerUtil::listFiles(&entries, split.folder + "*data", false);
    std::vector<int> numbers;
    for (const FileEntry& entry : entries) {
        if (entry.type != 1) continue;
        const int number = segmentNumberOf(entry.name, split.prefix);
        if (number >= 0) numbers.push_back(number);
    }
    std::sort(numbers.begin(), numbers.end());
    // Duplicates are possible: "a.7data" and "a.07data" both give 7.
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

bool isUnmergedMp4Recording(const std::string& target) {
    // Cheapest first: the folder is listed only for an MP4 name whose target is missing.
    return endsWithMp4(target) && !pathExists(target) && !segmentNumbersOnDisk(target).empty();
}
