/*
 * Works out how many processors the process can keep busy, and why. usableProcessors does it once:
 * cpuMaxPath turns the "0::" line of /proc/self/cgroup into a path under the cgroup2 mount found
 * in /proc/self/mountinfo, that cpu.max is read, and countUsableProcessors lowers the affinity
 * count to the quota when the quota is smaller. The two parsers take texts, not files; a file that
 * cannot be read gives empty text.
 */
#include "platform/UsableProcessors.h"

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform {

namespace {

const char kAffinityReason[] = "the processors the process may run on";

// A whole decimal number above 0 that fits; false for anything else ("max", signs, spaces, overflow).
bool parsePositive(const std::string& text, unsigned long long& value) {
    // Only digits pass, so the signs and spaces strtoull would accept are refused; overflow sets
    // ERANGE and fails.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return false;
    }
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && value > 0;
}

// "1.5", "0.33", "4": a quota in processors, as an operator would write it.
std::string processorsText(unsigned long long quota, unsigned long long period) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(quota) / static_cast<double>(period));
    std::string shown = text;
    // Trailing zeros, then a bare point, are dropped: 150000/100000 prints "1.50" and shows "1.5";
    // 400000/100000 prints "4.00" and shows "4".
    shown.erase(shown.find_last_not_of('0') + 1);
    if (shown.back() == '.') shown.pop_back();
    return shown;
}

// How many processors the affinity mask holds; a mask for more processors than a cpu_set_t holds is
// asked for with a larger set.
int affinityProcessors() {
    // sched_getaffinity fails with EINVAL while the set is smaller than the kernel's mask, so the
    // size doubles up to 65536; any other failure, or no memory, falls back to
    // hardware_concurrency.
    for (int processors = CPU_SETSIZE; processors <= (1 << 16); processors *= 2) {
        cpu_set_t* set = CPU_ALLOC(processors);
        if (set == nullptr) break;
        const size_t bytes = CPU_ALLOC_SIZE(processors);
        CPU_ZERO_S(bytes, set);
        const bool read = sched_getaffinity(0, bytes, set) == 0;
        const int error = errno;
        const int count = read ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (read) return count;
        if (error != EINVAL) break;
    }
    return static_cast<int>(std::thread::hardware_concurrency());
}

std::string textOf(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

UsableProcessors countUsableProcessors(int affinityProcessors, const std::string& cpuMax) {
    UsableProcessors usable{std::max(1, affinityProcessors), kAffinityReason};
    if (cpuMax.empty()) return usable;
    std::istringstream fields(cpuMax);
    std::string quotaText;
    std::string periodText;
    std::string more;
    fields >> quotaText >> periodText;
    // A third field, or a period that is not a positive number, makes the text not understood.
    const bool extra = static_cast<bool>(fields >> more);
    unsigned long long quota = 0;
    unsigned long long period = 0;
    const bool periodRead = parsePositive(periodText, period);
    // "max 100000" sets no quota: the affinity count and its reason stand.
    if (periodRead && !extra && quotaText == "max") return usable;
    if (!periodRead || extra || !parsePositive(quotaText, quota)) {
        std::string shown = cpuMax.substr(0, 64);
        shown.erase(shown.find_last_not_of(" \n") + 1);
        usable.reason += " (its cgroup's cpu.max \"" + shown + "\" is not understood: no CPU quota is taken from it)";
        return usable;
    }
    // Quota / period rounded up: "150000 100000" gives 2 and "50000 100000" gives 1, so the count
    // never reaches 0.
    const unsigned long long quotaProcessors = quota / period + (quota % period != 0 ? 1 : 0);
    const std::string quotaShown = processorsText(quota, period);
    if (quotaProcessors < static_cast<unsigned long long>(usable.count)) {
        usable.reason = "the CPU quota of its cgroup, " + quotaShown + " processors, rounded up (the process may run on " +
                        std::to_string(usable.count) + ")";
        usable.count = static_cast<int>(quotaProcessors);
    } else {
        usable.reason += " (the CPU quota of its cgroup, " + quotaShown + " processors, allows as many)";
    }
    return usable;
}

std::string cpuMaxPath(const std::string& cgroupText, const std::string& mountInfoText) {
    std::istringstream cgroupLines(cgroupText);
    std::string group;
    for (std::string line; std::getline(cgroupLines, line);) {
        if (line.rfind("0::", 0) == 0) {
            group = line.substr(3);
            break;
        }
    }
    if (group.empty() || group.front() != '/') return "";
    // Each line: id parent major:minor root mount-point options [optional fields] - type source options.
    std::istringstream mountLines(mountInfoText);
    for (std::string line; std::getline(mountLines, line);) {
        const size_t separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream after(line.substr(separator + 3));
        std::string type;
        after >> type;
        if (type != "cgroup2") continue;
        std::istringstream before(line.substr(0, separator));
        std::string id, parent, device, root, mountPoint;
        before >> id >> parent >> device >> root >> mountPoint;
        std::string relative;
        // A mount showing the hierarchy's root takes the group whole; one showing a subtree serves
        // only groups at or below it, with that prefix cut ("/a/b" under root "/a" gives "/b").
        // Testing root + "/" keeps "/ab" from matching "/a".
        if (root == "/") {
            relative = group;
        } else if (group == root || group.rfind(root + "/", 0) == 0) {
            relative = group.substr(root.size());
        } else {
            continue;
        }
        // Group "/" under a root mount would give a doubled slash before cpu.max.
        if (relative == "/") relative.clear();
        return mountPoint + relative + "/cpu.max";
    }
    return "";
}

const UsableProcessors& usableProcessors() {
    // The lambda runs once, at the first call; concurrent first calls wait for it.
    static const UsableProcessors usable = [] {
        const std::string path = cpuMaxPath(textOf("/proc/self/cgroup"), textOf("/proc/self/mountinfo"));
        return countUsableProcessors(affinityProcessors(), path.empty() ? "" : textOf(path));
    }();
    return usable;
}

}  // namespace platform
