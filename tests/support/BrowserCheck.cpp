/*
 * Prepares a folder under the build directory, shared by browser tests, from which a node script
 * drives Chromium. It checks that the tools exist, copies changed files from tests/browser into
 * the folder under a file lock, and runs npm ci when the package lock changed or an earlier
 * install did not finish. A missing requirement or a failed install leaves skipReason_ set and
 * folder_ empty. servePage copies a page and one library script into a web folder, and play runs
 * play_check.mjs on a page URL, returning its exit status and its combined output.
 */
#include "tests/support/BrowserCheck.h"

#include "tests/support/SourceTree.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace testsupport {

namespace {

namespace fs = std::filesystem;

// Five minutes, for an install or a browser run on a slow machine.
constexpr int kToolTimeoutMs = 300000;

// Holds an exclusive lock on a file while it lives: the browser tests run side by side under ctest and
// install into the same folder.
class FolderLock {
public:
    explicit FolderLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        // flock waits until any other holder lets go; the lock ends when the descriptor is closed
        // in the destructor. When open fails, no lock is taken.
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

}  // namespace

BrowserCheck::BrowserCheck() {
    if (!fs::exists("/usr/bin/node") || !fs::exists("/usr/bin/npm")) {
        skipReason_ = "SKIP: no node or npm in /usr/bin";
        return;
    }
    if (!fs::exists("/usr/bin/chromium")) {
        skipReason_ = "SKIP: no Chromium (Debian package chromium)";
        return;
    }
    const char* build = std::getenv("ZELK_BUILD_DIR");
    if (build == nullptr) {
        skipReason_ = "SKIP: run under ctest, or set ZELK_BUILD_DIR";
        return;
    }
    const fs::path source = fs::path(sourceTree()) / "tests" / "browser";
    const fs::path folder = fs::path(build) / "browser-checks";
    fs::create_directories(folder);
    FolderLock lock(folder / "install.lock");
    const std::string lockFile = readWholeFile((source / "package-lock.json").string());
    // Compared before the copy loop below overwrites the folder's lock file, so that a changed
    // lock file is still seen and leads to an install.
    const bool current = readWholeFile((folder / "package-lock.json").string()) == lockFile;
    // Only changed files are copied: another browser test may be running the checker from this folder.
    for (const auto& entry : fs::directory_iterator(source)) {
        const fs::path copy = folder / entry.path().filename();
        // Only regular files, compared byte for byte; subfolders are not copied.
        if (entry.is_regular_file() && readWholeFile(entry.path().string()) != readWholeFile(copy.string())) {
            fs::copy_file(entry.path(), copy, fs::copy_options::overwrite_existing);
        }
    }
    // npm writes node_modules/.package-lock.json last, so an install cut short is done again.
    if (!current || !fs::exists(folder / "node_modules" / ".package-lock.json")) {
        // --prefix puts node_modules in the shared folder; --ignore-scripts keeps package install
        // scripts from running.
        SpawnedProgram npm({"npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--prefix", folder.string()},
                           (folder / "npm.out").string(), (folder / "npm.err").string());
        // Anything but exit status 0 within the time counts as a failed install.
        if (npm.wait(kToolTimeoutMs) != 0) {
            // A later run must try again rather than trust a half-installed folder.
            fs::remove(folder / "package-lock.json");
            skipReason_ = "SKIP: npm ci failed: " + readWholeFile((folder / "npm.err").string());
            return;
        }
    }
    folder_ = folder.string();
}

void BrowserCheck::servePage(const std::string& webFolder, const std::string& page, const std::string& library) const {
    const fs::path web(webFolder);
    fs::create_directories(web);
    // The page comes from the shared folder; the library path is relative to node_modules and
    // lands under its file name alone, so pkg/dist/lib.js becomes lib.js in the web folder.
    fs::copy_file(fs::path(folder_) / page, web / page, fs::copy_options::overwrite_existing);
    const fs::path script = fs::path(folder_) / "node_modules" / library;
    fs::copy_file(script, web / script.filename(), fs::copy_options::overwrite_existing);
}

int BrowserCheck::play(const std::string& pageUrl, const std::string& screenshotName, const std::string& logPrefix,
                       std::string* said) const {
    SpawnedProgram check({"node", (fs::path(folder_) / "play_check.mjs").string(), pageUrl, screenshotPath(screenshotName)},
                         logPrefix + ".out", logPrefix + ".err");
    const int status = check.wait(kToolTimeoutMs);
    *said = readWholeFile(logPrefix + ".out") + readWholeFile(logPrefix + ".err");
    return status;
}

std::string BrowserCheck::screenshotPath(const std::string& name) const {
    // Screenshots are written into the shared folder, beside the checker.
    return (fs::path(folder_) / name).string();
}

}  // namespace testsupport
