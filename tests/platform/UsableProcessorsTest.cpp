#include "platform/UsableProcessors.h"

#include <gtest/gtest.h>

#include <sched.h>

namespace {

using platform::countUsableProcessors;
using platform::cpuMaxPath;

// The count from the processors the process may run on and its cgroup's cpu.max, and what the reason
// leads with.
TEST(UsableProcessors, CountIsTheAffinityBoundedByTheQuotaRoundedUp) {
    struct Case {
        int affinity;
        const char* cpuMax;
        int count;
        const char* reasonStart;
    };
    const char* const byAffinity = "the processors the process may run on";
    const char* const byQuota = "the CPU quota of its cgroup, ";
    const Case cases[] = {
        {8, "", 8, byAffinity},                        // no cgroup v2 group, or no cpu.max in it
        {8, "max 100000\n", 8, byAffinity},            // a group without a quota
        {4, "200000 100000\n", 2, byQuota},            // quota below the affinity
        {2, "600000 100000\n", 2, byAffinity},         // quota above it: the affinity bounds
        {4, "400000 100000\n", 4, byAffinity},         // exactly as many
        {8, "150000 100000\n", 2, byQuota},            // 1.5 processors round up
        {8, "50000 100000\n", 1, byQuota},             // half a processor: one loop, never none
        {8, "1 100000\n", 1, byQuota},                 // the least quota
        {8, "100001 100000\n", 2, byQuota},            // just over one
        {8, "300000 200000\n", 2, byQuota},            // another period
        {0, "", 1, byAffinity},                        // an affinity that could not be read
        {-3, "200000 100000", 1, byAffinity},          // likewise, under a larger quota
        {8, "abc 100000\n", 8, byAffinity},            // malformed texts set no bound
        {8, "150000\n", 8, byAffinity},
        {8, "max\n", 8, byAffinity},
        {8, "0 100000\n", 8, byAffinity},
        {8, "150000 0\n", 8, byAffinity},
        {8, "-150000 100000\n", 8, byAffinity},
        {8, "150000 100000 7\n", 8, byAffinity},
        {8, "1.5 1\n", 8, byAffinity},
        {8, "99999999999999999999999 100000\n", 8, byAffinity},
        {8, "\n", 8, byAffinity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.affinity) + " / \"" + c.cpuMax + "\"");
        const platform::UsableProcessors usable = countUsableProcessors(c.affinity, c.cpuMax);
        EXPECT_EQ(usable.count, c.count);
        EXPECT_EQ(usable.reason.rfind(c.reasonStart, 0), 0u) << usable.reason;
    }
}

TEST(UsableProcessors, ReasonNamesTheQuotaAndTheAffinityAndWhatWasNotUnderstood) {
    EXPECT_EQ(countUsableProcessors(4, "150000 100000\n").reason,
              "the CPU quota of its cgroup, 1.5 processors, rounded up (the process may run on 4)");
    EXPECT_EQ(countUsableProcessors(2, "600000 100000\n").reason,
              "the processors the process may run on (the CPU quota of its cgroup, 6 processors, allows as many)");
    EXPECT_EQ(countUsableProcessors(8, "33333 100000").reason,
              "the CPU quota of its cgroup, 0.33 processors, rounded up (the process may run on 8)");
    EXPECT_EQ(countUsableProcessors(8, "max 100000\n").reason, "the processors the process may run on");
    EXPECT_EQ(countUsableProcessors(8, "abc 100000\n").reason,
              "the processors the process may run on (its cgroup's cpu.max \"abc 100000\" is not understood: no CPU "
              "quota is taken from it)");
}

TEST(UsableProcessors, CpuMaxIsFoundUnderTheCgroup2MountThatShowsTheProcesssGroup) {
    const std::string pureV2 = "0::/system.slice/zelkhub.service\n";
    const std::string hybrid = "12:cpu,cpuacct:/system.slice\n1:name=systemd:/system.slice/zelkhub.service\n"
                               "0::/system.slice/zelkhub.service\n";
    const std::string v2Mount =
        "25 1 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
    const std::string hybridMounts =
        "24 1 0:21 / /sys/fs/cgroup ro,nosuid shared:3 - tmpfs tmpfs ro,mode=755\n"
        "25 24 0:22 / /sys/fs/cgroup/unified rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n"
        "26 24 0:23 / /sys/fs/cgroup/cpu,cpuacct rw shared:5 - cgroup cgroup rw,cpu,cpuacct\n";
    // A container that sees its own group as the root of the mount.
    const std::string containerMount = "600 590 0:22 /docker/abc /sys/fs/cgroup ro master:4 - cgroup2 cgroup rw\n";
    struct Case {
        std::string cgroup;
        std::string mounts;
        std::string path;
    };
    const Case cases[] = {
        {pureV2, v2Mount, "/sys/fs/cgroup/system.slice/zelkhub.service/cpu.max"},
        {hybrid, hybridMounts, "/sys/fs/cgroup/unified/system.slice/zelkhub.service/cpu.max"},
        {"0::/docker/abc\n", containerMount, "/sys/fs/cgroup/cpu.max"},
        {"0::/docker/abc/inner\n", containerMount, "/sys/fs/cgroup/inner/cpu.max"},
        {"0::/\n", v2Mount, "/sys/fs/cgroup/cpu.max"},
        {"0::/docker/other\n", containerMount, ""},    // a group the mount does not show
        {"0::/docker/abcd\n", containerMount, ""},     // a name that only begins like the mount's root
        {"12:cpu,cpuacct:/system.slice\n", hybridMounts, ""},  // cgroup v1 only
        {pureV2, "24 1 0:21 / /sys/fs/cgroup ro - tmpfs tmpfs ro\n", ""},  // no cgroup2 mount
        {"", v2Mount, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cgroup + c.mounts);
        EXPECT_EQ(cpuMaxPath(c.cgroup, c.mounts), c.path);
    }
}

// The process's own count is never above the processors it may run on.
TEST(UsableProcessors, ThisProcessCountsNoMoreThanItsAffinity) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    const platform::UsableProcessors& usable = platform::usableProcessors();
    EXPECT_GE(usable.count, 1);
    EXPECT_LE(usable.count, CPU_COUNT(&set));
    EXPECT_FALSE(usable.reason.empty());
}

}  // namespace
