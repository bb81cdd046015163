// The program folder of the fuzz targets that reach handlers reading the server's files: a temporary
// folder with the files a target gives, made once per process, set as the root folder and removed when
// the process ends, whether or not its holder is destroyed (a target whose loops use the folder to the
// end never destroys it). It is made in memory (/dev/shm) where the system has such a folder, so that
// inputs that write settings files (each written to a temporary, flushed and renamed) wait for no disk.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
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
        std::error_code error;
        const std::string parent =
            std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : std::filesystem::temp_directory_path().string();
        std::string pattern = parent + "/zelk-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern + "/";
        removeAtExit(m_path);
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

    // Removes everything the folder holds and writes the files: each input starts from the same folder,
    // whatever the inputs before it made.
    void reset(const Files& files) const {
        std::error_code ignored;
        std::vector<std::filesystem::path> held;
        for (const auto& entry : std::filesystem::directory_iterator(m_path, ignored)) held.push_back(entry.path());
        for (const std::filesystem::path& entry : held) std::filesystem::remove_all(entry, ignored);
        for (const auto& [name, content] : files) write(name, content);
    }

    void write(const std::string& name, const std::string& content) const {
        const std::filesystem::path file = m_path + name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    }

private:
    // The folders made in this process, removed by exit (libFuzzer's end, the end of a corpus replay).
    static void removeAtExit(const std::string& path) {
        static std::mutex mutex;
        static std::vector<std::string>* const made = [] {
            std::atexit([] {
                std::error_code ignored;
                for (const std::string& folder : *made) std::filesystem::remove_all(folder, ignored);
            });
            return new std::vector<std::string>;
        }();
        std::lock_guard<std::mutex> lock(mutex);
        made->push_back(path);
    }

    std::string m_path;
};

}  // namespace fuzzsupport
