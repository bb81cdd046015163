// What the serving-thread check (tests/support/StraceDiskCalls.h) makes of strace's lines: which calls
// touch the disk, which paths they name, and the program's own frames of their stacks. A call it takes
// for harmless would let a disk call through the end-to-end check unseen.
#include "tests/support/StraceDiskCalls.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::DiskCallSite;
using testsupport::StraceDiskCalls;

// The program runs from /srv/zelk/, its folder.
StraceDiskCalls parsed(const std::string& kind, const std::string& lines) {
    StraceDiskCalls calls("/srv/zelk/zelkhub", "/srv/zelk", "/srv/zelk/");
    std::istringstream output(lines);
    calls.addThread(kind, output);
    return calls;
}

// "<call> <path>" of the one site the line gives; "" when it touches no disk.
std::string siteOf(const std::string& kind, const std::string& line) {
    const std::vector<DiskCallSite> sites = parsed(kind, line + "\n").sites();
    if (sites.empty()) return "";
    EXPECT_EQ(sites.size(), 1u) << line;
    return sites[0].syscall + " " + sites[0].path;
}

TEST(StraceDiskCalls, CallsOnFilesAndPathsAreDiskCallsAndThoseOnSocketsPipesAndProcAreNot) {
    struct Case {
        const char* kind;
        const char* line;
        const char* site;
    };
    const Case cases[] = {
        // Reads and writes: of a file, yes; of sockets, pipes, eventfds, memfds, /proc and /dev, no.
        {"event-loop", R"(read(9</srv/zelk/data/vod/a.flv>, "FLV\1\5"..., 4096) = 4096)",
         "read <folder>/data/vod/a.flv"},
        {"event-loop", R"(read(7<socket:[4411]>, "\3", 1537) = 1537)", ""},
        {"event-loop", R"(write(5<anon_inode:[eventfd]>, "\1\0\0\0\0\0\0\0", 8) = 8)", ""},
        {"event-loop", R"(write(49<pipe:[659594]>, "\0\0\0\0", 16) = 16)", ""},
        {"event-loop", R"(write(3</memfd:log (deleted)>, "x", 1) = 1)", ""},
        {"event-loop", R"(read(4</proc/31/stat>, "31 (zelkhub) S"..., 1024) = 300)", ""},
        {"event-loop", R"(write(2</dev/null>, "x", 1) = 1)", ""},
        {"stream-tasks", R"(writev(12</srv/zelk/logs/rtmpServer.log>, [{iov_base="a", iov_len=1}], 1) = 1)",
         "writev <folder>/logs/rtmpServer.log"},
        {"paced-tasks", R"(pread64(8</srv/zelk/data/vod/clip.mp4>, "\0\0\0 ftyp", 8, 0) = 8)",
         "pread64 <folder>/data/vod/clip.mp4"},
        // A comma inside a descriptor's path, and a call that the program's end cut off.
        {"paced-tasks", R"(read(5</srv/zelk/data/a,b.flv>, "x", 1) = 1)", "read <folder>/data/a,b.flv"},
        {"paced-tasks", R"(read(5</srv/zelk/data/c.flv>,  <unfinished ...>) = ?)", "read <folder>/data/c.flv"},
        // sendfile from an open file on a disk: a read that may wait for it, on any thread.
        {"event-loop", R"(sendfile(7<socket:[1]>, 9</srv/zelk/web/a.html>, [0] => [100], 100) = 100)",
         "sendfile <folder>/web/a.html"},
        {"paced-tasks", R"(sendfile(7<socket:[1]>, 9</srv/zelk/web/a.html>, [0] => [100], 100) = 100)",
         "sendfile <folder>/web/a.html"},
        {"event-loop", R"(sendfile(9</srv/zelk/copy>, 7</srv/zelk/web/a.html>, NULL, 100) = 100)",
         "sendfile <folder>/copy"},
        // Locks, syncs and truncations of files; fcntl only when it locks.
        {"stream-tasks", R"(flock(6</srv/zelk/recordIndex/recordIndex_lock>, LOCK_EX) = 0)",
         "flock <folder>/recordIndex/recordIndex_lock"},
        {"stream-tasks", R"(fcntl(6</srv/zelk/a.flv>, F_SETLKW, {l_type=F_WRLCK, l_whence=SEEK_SET}) = 0)",
         "fcntl <folder>/a.flv"},
        {"event-loop", R"(fcntl(6<socket:[9]>, F_SETFL, O_RDWR|O_NONBLOCK) = 0)", ""},
        {"stream-tasks", R"(fsync(6</srv/zelk/a.flv>) = 0)", "fsync <folder>/a.flv"},
        // Paths: absolute, relative to a folder's descriptor or to the working folder, a descriptor's own
        // (AT_EMPTY_PATH), failed calls too; /proc is no disk.
        {"event-loop", R"(openat(AT_FDCWD</srv/zelk>, "data/live/x/stream.m3u8", O_RDONLY) = -1 ENOENT (No such file))",
         "openat <folder>/data/live/x/stream.m3u8"},
        {"stream-tasks", R"(mkdir("data/live", 0755) = -1 EEXIST (File exists))", "mkdir <folder>/data/live"},
        {"event-loop", R"(mkdir("/tmp", 0755) = -1 EEXIST (File exists))", "mkdir /tmp"},
        {"paced-tasks",
         R"(newfstatat(8</srv/zelk/data/a.flv>, "", {st_mode=S_IFREG|0644, st_size=1}, AT_EMPTY_PATH) = 0)",
         "newfstatat <folder>/data/a.flv"},
        {"event-loop", R"(newfstatat(7<socket:[2]>, "", {st_mode=S_IFSOCK|0777}, AT_EMPTY_PATH) = 0)", ""},
        {"event-loop", R"(openat(AT_FDCWD</srv/zelk>, "/proc/self/task/5/comm", O_RDWR) = 6</proc/5/task/5/comm>)", ""},
        {"event-loop", R"(inotify_add_watch(4<anon_inode:inotify>, "/srv/zelk/web", IN_MODIFY) = 1)",
         "inotify_add_watch <folder>/web"},
        // Numbers and temporary names fall together; "mp4" stays.
        {"stream-tasks",
         R"(newfstatat(AT_FDCWD</srv/zelk>, "/srv/zelk/data/live/ts/2026/1/15/9/playback.dat", 0x7f, 0) = 0)",
         "newfstatat <folder>/data/live/ts/N/N/N/N/playback.dat"},
        {"stream-tasks",
         R"(rename("/srv/zelk/recordIndex/recordIndex.xml.Ab3dEf", "/srv/zelk/recordIndex/recordIndex.xml") = 0)",
         "rename <folder>/recordIndex/recordIndex.xml.XXXXXX -> <folder>/recordIndex/recordIndex.xml"},
        {"stream-tasks", R"(fsync(7</srv/zelk/recordIndex/recordIndex.xml.bxgzja>) = 0)",
         "fsync <folder>/recordIndex/recordIndex.xml.XXXXXX"},
        {"paced-tasks", R"(openat(AT_FDCWD</srv/zelk>, "/srv/zelk/data/vod/out-12.mp4", O_RDONLY) = 5)",
         "openat <folder>/data/vod/out-N.mp4"},
        // What strace adds between calls.
        {"event-loop", "--- SIGTERM {si_signo=SIGTERM, si_code=SI_USER, si_pid=1} ---", ""},
        {"event-loop", "+++ exited with 0 +++", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(siteOf(c.kind, c.line), c.site) << c.line;
}

// The reads let through are counted: only an event loop's, of a file on a disk, that refuses rather than
// waits for it; a loop's sendfile from a file on a disk, or a read that may wait, is a disk call.
TEST(StraceDiskCalls, AnEventLoopsReadOfThePageCacheFromAnOpenFileIsCountedAsLetThrough) {
    const char* cached = R"(preadv2(9</srv/zelk/web/a.html>, [{iov_base="abc", iov_len=262144}], 1, 0, RWF_NOWAIT) = 3)";
    const char* waiting = R"(preadv2(9</srv/zelk/web/a.html>, [{iov_base="abc", iov_len=262144}], 1, 0, 0) = 3)";
    const char* send = R"(sendfile(7<socket:[1]>, 9</srv/zelk/web/a.html>, [0] => [100], 100) = 100)";
    EXPECT_EQ(parsed("event-loop", std::string(cached) + "\n" + cached + "\n").loopCachedReads(), 2);
    EXPECT_TRUE(parsed("event-loop", std::string(cached) + "\n").sites().empty());
    EXPECT_EQ(parsed("paced-tasks", std::string(cached) + "\n").loopCachedReads(), 0);
    EXPECT_EQ(parsed("paced-tasks", std::string(cached) + "\n").sites().size(), 1u);
    for (const char* disk : {waiting, send}) {
        const StraceDiskCalls calls = parsed("event-loop", std::string(disk) + "\n");
        EXPECT_EQ(calls.loopCachedReads(), 0) << disk;
        EXPECT_EQ(calls.sites().size(), 1u) << disk;
    }
}

TEST(StraceDiskCalls, CallsFromOneStackAreCountedAsOneSiteNamedByTheProgramsOwnFunctions) {
    const std::string read = R"(read(9</srv/zelk/data/a.flv>, "x", 1) = 1)";
    const std::string libraries =
        " > /usr/lib/x86_64-linux-gnu/libc.so.6(read+0x4c) [0xf82ec]\n"
        " > /usr/lib/x86_64-linux-gnu/libasan.so.8.0.0(__interceptor_read.part.0+0x2f) [0x4bfef]\n";
    const std::string own =
        " > /srv/zelk/zelkhub(File64::read(char*, unsigned long)+0x10) [0x100]\n"
        " > /srv/zelk/zelkhub(FLVReader::readTag(FlvTag&) const+0x20) [0x200]\n"
        " > /srv/zelk/zelkhub(std::_Function_handler<void (), PlayEngine::start(int)::{lambda()#1}>::_M_invoke(std::_Any_data "
        "const&)+0x30) [0x300]\n"
        " > /srv/zelk/zelkhub(std::thread::_State_impl<std::thread::_Invoker<std::tuple<Pool::start()::{lambda()#1}> > >"
        "::_M_run()+0x79) [0x400]\n"
        " > /srv/zelk/zelkhub(void std::__invoke_impl<void, Pool::start()::{lambda()#1}>(std::__invoke_other, "
        "Pool::start()::{lambda()#1}&&)+0x5) [0x500]\n"
        " > /usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30(std::error_code::default_error_condition() const+0x33) [0xd44a3]\n";
    const std::string other = " > /srv/zelk/zelkhub(Log::write()+0x1) [0x600]\n";
    const std::vector<DiskCallSite> sites =
        parsed("paced-tasks", read + "\n" + libraries + own + read + "\n" + libraries + own + read + "\n" + other)
            .sites();
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].count, 2);
    EXPECT_EQ(sites[0].frames, (std::vector<std::string>{"File64::read", "FLVReader::readTag",
                                                         "PlayEngine::start (lambda)", "Pool::start (lambda)"}));
    EXPECT_EQ(sites[1].count, 1);
    EXPECT_EQ(sites[1].frames, std::vector<std::string>{"Log::write"});
    EXPECT_NE(testsupport::describe(sites).find("[paced-tasks] read <folder>/data/a.flv  (3x)"), std::string::npos)
        << testsupport::describe(sites);
}

}  // namespace
