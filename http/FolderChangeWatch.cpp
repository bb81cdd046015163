/*
 * Reports folder changes through one non-blocking inotify descriptor opened at construction and
 * closed at destruction. add and remove manage watches on it, and pending peeks at the queued byte
 * count without consuming anything. drain reads every queued event record and hands each to a
 * callback as a Change.
 */
#include "http/FolderChangeWatch.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                              IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

// inotify_init1 may fail and leave -1; every method checks for that and then does nothing.
FolderChangeWatch::FolderChangeWatch() : m_descriptor(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FolderChangeWatch::~FolderChangeWatch() {
    if (m_descriptor >= 0) ::close(m_descriptor);
}

int FolderChangeWatch::add(const std::string& path, bool followLink) {
    if (m_descriptor < 0) return -1;
    // IN_ONLYDIR makes a path that is not a folder fail with -1.
    const uint32_t mask = kChanges | IN_ONLYDIR | (followLink ? 0 : IN_DONT_FOLLOW);
    return inotify_add_watch(m_descriptor, path.c_str(), mask);
}

void FolderChangeWatch::remove(int watch) {
    if (m_descriptor >= 0) (void)inotify_rm_watch(m_descriptor, watch);
}

bool FolderChangeWatch::pending() const {
    int queuedBytes = 0;
    return m_descriptor >= 0 && ioctl(m_descriptor, FIONREAD, &queuedBytes) == 0 && queuedBytes > 0;
}

void FolderChangeWatch::drain(const std::function<void(const Change&)>& each) {
    if (m_descriptor < 0) return;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(m_descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;  // EAGAIN: nothing more
        // Each record is a fixed header followed by event.len name bytes, so the cursor advances
        // by both; memcpy reads the header without relying on the record's alignment.
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event {};
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            Change change;
            change.watch = (event.mask & IN_Q_OVERFLOW) != 0 ? -1 : event.wd;
            change.mask = event.mask;
            // The name is padded with NULs up to len, so strnlen trims the padding.
            change.name = event.len > 0 ? std::string(name, strnlen(name, event.len)) : std::string();
            each(change);
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
}
