/*
 * Writes a list of buffers to a descriptor in full: the non-empty parts are copied, then sent with
 * writev, and each call moves on from the byte where the last one stopped until every byte is out
 * or a write fails.
 */
#include "common/WriteParts.h"

#include <limits.h>

#include <algorithm>
#include <cerrno>

bool writeParts(int descriptor, const std::vector<iovec>& parts) {
    std::vector<iovec> rest;
    for (const iovec& part : parts) {
        if (part.iov_len > 0) rest.push_back(part);
    }
    size_t first = 0;
    while (first < rest.size()) {
        // One writev call takes at most IOV_MAX parts, so a longer list goes out over several
        // calls.
        const int count = static_cast<int>(std::min<size_t>(rest.size() - first, IOV_MAX));
        const ssize_t written = ::writev(descriptor, &rest[first], count);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return false;
        if (written == 0) {
            errno = EIO;
            return false;
        }
        // Parts written whole are done; one written in part goes on where the kernel stopped.
        auto left = static_cast<size_t>(written);
        while (first < rest.size() && left >= rest[first].iov_len) left -= rest[first++].iov_len;
        if (left > 0) {
            // Example: with parts of 3 and 5 bytes and 4 written, the first part is done and the
            // second now starts 1 byte in, 4 bytes long.
            rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + left;
            rest[first].iov_len -= left;
        }
    }
    return true;
}
