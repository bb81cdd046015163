/*
 * Reads a Linux process's state from /proc: memory fields, descriptors, loopback connections,
 * anonymous read-only mappings, read counters and CPU time. Each reader parses one /proc file per
 * call. PeakRss samples resident memory on a thread of its own until it is stopped.
 */
#include "tests/support/ProcessStatus.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/TempFolder.h"

namespace testsupport {

int64_t processStatusBytes(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Matching "field:" with its colon keeps one name from matching a longer one. stoll skips
        // the spaces and stops at " kB", and the value is turned from kB into bytes.
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
    }
    return -1;
}

int openDescriptors(int pid) {
    DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (folder == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(folder)) {
        // Skips "." and "..". For this process's own pid, the count includes the descriptor
        // opendir holds.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(folder);
    return count;
}

int openFilesUnder(int pid, const std::string& prefix) {
    const std::string folderPath = "/proc/" + std::to_string(pid) + "/fd";
    DIR* folder = opendir(folderPath.c_str());
    if (folder == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(folder)) {
        char target[PATH_MAX];
        const ssize_t length = ::readlink((folderPath + "/" + entry->d_name).c_str(), target, sizeof(target));
        // rfind(prefix, 0) == 0 tests that the link target starts with the prefix.
        if (length > 0 && std::string(target, static_cast<size_t>(length)).rfind(prefix, 0) == 0) ++count;
    }
    closedir(folder);
    return count;
}

int establishedFrom(const std::string& from, int port) {
    in_addr address{};
    if (::inet_pton(AF_INET, from.c_str(), &address) != 1) return -1;
    // The table's addresses are the 32-bit value in hexadecimal as the machine holds it, its ports in
    // network order's value; state 01 is ESTABLISHED.
    char local[32];
    char remote[16];
    // A port of 8080 prints as 1F90. The local side is fixed to 127.0.0.1.
    std::snprintf(local, sizeof(local), "0100007F:%04X", static_cast<unsigned>(port));
    // The peer's port may be anything, so only its address and the colon are matched, as a prefix.
    std::snprintf(remote, sizeof(remote), "%08X:", static_cast<unsigned>(address.s_addr));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localField, remoteField, state;
        fields >> slot >> localField >> remoteField >> state;
        if (localField == local && remoteField.rfind(remote, 0) == 0 && state == "01") ++count;
    }
    return count;
}

bool holdsACopyOf(int pid, size_t bytes) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        const size_t dash = range.find('-');
        const unsigned long long start = std::strtoull(range.c_str(), nullptr, 16);
        const unsigned long long end = std::strtoull(range.c_str() + dash + 1, nullptr, 16);
        // A private read-only mapping with no inode and no path counts when it spans at least
        // `bytes`.
        if (perms == "r--p" && inode == "0" && path.empty() && end - start >= bytes) return true;
    }
    return false;
}

std::pair<uint64_t, uint64_t> readsOf(int pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::pair<uint64_t, uint64_t> reads{0, 0};
    // The file is "name: value" pairs: syscr is the count of read calls and rchar the bytes read.
    // An unreadable file leaves {0, 0}.
    for (std::string name; io >> name;) {
        uint64_t value = 0;
        io >> value;
        if (name == "syscr:") reads.first = value;
        if (name == "rchar:") reads.second = value;
    }
    return reads;
}

double cpuSecondsOf(int pid) {
    const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold spaces or ')', so fields are taken only
    // after the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // +2 skips ") ". The first field left is the state, field 3, so fields 14 and 15 are user and
    // system time in clock ticks.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long user = 0, system = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) user = std::stoll(field);
        if (index == 15) {
            system = std::stoll(field);
            break;
        }
    }
    // Ticks over ticks per second: 250 ticks at 100 Hz give 2.5 s.
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpuPerSecondOver(int pid, std::chrono::milliseconds period) {
    const double before = cpuSecondsOf(pid);
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(period);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Divides by the wall time actually measured, because a sleep can overrun: 0.5 CPU seconds
    // over 1.0 s give 0.5.
    return (cpuSecondsOf(pid) - before) / wall;
}

std::string asanOptionsForMemoryBounds() {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") +
           ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

PeakRss::PeakRss(int pid) : m_pid(pid), m_thread([this] { sample(); }) {}

PeakRss::~PeakRss() { stop(); }

int64_t PeakRss::stop() {
    // The destructor calls stop again; joinable keeps that second call from joining twice.
    m_done.store(true);
    if (m_thread.joinable()) m_thread.join();
    return m_peak.load();
}

void PeakRss::sample() {
    while (!m_done.load()) {
        // Keeps the largest VmRSS seen, sampled every 50 ms.
        m_peak.store(std::max(m_peak.load(), processStatusBytes(m_pid, "VmRSS")));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace testsupport
