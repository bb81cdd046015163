/*
 * Test file helpers: a mkdtemp folder that is removed recursively when destroyed, binary
 * whole-file reads and writes, and bytes drawn from a seeded mt19937.
 */
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace testsupport {

TempFolder::TempFolder() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/zelk-test-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX inside the string itself, so afterwards pattern names
    // the folder it created.
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern + "/";
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeWholeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string randomBytes(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

}  // namespace testsupport
