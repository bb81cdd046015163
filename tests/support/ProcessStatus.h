#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

// A field of /proc/<pid>/status that is counted in kB ("VmRSS", "VmHWM"), in bytes; -1 when not found.
int64_t processStatusBytes(int pid, const std::string& field);
// How many descriptors the process has open (the entries of /proc/<pid>/fd); -1 when it cannot be seen.
int openDescriptors(int pid);
// How many of the process's descriptors are open on files whose path starts with `prefix`.
int openFilesUnder(int pid, const std::string& prefix);
// How many TCP connections from the loopback address `from` (such as "127.0.0.3") to 127.0.0.1:`port` are
// established at the port's end (/proc/net/tcp): those its server holds, not yet shut down.
int establishedFrom(const std::string& from, int port);
// Whether the process maps a read-only anonymous area of at least `bytes`: a file's copy in memory.
bool holdsACopyOf(int pid, size_t bytes);
// The read calls the process has made so far and the bytes they read (/proc/<pid>/io: syscr, rchar).
std::pair<uint64_t, uint64_t> readsOf(int pid);
// The CPU the process has used, in seconds (utime + stime of /proc/<pid>/stat); -1 when it cannot be seen.
double cpuSecondsOf(int pid);
// The CPU seconds a second the process uses over the next `period` (the caller sleeps meanwhile).
double cpuPerSecondOver(int pid, std::chrono::milliseconds period);

// The environment entry ("ASAN_OPTIONS=...") of a program whose resident memory a test bounds: the
// inherited options with the sanitizer's quarantine off, so that resident memory shows what the program
// holds rather than what it freed lately (256 MB by default, plus a share per thread, which on two busy
// cores alone passed the bounds). Every other test keeps it and catches use after free.
std::string asanOptionsForMemoryBounds();

// Samples a process's resident memory every 50 ms until stopped; the highest sample.
class PeakRss {
public:
    explicit PeakRss(int pid);
    ~PeakRss();
    PeakRss(const PeakRss&) = delete;
    PeakRss& operator=(const PeakRss&) = delete;
    int64_t stop();

private:
    void sample();
    const int m_pid;
    std::atomic<bool> m_done{false};
    std::atomic<int64_t> m_peak{0};
    std::thread m_thread;
};

}  // namespace testsupport
