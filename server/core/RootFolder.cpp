/*
 * Keeps the program folder in one function-local string and makes sure it ends with '/'.
 */
#include "server/core/RootFolder.h"

namespace {

std::string& storedRootFolder() {
    // Allocated and never freed, so the string stays valid during static destruction.
    static std::string* folder = new std::string;
    return *folder;
}

}  // namespace

const std::string& rootFolder() { return storedRootFolder(); }

void setRootFolder(const std::string& folder) {
    std::string& stored = storedRootFolder();
    stored = folder;
    if (stored.empty() || stored.back() != '/') {
        stored += '/';
    }
}
