/*
 * Runs one download into a file: mkostemp makes a temporary file beside the destination, writeAll
 * puts each body chunk into it, and on success the file is given mode 0644, synced, closed and
 * renamed onto the destination. Any failing step sets errorText_ and unlinks the temporary file.
 */
#include "zelkfetch/FileDownload.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/HttpClient.h"

namespace {

// Loops because write may take only part of the buffer. EINTR is retried, while a zero count or
// any other error ends with false.
bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t count = ::write(fd, data, length);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        data += count;
        length -= static_cast<size_t>(count);
    }
    return true;
}

}  // namespace

bool FileDownload::run(const std::string& url, const std::string& destination) {
    // Beside the destination, so that the rename stays on one file system and is a single step.
    std::string pattern = destination + ".XXXXXX";
    // mkostemp replaces the six X's in place, so it needs a writable, NUL-terminated buffer rather
    // than the string's own.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        errorText_ = "cannot create a file beside " + destination + ": " + std::strerror(errno);
        return false;
    }
    const std::string temporary(name.data());
    HttpClient client;
    client.setTimeoutMs(timeoutMs_);
    bool written = true;
    // written records whether the last chunk reached the file, which picks the error text below
    // when the download fails.
    const bool downloaded = client.download(url, [&](const char* data, size_t length) {
        written = writeAll(fd, data, length);
        return written;
    });
    bool done = downloaded;
    if (!downloaded) {
        errorText_ = written ? client.errorText() : "write error " + temporary + ": " + std::strerror(errno);
    } else if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
        errorText_ = "write error " + temporary + ": " + std::strerror(errno);
        done = false;
    }
    // A close error is only reported when nothing failed before, so the first failure's text is
    // the one kept.
    if (::close(fd) != 0 && done) {
        errorText_ = "write error " + temporary + ": " + std::strerror(errno);
        done = false;
    }
    if (done && ::rename(temporary.c_str(), destination.c_str()) != 0) {
        errorText_ = "cannot rename " + temporary + " to " + destination + ": " + std::strerror(errno);
        done = false;
    }
    // Every failure path ends here, so no temporary file is left beside the destination.
    if (!done) ::unlink(temporary.c_str());
    return done;
}
