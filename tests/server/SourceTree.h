#pragma once

#include <cstdlib>
#include <string>

// The source tree, ending with '/': ZELK_SOURCE_DIR when the environment names it, else the tree the
// tests were built from.
inline std::string sourceTree() {
    const char* folder = std::getenv("ZELK_SOURCE_DIR");
    return std::string(folder != nullptr ? folder : ZELK_SOURCE_TREE) + "/";
}
