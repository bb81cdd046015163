// The program folder of the fuzz targets that reach handlers reading the server's files: a temporary
// folder with the files a target gives, made once per process, set as the root folder and removed when
// the process ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "server/core/RootFolder.h"

namespace fuzzsupport {

class ProgramFolder {
public:
    // Paths under the folder (their folders are made) and contents.
    using Files = std::vector<std::pair<std::string, std::string>>;

    explicit ProgramFolder(const Files& files) {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/zelk-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern + "/";
        for (const auto& [name, content] : files) write(name, content);
        setRootFolder(m_path);
    }
    ~ProgramFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;

    // The folder, ending with '/'.
    const std::string& path() const { return m_path; }

    void write(const std::string& name, const std::string& content) const {
        const std::filesystem::path file = m_path + name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    }

private:
    std::string m_path;
};

}  // namespace fuzzsupport
