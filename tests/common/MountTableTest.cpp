// Which file system a path is on: the longest mount point by whole components, the mountinfo text, and
// a change of the process's mount table seen when the kernel marks it.
#include "common/MountTable.h"

#include "tests/support/Eventually.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <vector>

namespace {

TEST(MountTableTest, APathIsOnTheLongestMountPointItStartsWithByWholeComponents) {
    const MountTable table({"/", "/mnt/a", "/mnt/a/b", "/srv/data dir/", "/mnt/a/b"});
    struct Case {
        const char* path;
        const char* working;
        const char* mount;
    };
    const std::vector<Case> cases = {
        {"/mnt/a", "/", "/mnt/a"},             // the mount point itself
        {"/mnt/a/x/y.flv", "/", "/mnt/a"},
        {"/mnt/ab/x", "/", "/"},               // a longer name is not under it
        {"/mnt/a/bc/x", "/", "/mnt/a"},
        {"/mnt/a/b/c", "/", "/mnt/a/b"},       // the longest wins whatever the order given
        {"/mnt//a/./b/", "/", "/mnt/a/b"},     // written loosely
        {"/mnt/a/../ab/x", "/", "/"},          // ".." by the text
        {"/srv/data dir/live", "/", "/srv/data dir"},
        {"live/x.flv", "/mnt/a", "/mnt/a"},    // relative to the working folder
        {"../ab", "/mnt/a", "/"},
        {"", "/mnt/a/b", "/mnt/a/b"},
        {"/var/x", "/", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(table.mountOf(c.path, c.working), c.mount) << c.path << " from " << c.working;
    EXPECT_EQ(MountTable(std::vector<std::string>{}).mountOf("/mnt/a/x"), "/") << "an empty table";
}

TEST(MountTableTest, TheMountsOfMountInfoAreItsFifthFieldsUnescapedWithTheirDevices) {
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "35 22 7:0 / /mnt/my\\040disk rw,relatime shared:2 - ext4 /dev/loop0 rw\n"
        "36 22 0:30 /sub /srv/back\\134slash rw - tmpfs tmpfs rw\n"
        "short line\n";
    EXPECT_EQ(MountTable::parseMountInfo(text),
              (std::vector<MountTable::Mount>{{"/", "8:1"}, {"/mnt/my disk", "7:0"}, {"/srv/back\\slash", "0:30"}}));
}

// A file system is its device: the bind mounts of one device's folders are one file system, and a point
// mounted over is the latest mount listed there.
TEST(MountTableTest, BindMountsOfOneDeviceAreOneFileSystem) {
    const MountTable table(MountTable::parseMountInfo("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                                      "35 22 7:0 / /mnt/disk rw - ext4 /dev/loop0 rw\n"
                                                      "36 22 7:0 /live /srv/live rw - ext4 /dev/loop0 rw\n"
                                                      "37 22 7:1 / /mnt/over rw - ext4 /dev/loop1 rw\n"
                                                      "38 37 7:2 / /mnt/over rw - ext4 /dev/loop2 rw\n"));
    EXPECT_EQ(table.fileSystemOf("/mnt/disk/live/a.flv").device, "7:0");
    EXPECT_EQ(table.fileSystemOf("/srv/live/a.flv").device, "7:0");
    EXPECT_EQ(table.fileSystemOf("/srv/live/a.flv").point, "/srv/live");
    EXPECT_EQ(table.fileSystemOf("/srv/other").device, "8:1");
    EXPECT_EQ(table.fileSystemOf("/mnt/over/x").device, "7:2");
    EXPECT_EQ(MountTable(std::vector<std::string>{"/mnt/a"}).fileSystemOf("/x").device, "/") << "no root listed";
}

// A host of containers: some 20,000 mountinfo lines, with points mounted over (listed again later, with
// another device) and mounts inside others. Each path is on the longest point that holds it, a point
// mounted over is its last mount listed, and a name that only starts like a point is not under it.
TEST(MountTableTest, TwentyThousandMountsWithPointsMountedOverAreLookedUpByTheirLatestMount) {
    constexpr int kPoints = 12000;
    const auto point = [](int n) { return "/srv/c" + std::to_string(n); };
    const auto line = [](int id, const std::string& device, const std::string& where) {
        return std::to_string(id) + " 22 " + device + " / " + where + " rw,relatime - ext4 /dev/x rw\n";
    };
    std::string text = line(22, "8:1", "/");
    int id = 23;
    for (int n = 0; n < kPoints; ++n) text += line(id++, "1:" + std::to_string(n), point(n));
    for (int n = 0; n < kPoints; n += 3) text += line(id++, "3:" + std::to_string(n), point(n));  // mounted over
    for (int n = 1; n < kPoints; n += 3) text += line(id++, "2:" + std::to_string(n), point(n) + "/live");
    const std::vector<MountTable::Mount> mounts = MountTable::parseMountInfo(text);
    ASSERT_EQ(mounts.size(), size_t(1 + kPoints + 2 * kPoints / 3));
    const MountTable table(mounts);
    for (int n = 0; n < kPoints; ++n) {
        const std::string own = std::to_string(n);
        const MountTable::Mount outer{point(n), (n % 3 == 0 ? "3:" : "1:") + own};
        const MountTable::Mount inner = n % 3 == 1 ? MountTable::Mount{point(n) + "/live", "2:" + own} : outer;
        EXPECT_EQ(table.fileSystemOf(point(n)), outer) << n;
        EXPECT_EQ(table.fileSystemOf(point(n) + "/x/y.flv"), outer) << n;
        EXPECT_EQ(table.fileSystemOf(point(n) + "/live/a/b.flv"), inner) << n;
        EXPECT_EQ(table.fileSystemOf(point(n) + "/./live//a/../b.flv"), inner) << n;
        EXPECT_EQ(table.fileSystemOf(point(n) + "x/y"), (MountTable::Mount{"/", "8:1"})) << n;
        EXPECT_EQ(table.fileSystemOf("live/x", point(n)), inner) << n;
    }
    EXPECT_EQ(table.fileSystemOf("/srv"), (MountTable::Mount{"/", "8:1"}));
}

// The devices whose reads may ask a server: network file systems and every FUSE mount, told by the type
// after the separator, however many optional fields come before it; local ones and bad lines are not.
TEST(MountTableTest, TheDevicesOfNetworkAndFuseMountsAreThoseWhoseReadsMayAskAServer) {
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:51 / /mnt/nas rw,relatime shared:3 master:2 - nfs4 nas:/export rw\n"
        "41 22 0:52 / /mnt/ssh rw,nosuid - fuse.sshfs host:/ rw\n"
        "42 22 0:53 / /mnt/usb rw - fuseblk /dev/sdb1 rw\n"
        "43 22 0:54 / /mnt/share rw - cifs //server/share rw\n"
        "44 22 0:30 / /tmp rw - tmpfs tmpfs rw\n"
        "45 22 0:55 / /mnt/broken rw nfs4\n";  // no separator: no type
    EXPECT_EQ(MountTable::parseServerDevices(text),
              (std::vector<dev_t>{makedev(0, 51), makedev(0, 52), makedev(0, 53), makedev(0, 54)}));
}

// A file system mounted after the table was read is seen by the next look-up (the kernel marks the open
// mountinfo file), and its unmounting too.
TEST(MountTableTest, AChangeOfTheProcesssMountTableIsSeen) {
    testsupport::TempFolder folder;
    const std::string mountPoint = folder.file("mounted");
    ASSERT_EQ(std::system(("mkdir -p '" + mountPoint + "'").c_str()), 0);
    WatchedMountTable table;
    const std::string before = table.mountOf(mountPoint + "/x");
    ASSERT_NE(before, mountPoint);
    if (::mount("zelk-test", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here (root is needed)";
    }
    struct Unmount {
        const std::string& point;
        ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    EXPECT_EQ(table.mountOf(mountPoint + "/x"), mountPoint);
    EXPECT_EQ(table.mountOf(mountPoint + "x/y"), before) << "whole components";
    ASSERT_EQ(::umount2(mountPoint.c_str(), MNT_DETACH), 0);
    EXPECT_EQ(table.mountOf(mountPoint + "/x"), before);
}

// Look-ups from several threads go on while the table changes again and again and is read again: each
// answers by the table before or after a change, and every change is seen (whichever thread saw the
// kernel's mark reads the file).
TEST(MountTableTest, LookUpsFromManyThreadsGoOnWhileTheTableIsReadAgain) {
    testsupport::TempFolder folder;
    const std::string mountPoint = folder.file("mounted");
    ASSERT_EQ(std::system(("mkdir -p '" + mountPoint + "'").c_str()), 0);
    WatchedMountTable table;
    const std::string before = table.mountOf(mountPoint + "/x");
    if (::mount("zelk-test", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here (root is needed)";
    }
    ASSERT_EQ(::umount2(mountPoint.c_str(), MNT_DETACH), 0);
    std::atomic<bool> looking{true};
    std::atomic<int> wrong{0};
    std::vector<std::thread> lookers;
    for (int n = 0; n < 4; ++n) {
        lookers.emplace_back([&] {
            while (looking) {
                const std::string mount = table.mountOf(mountPoint + "/x");
                if (mount != before && mount != mountPoint) ++wrong;
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(::mount("zelk-test", mountPoint.c_str(), "tmpfs", 0, "size=64k"), 0);
        EXPECT_TRUE(testsupport::eventually([&] { return table.mountOf(mountPoint + "/x") == mountPoint; })) << round;
        ASSERT_EQ(::umount2(mountPoint.c_str(), MNT_DETACH), 0);
        EXPECT_TRUE(testsupport::eventually([&] { return table.mountOf(mountPoint + "/x") == before; })) << round;
    }
    looking = false;
    for (std::thread& looker : lookers) looker.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
