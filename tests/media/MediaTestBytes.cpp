/*
 * Maps fixture file names to paths under the source tree and loads a fixture's whole content as
 * bytes, reading it in binary mode.
 */
#include "tests/media/MediaTestBytes.h"

#include "tests/support/SourceTree.h"

#include <fstream>
#include <iterator>

namespace mediatest {

std::string fixturePath(const std::string& file) {
    return testsupport::sourceTree() + "tests/media/fixtures/" + file;
}

Bytes readFixture(const std::string& file) {
    std::ifstream in(fixturePath(file), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace mediatest
