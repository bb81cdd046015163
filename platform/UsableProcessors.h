#pragma once

#include <string>

namespace platform {

// How many processors the process can keep busy, and why: the default number of event loops. The
// machine's processor count overstates it wherever the process is confined: to some processors by its
// affinity (taskset, a container's cpuset), or to a share of processor time by a CPU quota of its
// cgroup (a container's --cpus, systemd's CPUQuota), where more loops than the quota only take turns.
struct UsableProcessors {
    int count = 1;
    // Why the count is what it is, for the start line: "the processors the process may run on" or the
    // quota that bounds it.
    std::string reason;
};

// The count from its two inputs: how many processors the process may run on (below 1 is taken as 1)
// and the text of its cgroup's "cpu.max" ("<quota> <period>" in microseconds, or "max <period>" for no
// quota; empty where no such file exists). A quota bounds the count at quota / period rounded up, and
// never below 1; a text that does not parse sets no bound (the reason says so).
UsableProcessors countUsableProcessors(int affinityProcessors, const std::string& cpuMax);

// The path of the process's "cpu.max" from the texts of /proc/self/cgroup and /proc/self/mountinfo: its
// cgroup v2 group (the line "0::<path>") under the mount of the cgroup2 file system, relative to the
// part of the hierarchy that mount shows. Empty when the process has no cgroup v2 group or no mount
// shows it.
std::string cpuMaxPath(const std::string& cgroupText, const std::string& mountInfoText);

// This process's count, from sched_getaffinity and its cgroup's cpu.max; read at the first call and
// kept. Safe from any thread.
const UsableProcessors& usableProcessors();

}  // namespace platform
