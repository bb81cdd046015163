#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with everything in it when the object dies.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The folder, ending with '/'.
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

std::string readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& content);
// `count` bytes of a pseudo-random sequence, the same for the same seed: file contents whose every
// byte a test can check.
std::string randomBytes(size_t count, unsigned seed);

}  // namespace testsupport
