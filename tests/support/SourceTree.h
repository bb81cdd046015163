#pragma once

#include <string>

namespace testsupport {

// The source tree the tests were built from, ending with '/' (fixtures, default conf/).
inline std::string sourceTree() { return std::string(ZELK_SOURCE_DIR) + "/"; }

}  // namespace testsupport
