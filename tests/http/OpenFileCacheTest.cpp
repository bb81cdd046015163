// The open-file cache over a real folder: changes made behind it (a rename over a file, a write in
// place, a deletion, a folder swapped) are seen by the next look-up, the look-up in memory alone, the
// sharing rule with writers, and its bounds on entries and descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/DiskWriterPool.h"
#include "common/File64.h"
#include "common/PathJoin.h"
#include "http/OpenFileCache.h"
#include "netlib/DescriptorShortage.h"
#include "netlib/OpenedFile.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::openDescriptors;
using testsupport::processStatusBytes;
using testsupport::writeWholeFile;

constexpr int64_t kInlineBytes = 16 * 1024;

std::string contentOf(const std::shared_ptr<OpenedFile>& file) {
    std::string bytes(static_cast<size_t>(file->size()), '\0');
    EXPECT_EQ(file->readAt(0, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    return bytes;
}

class OpenFileCacheTest : public testing::Test {
protected:
    void SetUp() override {
        base = folder.file("web");
        ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    }

    // The cache's file of a name under the base, resolving (when it must) as the web folder does: a
    // regular file at the joined path, else none.
    OpenFileCache::Found open(const std::string& name, OpenFileCache* in = nullptr,
                              OpenFileCache::Absence absence = OpenFileCache::Absence::kLookedUpEachTime) {
        const std::string path = joinPath(base, name);
        return (in != nullptr ? *in : cache).open(base, path, [this, path] {
            ++resolved;
            struct stat info {};
            return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? path : std::string();
        }, absence);
    }
    // The same for a name whose absence the cache may remember.
    OpenFileCache::Found openRemembering(const std::string& name, OpenFileCache* in = nullptr) {
        return open(name, in, OpenFileCache::Absence::kRemembered);
    }
    // What the cache knows of the name in memory alone.
    std::optional<OpenFileCache::Found> find(const std::string& name) { return cache.find(joinPath(base, name)); }
    // The content the cache gives for the name, "" when it gives no file.
    std::string read(const std::string& name) {
        const OpenFileCache::Found found = open(name);
        return found.file ? contentOf(found.file) : std::string();
    }
    void replaceByRename(const std::string& name, const std::string& content) {
        writeWholeFile(folder.file("new"), content);
        ASSERT_EQ(::rename(folder.file("new").c_str(), joinPath(base, name).c_str()), 0);
    }
    // Overwrites the start of the file in place, through a descriptor of its own, keeping its length.
    void overwriteInPlace(const std::string& name, const std::string& content) {
        const int descriptor = ::open(joinPath(base, name).c_str(), O_WRONLY);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(::pwrite(descriptor, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
        ::close(descriptor);
    }

    testsupport::TempFolder folder;
    std::string base;
    OpenFileCache cache{OpenFileCache::kDefaultEntries, kInlineBytes};
    std::atomic<int> resolved{0};
};

// Every change made behind the cache is seen by the next look-up, for a file kept as its bytes and for
// one kept open; an unchanged file is not looked up again.
TEST_F(OpenFileCacheTest, TheNextLookUpSeesEveryChange) {
    for (const size_t size : {size_t(100), size_t(kInlineBytes + 1)}) {
        SCOPED_TRACE(size);
        const std::string first(size, 'a'), second(size, 'b'), third(size + 7, 'c'), fourth(size, 'd');
        const std::string sub = "s" + std::to_string(size), name = sub + "/f";
        ::mkdir(joinPath(base, sub).c_str(), 0755);
        writeWholeFile(joinPath(base, name), first);
        resolved = 0;
        EXPECT_EQ(read(name), first);
        EXPECT_EQ(read(name), first);
        EXPECT_EQ(resolved.load(), 1) << "the second look-up is the cache's";

        replaceByRename(name, second);
        EXPECT_EQ(read(name), second) << "renamed over";
        writeWholeFile(joinPath(base, name), third);
        EXPECT_EQ(read(name), third) << "truncated and written";
        overwriteInPlace(name, "ddd");
        EXPECT_EQ(read(name).substr(0, 4), "dddc") << "written in place";

        // The folder itself replaced by another of the same name.
        ASSERT_EQ(::rename(joinPath(base, sub).c_str(), joinPath(base, sub + "-old").c_str()), 0);
        ::mkdir(joinPath(base, sub).c_str(), 0755);
        writeWholeFile(joinPath(base, name), fourth);
        EXPECT_EQ(read(name), fourth) << "folder swapped";

        ASSERT_EQ(::unlink(joinPath(base, name).c_str()), 0);
        EXPECT_EQ(open(name).path, "") << "deleted";
        EXPECT_EQ(cache.size(), 0u);
    }
}

// The base reached through a link that a deployment swaps for another (`ln -sfn webB web.tmp && mv -T
// web.tmp web`), or a link further along the base's way, or the base itself renamed away and another
// put in its place: the next look-up resolves the file anew in the tree the base names now, for a file
// kept as its bytes and one kept open.
TEST_F(OpenFileCacheTest, ALookUpAfterTheBaseIsSwappedGetsTheNewTree) {
    const std::string parent = folder.file("site");
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    const auto tree = [&](const std::string& name, char fill) {
        ::mkdir((parent + "/" + name).c_str(), 0755);
        ::mkdir((parent + "/" + name + "/sub").c_str(), 0755);
        writeWholeFile(parent + "/" + name + "/small", std::string(100, fill));
        writeWholeFile(parent + "/" + name + "/sub/large", std::string(kInlineBytes + 1, fill));
    };
    const auto point = [&](const std::string& link, const std::string& target) {
        const std::string temporary = parent + "/" + link + ".tmp";
        ASSERT_EQ(::symlink(target.c_str(), temporary.c_str()), 0);
        ASSERT_EQ(::rename(temporary.c_str(), (parent + "/" + link).c_str()), 0);
    };
    tree("A", 'a');
    tree("B", 'b');
    tree("C", 'c');
    point("current", "A");
    point("web", "current");  // the base leads through two links
    base = parent + "/web";
    const auto expectTree = [&](char fill, const char* step) {
        EXPECT_EQ(read("small"), std::string(100, fill)) << step;
        EXPECT_EQ(read("sub/large"), std::string(kInlineBytes + 1, fill)) << step;
    };
    expectTree('a', "first");
    resolved = 0;
    expectTree('a', "kept");
    EXPECT_EQ(resolved.load(), 0);

    point("web", "B");
    expectTree('b', "the base's own link swapped");
    point("web", "current");
    expectTree('a', "and back");
    point("current", "C");
    expectTree('c', "a link further along swapped");
    ASSERT_EQ(::unlink((parent + "/web").c_str()), 0);
    ASSERT_EQ(::rename((parent + "/B").c_str(), (parent + "/web").c_str()), 0);
    expectTree('b', "a folder renamed into the base's place");
    resolved = 0;
    expectTree('b', "kept again");
    EXPECT_EQ(resolved.load(), 0);
}

// A change made before a look-up is seen by it, also while other threads take changes at the same time
// (one of them may have read the change from the kernel and not applied it yet).
TEST_F(OpenFileCacheTest, ALookUpSeesAChangeThatAnotherThreadIsTaking) {
    writeWholeFile(joinPath(base, "other"), "other");
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int t = 0; t < 3; ++t) {
        others.emplace_back([&] {
            while (!stop.load()) (void)open("other");
        });
    }
    std::string missed;
    for (int i = 0; i < 300 && missed.empty(); ++i) {
        const std::string version = "version " + std::to_string(i);
        replaceByRename("changing", version);
        if (read("changing") != version) missed = version;
    }
    stop = true;
    for (std::thread& other : others) other.join();
    EXPECT_EQ(missed, "") << "a look-up after this version was written got an earlier one";
}

// A file reached through a symbolic link, or with a second hard link, can change where no folder of
// its name is watched: it is served, never kept.
TEST_F(OpenFileCacheTest, LinkedFilesAreServedUncached) {
    writeWholeFile(folder.file("outside"), "linked");
    ASSERT_EQ(::symlink(folder.file("outside").c_str(), joinPath(base, "link").c_str()), 0);
    ASSERT_EQ(::link(folder.file("outside").c_str(), joinPath(base, "hard").c_str()), 0);
    ::mkdir(folder.file("real").c_str(), 0755);
    writeWholeFile(folder.file("real/f"), "through a folder link");
    ASSERT_EQ(::symlink(folder.file("real").c_str(), joinPath(base, "dir").c_str()), 0);
    for (const char* name : {"link", "hard", "dir/f"}) {
        SCOPED_TRACE(name);
        resolved = 0;
        EXPECT_NE(read(name), "");
        EXPECT_NE(read(name), "");
        EXPECT_EQ(resolved.load(), 2);
    }
    EXPECT_EQ(cache.size(), 0u);
    writeWholeFile(folder.file("outside"), "changed");
    EXPECT_EQ(read("link"), "changed");
}

// The look-up in memory alone finds what is kept, as it is now, without resolving anything: a file kept
// as its bytes, and a kept descriptor, whose shared lock the cache holds between its readers; not a file
// changed since.
TEST_F(OpenFileCacheTest, FindAnswersFromMemoryAlone) {
    writeWholeFile(joinPath(base, "small"), "small bytes");
    writeWholeFile(joinPath(base, "big"), std::string(kInlineBytes + 1, 'b'));
    EXPECT_FALSE(find("small")) << "not kept yet";
    EXPECT_EQ(read("small"), "small bytes");
    const std::optional<OpenFileCache::Found> small = find("small");
    ASSERT_TRUE(small && small->file);
    EXPECT_EQ(small->path, joinPath(base, "small"));
    EXPECT_EQ(contentOf(small->file), "small bytes");
    ASSERT_NE(open("big").file, nullptr);
    EXPECT_TRUE(find("big")) << "kept, and its lock held while nobody reads";
    {
        const OpenFileCache::Found reader = open("big");
        const std::optional<OpenFileCache::Found> joined = find("big");
        ASSERT_TRUE(joined && joined->file);
        EXPECT_EQ(joined->file->descriptor(), reader.file->descriptor());
    }
    replaceByRename("small", "new bytes");
    EXPECT_FALSE(find("small")) << "dropped by the change";
    EXPECT_EQ(resolved.load(), 2) << "find resolves nothing";
}

// A name that resolved to nothing is answered from memory, by open and by find, until that name appears
// in its folder, however it comes: written there, renamed in, a folder made under it. Other names
// changing in the same folder leave it remembered; a caller that does not let absences be remembered
// is not answered by one.
TEST_F(OpenFileCacheTest, AnAbsenceIsRememberedUntilTheNameAppears) {
    ASSERT_EQ(::mkdir(joinPath(base, "sub").c_str(), 0755), 0);
    const struct {
        const char* how;
        std::function<void(const std::string& path)> appear;
        std::string expected;  // what the name then gives; "" for no file
    } cases[] = {
        {"written", [](const std::string& path) { writeWholeFile(path, "written"); }, "written"},
        {"renamed in",
         [this](const std::string& path) {
             writeWholeFile(folder.file("outside"), "renamed");
             ASSERT_EQ(::rename(folder.file("outside").c_str(), path.c_str()), 0);
         },
         "renamed"},
        {"a folder made", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }, ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].how);
        const std::string name = "sub/missing" + std::to_string(i);
        resolved = 0;
        EXPECT_EQ(openRemembering(name).path, "");
        EXPECT_EQ(openRemembering(name).path, "");
        EXPECT_EQ(resolved.load(), 1) << "the second look-up is the cache's";
        std::optional<OpenFileCache::Found> known = find(name);
        ASSERT_TRUE(known);
        EXPECT_EQ(known->path, "");
        EXPECT_EQ(known->file, nullptr);
        EXPECT_EQ(open(name).path, "");
        EXPECT_EQ(resolved.load(), 2) << "a caller whose names may resolve elsewhere looks on";

        writeWholeFile(joinPath(base, "sub/other"), "another name");
        ASSERT_EQ(::unlink(joinPath(base, "sub/other").c_str()), 0);
        EXPECT_TRUE(find(name)) << "still remembered after other names changed";

        cases[i].appear(joinPath(base, name));
        EXPECT_FALSE(find(name)) << "dropped by the name's change";
        const OpenFileCache::Found found = openRemembering(name);
        EXPECT_EQ(found.file ? contentOf(found.file) : std::string(), cases[i].expected);
        EXPECT_EQ(resolved.load(), 3);
    }
    EXPECT_EQ(cache.absences(), 0u) << "nothing absent is left: the folder made is something";
}

// An absence is remembered only where every change that could end it is seen: not for a caller whose
// name may resolve in other folders, not below a folder that is missing too (nothing watches it), not
// for a dangling link (its target may appear anywhere) nor for something that is not a file.
TEST_F(OpenFileCacheTest, AnAbsenceIsRememberedOnlyWhereItsEndIsSeen) {
    ASSERT_EQ(::symlink(folder.file("nowhere").c_str(), joinPath(base, "dangling").c_str()), 0);
    ASSERT_EQ(::mkdir(joinPath(base, "folder").c_str(), 0755), 0);
    const struct {
        const char* name;
        OpenFileCache::Absence absence;
    } cases[] = {
        {"missing", OpenFileCache::Absence::kLookedUpEachTime},
        {"nofolder/missing", OpenFileCache::Absence::kRemembered},
        {"dangling", OpenFileCache::Absence::kRemembered},
        {"folder", OpenFileCache::Absence::kRemembered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resolved = 0;
        EXPECT_EQ(open(c.name, nullptr, c.absence).path, "");
        EXPECT_EQ(open(c.name, nullptr, c.absence).path, "");
        EXPECT_EQ(resolved.load(), 2) << "looked up each time";
        EXPECT_FALSE(find(c.name));
    }
    EXPECT_EQ(cache.absences(), 0u);
    // The missing folder made, and the file in it: served at once.
    ASSERT_EQ(::mkdir(joinPath(base, "nofolder").c_str(), 0755), 0);
    writeWholeFile(joinPath(base, "nofolder/missing"), "here now");
    EXPECT_EQ(read("nofolder/missing"), "here now");
}

// Absences have a bound of their own: names asked for at random push out the least recently asked,
// never a kept file.
TEST_F(OpenFileCacheTest, AbsencesStayWithinTheirBoundBesideTheKeptFiles) {
    OpenFileCache two{2, kInlineBytes};
    for (const char* name : {"a", "b"}) {
        writeWholeFile(joinPath(base, name), name);
        ASSERT_NE(open(name, &two).file, nullptr);
    }
    for (int i = 0; i < 100; ++i) EXPECT_EQ(openRemembering("m" + std::to_string(i), &two).path, "");
    EXPECT_EQ(two.absences(), 2u);
    EXPECT_EQ(two.size(), 2u);
    resolved = 0;
    for (const char* name : {"a", "b"}) EXPECT_NE(open(name, &two).file, nullptr);
    EXPECT_EQ(openRemembering("m99", &two).path, "");
    EXPECT_EQ(resolved.load(), 0) << "the kept files and the latest absence stay";
    EXPECT_EQ(openRemembering("m0", &two).path, "");
    EXPECT_EQ(resolved.load(), 1) << "the first absence made room";
}

// A kept file is looked up and locked once: the requests after the first one, one after another, are
// answered from memory while the cache holds the shared lock between them, and another program's writer
// is refused meanwhile. Once the file has gone unread for its idle time the lock is let go (and a look-up
// in memory no longer answers); while a writer holds the file it cannot be read (as when it cannot be
// opened), until the writer lets go and its bytes are served.
TEST_F(OpenFileCacheTest, TheSharedLockIsHeldBetweenReadersUntilTheFileGoesUnread) {
    // No room for copies in memory: a copy that a disk thread made meanwhile would answer the requests
    // instead of the kept descriptor whose lock this is about.
    CopyBudget noCopies(0);
    OpenFileCache held{OpenFileCache::kDefaultEntries, kInlineBytes, 200, noCopies};
    const std::string name = "big";
    const std::string path = joinPath(base, name);
    writeWholeFile(path, std::string(kInlineBytes + 100, 'a'));
    const int writer = ::open(path.c_str(), O_RDWR);  // another program's writer: a description of its own
    ASSERT_GE(writer, 0);
    const auto writerLocks = [writer] { return flock(writer, LOCK_EX | LOCK_NB) == 0; };

    int descriptor = -1;
    {
        const OpenFileCache::Found first = open(name, &held);
        ASSERT_NE(first.file, nullptr);
        descriptor = first.file->descriptor();
    }
    for (int i = 0; i < 20; ++i) {
        const std::optional<OpenFileCache::Found> next = held.find(path);
        ASSERT_TRUE(next && next->file) << "request " << i << " answered from memory";
        EXPECT_EQ(next->file->descriptor(), descriptor);
    }
    EXPECT_EQ(held.lookUps(), 1u);
    EXPECT_EQ(held.sharedLocks(), 1u) << "locked once for all the requests";
    EXPECT_FALSE(writerLocks()) << "held between the readers";

    ASSERT_TRUE(eventually(writerLocks)) << "let go of once unread for its idle time";
    EXPECT_FALSE(held.find(path)) << "unlocked: its next reader locks it again";
    ASSERT_EQ(flock(writer, LOCK_UN), 0);
    {
        const OpenFileCache::Found reader = open(name, &held);
        ASSERT_NE(reader.file, nullptr);
        const std::shared_ptr<OpenedFile> copy = reader.file;  // a second holder, as a send queue's range
        EXPECT_FALSE(writerLocks()) << "refused while read";
        EXPECT_EQ(open(name, &held).file->descriptor(), reader.file->descriptor()) << "one descriptor for both readers";
    }
    EXPECT_EQ(held.sharedLocks(), 2u);
    EXPECT_EQ(resolved.load(), 1) << "kept throughout";
    ASSERT_TRUE(eventually(writerLocks)) << "let go of after the last reader";
    const OpenFileCache::Found refused = open(name, &held);
    EXPECT_EQ(refused.path, path);
    EXPECT_EQ(refused.file, nullptr) << "a writer holds it";
    ASSERT_EQ(::ftruncate(writer, 0), 0);
    ASSERT_EQ(::write(writer, "new", 3), 3);
    ASSERT_EQ(flock(writer, LOCK_UN), 0);
    const OpenFileCache::Found rewritten = open(name, &held);
    ASSERT_NE(rewritten.file, nullptr);
    EXPECT_EQ(contentOf(rewritten.file), "new");
    ::close(writer);
}

// A writer of this process (File64: a recording started or appended to, an upload) that meets a file the
// cache keeps unread gets it at once, emptied or appended to, and the next look-up reads what it wrote; a
// file that a request reads at that moment is refused to it, as to any writer.
TEST_F(OpenFileCacheTest, AWriterOfThisProcessGetsAnUnreadKeptFileAtOnce) {
    const std::string body(kInlineBytes + 100, 'a');
    const struct {
        const char* how;
        bool append;
        std::string expected;
    } cases[] = {{"emptied", false, "new"}, {"appended to", true, body + "new"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string name = std::string("kept-") + (c.append ? "a" : "e");
        writeWholeFile(joinPath(base, name), body);
        ASSERT_NE(open(name).file, nullptr);
        ASSERT_TRUE(find(name)) << "kept, with its lock";
        {
            const OpenFileCache::Found reader = open(name);
            File64 refused;
            EXPECT_FALSE(refused.open(joinPath(base, name).c_str(), false, c.append)) << "read now";
            EXPECT_EQ(refused.openError(), EWOULDBLOCK);
        }
        File64 file;
        ASSERT_TRUE(file.open(joinPath(base, name).c_str(), false, c.append)) << "no wait for the idle time";
        ASSERT_TRUE(file.write("new", 3));
        ASSERT_TRUE(file.close());
        EXPECT_EQ(read(name), c.expected);
    }
}

// 10,000 distinct files over many folders: the cache keeps at most its bound of entries, and of
// descriptors; what it still holds is served without a look-up.
TEST_F(OpenFileCacheTest, ManyFilesStayWithinTheBound) {
    OpenFileCache small{OpenFileCache::kDefaultEntries, 0};  // every non-empty file kept open
    const int before = openDescriptors(::getpid());
    for (int i = 0; i < 10000; ++i) {
        const std::string sub = "d" + std::to_string(i % 100);
        if (i < 100) ::mkdir(joinPath(base, sub).c_str(), 0755);
        const std::string name = sub + "/f" + std::to_string(i);
        writeWholeFile(joinPath(base, name), "x");
        ASSERT_NE(open(name, &small).file, nullptr) << name;
    }
    EXPECT_EQ(small.size(), OpenFileCache::kDefaultEntries);
    // A file pushed out is closed by a disk thread, which may still have the last ones queued.
    const auto withinTheBound = [before] {
        return openDescriptors(::getpid()) - before <= static_cast<int>(OpenFileCache::kDefaultEntries) + 1;
    };
    EXPECT_TRUE(eventually(withinTheBound)) << "one more: the watch";
    resolved = 0;
    EXPECT_NE(open("d99/f9999", &small).file, nullptr);
    EXPECT_EQ(resolved.load(), 0) << "the most recent file is still kept";
}

// When every entry has a reader, a new file is served without being kept; the least recently used idle
// entry makes room otherwise.
TEST_F(OpenFileCacheTest, FullCacheEvictsTheLeastRecentlyUsedIdleEntry) {
    OpenFileCache two{2, kInlineBytes};
    for (const char* name : {"a", "b", "c"}) writeWholeFile(joinPath(base, name), name);
    {
        const OpenFileCache::Found a = open("a", &two), b = open("b", &two);
        EXPECT_EQ(contentOf(open("c", &two).file), "c");
        EXPECT_EQ(two.size(), 2u) << "a and b are being read";
    }
    (void)open("a", &two);  // b is now the least recently used
    (void)open("c", &two);
    resolved = 0;
    (void)open("a", &two);
    EXPECT_EQ(resolved.load(), 0) << "a stayed";
    (void)open("b", &two);
    EXPECT_EQ(resolved.load(), 1) << "b made room for c";
}

// While descriptors run short, the cache keeps no descriptor that nobody reads, so that what clients no
// longer read goes back: a file opened meanwhile is served and not kept, and a kept one is dropped (its
// descriptor closed) as its last reader lets go, while a file kept as its bytes stays. Once the shortage
// is over, files are kept again.
TEST_F(OpenFileCacheTest, WhileDescriptorsRunShortNoDescriptorIsKeptUnread) {
    const std::string large(static_cast<size_t>(kInlineBytes) + 1, 'x');
    for (const char* name : {"kept", "new"}) writeWholeFile(joinPath(base, name), large);
    writeWholeFile(joinPath(base, "small"), "s");
    std::optional<OpenFileCache::Found> reader = open("kept");
    ASSERT_NE(reader->file, nullptr);
    (void)open("small");
    ASSERT_EQ(cache.size(), 2u);
    const int before = openDescriptors(::getpid());
    {
        DescriptorShortage shortage;
        (void)shortage.ranOut(1);  // a shortage under way
        ASSERT_TRUE(DescriptorShortage::anyShort());
        EXPECT_EQ(contentOf(open("new").file), large);
        EXPECT_EQ(cache.size(), 2u) << "served, not kept";
        reader.reset();
        EXPECT_EQ(cache.size(), 1u) << "only the file kept as its bytes";
        // Closed by a disk thread.
        EXPECT_TRUE(eventually([&] { return openDescriptors(::getpid()) <= before - 1; })) << before;
        resolved = 0;
        (void)open("small");
        EXPECT_EQ(resolved.load(), 0) << "the small file stayed";
    }
    EXPECT_FALSE(DescriptorShortage::anyShort());
    (void)open("new");
    EXPECT_EQ(cache.size(), 2u) << "kept again";
}

// Whether this process holds a lock (flock) on the file at `path`, as /proc/locks tells.
bool sharedLockHeld(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    const std::string owner = " " + std::to_string(::getpid()) + " ";
    const std::string file = ":" + std::to_string(info.st_ino) + " ";
    std::istringstream locks(readWholeFile("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        if (line.find(" FLOCK ") != std::string::npos && line.find(owner) != std::string::npos &&
            line.find(file) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// While descriptors run short, the idle sweep gives back within a period the descriptor of every file kept
// that nobody reads, however its readers went: here before the shortage began, while descriptors were
// plentiful and the files were kept for the next request (one of them with a copy in memory). Until
// then the sweep lets go of their locks and keeps them. A file being read stays until its reader lets go,
// and one kept as its bytes stays.
TEST_F(OpenFileCacheTest, WhileDescriptorsRunShortTheSweepGivesBackEveryKeptDescriptorNobodyReads) {
    constexpr int64_t kSweepMs = 50;
    OpenFileCache swept{OpenFileCache::kDefaultEntries, kInlineBytes, kSweepMs};
    const std::string large(static_cast<size_t>(kInlineBytes) + 1, 'x');
    for (const char* name : {"unread", "hot", "read"}) writeWholeFile(joinPath(base, name), large);
    writeWholeFile(joinPath(base, "small"), "s");
    (void)open("unread", &swept);
    for (int i = 0; i < OpenFileCache::kHotUses; ++i) (void)open("hot", &swept);
    ASSERT_TRUE(eventually([&] { return swept.copies() == 1; }));
    std::optional<OpenFileCache::Found> reader = open("read", &swept);
    (void)open("small", &swept);
    ASSERT_EQ(swept.size(), 4u);
    // The sweep lets go of the locks of those nobody reads, and keeps them.
    const auto locked = [&](const char* name) { return sharedLockHeld(joinPath(base, name)); };
    ASSERT_TRUE(eventually([&] { return !locked("unread") && !locked("hot"); }));
    EXPECT_TRUE(locked("read"));
    EXPECT_EQ(swept.size(), 4u);
    const int before = openDescriptors(::getpid());
    {
        DescriptorShortage shortage;
        (void)shortage.ranOut(1);  // a shortage under way
        ASSERT_TRUE(DescriptorShortage::anyShort());
        EXPECT_TRUE(eventually([&] { return swept.size() == 2u; })) << swept.size();
        EXPECT_TRUE(eventually([&] { return openDescriptors(::getpid()) <= before - 2; })) << before;
        EXPECT_EQ(swept.copies(), 0u);
        EXPECT_EQ(contentOf(reader->file), large);
        reader.reset();
        EXPECT_EQ(swept.size(), 1u) << "only the file kept as its bytes";
    }
}

// Several threads look files up while one of them is replaced again and again: every reader gets a
// whole version of it, and the last version is what stays.
TEST_F(OpenFileCacheTest, ConcurrentLookUpsGetWholeVersions) {
    const auto version = [](int i) { return std::string(100 + i * 200, static_cast<char>('a' + i % 26)); };
    writeWholeFile(joinPath(base, "steady"), std::string(kInlineBytes * 2, 's'));
    replaceByRename("changing", version(0));
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                for (const char* name : {"steady", "changing"}) {
                    const OpenFileCache::Found found = open(name);
                    ASSERT_NE(found.file, nullptr) << name;
                    const std::string bytes = contentOf(found.file);
                    ASSERT_EQ(bytes.find_first_not_of(bytes[0]), std::string::npos) << name << " is torn";
                }
            }
        });
    }
    for (int i = 1; i < 200; ++i) replaceByRename("changing", version(i));
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(read("changing"), version(199));
}

// Bytes that tell every offset apart, so that a copy with a piece out of place shows.
std::string patterned(size_t size, int seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251 + static_cast<size_t>(seed) * 7) & 0xff);
    return bytes;
}

// A kept file asked for again is copied into memory: the requests after it get the copy,
// with the file's bytes, size and time; a look-up in memory alone gets it too.
TEST_F(OpenFileCacheTest, AFileAskedForAgainIsServedFromACopyInMemory) {
    const std::string bytes = patterned(300 * 1024 + 17, 1);
    writeWholeFile(joinPath(base, "clip.mp4"), bytes);
    const OpenFileCache::Found first = open("clip.mp4");
    ASSERT_NE(first.file, nullptr);
    EXPECT_FALSE(first.file->memory() != nullptr);
    EXPECT_EQ(contentOf(open("clip.mp4").file), bytes);
    ASSERT_TRUE(eventually([&] { return cache.copies() == 1; }));
    const OpenFileCache::Found copied = open("clip.mp4");
    ASSERT_TRUE(copied.file->memory() != nullptr);
    EXPECT_EQ(contentOf(copied.file), bytes);
    EXPECT_EQ(copied.file->size(), first.file->size());
    EXPECT_EQ(copied.file->modifiedMs(), first.file->modifiedMs());
    EXPECT_EQ(copied.file->path(), first.file->path());
    const std::optional<OpenFileCache::Found> found = find("clip.mp4");
    ASSERT_TRUE(found && found->file);
    EXPECT_TRUE(found->file->memory() != nullptr);
    EXPECT_EQ(contentOf(found->file), bytes);
}

// Each change made behind a file with a copy is seen by the next request, which gets the new bytes; a
// reader of the copy from before keeps the bytes it had.
TEST_F(OpenFileCacheTest, TheNextRequestAfterAChangeGetsTheNewBytesNotTheCopy) {
    const std::string name = "clip.mp4";
    const std::string original = patterned(200 * 1024, 2);
    const struct {
        const char* change;
        std::function<void()> make;
        std::string expected;
    } cases[] = {
        {"renamed over", [&] { replaceByRename(name, patterned(200 * 1024, 3)); }, patterned(200 * 1024, 3)},
        {"truncated and written", [&] { writeWholeFile(joinPath(base, name), patterned(90 * 1024, 4)); },
         patterned(90 * 1024, 4)},
        {"written in place", [&] { overwriteInPlace(name, "changed"); }, "changed" + original.substr(7)},
    };
    for (const auto& step : cases) {
        SCOPED_TRACE(step.change);
        replaceByRename(name, original);
        (void)read(name);
        (void)read(name);
        ASSERT_TRUE(eventually([&] { return cache.copies() == 1; }));
        const OpenFileCache::Found before = open(name);
        ASSERT_TRUE(before.file->memory() != nullptr);
        step.make();
        EXPECT_EQ(read(name), step.expected);
        EXPECT_EQ(contentOf(before.file), original) << "a copy never changes";
    }
}

// However many files are made hot, the copies never hold more than the budget, and the charge goes
// back with the last reader: the copies nobody sends make room for a new one (the least recently used
// first), a copy being read is not dropped for it, and a file above a quarter of the budget is never
// copied.
TEST_F(OpenFileCacheTest, CopiesStayWithinTheirBudget) {
    constexpr int64_t kFileBytes = 200 * 1024;
    CopyBudget budget(1024 * 1024);  // room for five such files
    {
        OpenFileCache copying(OpenFileCache::kDefaultEntries, kInlineBytes, OpenFileCache::kIdleMs, budget);
        const auto hot = [&](const std::string& name) {
            (void)open(name, &copying);
            return open(name, &copying);
        };
        const auto copied = [&](const std::string& name) {
            const std::optional<OpenFileCache::Found> found = copying.find(joinPath(base, name));
            return found && found->file && found->file->memory() != nullptr;
        };
        writeWholeFile(joinPath(base, "large"), patterned(static_cast<size_t>(budget.limit() / 4 + 1), 9));
        (void)hot("large");
        writeWholeFile(joinPath(base, "f0"), patterned(kFileBytes, 0));
        (void)hot("f0");
        ASSERT_TRUE(eventually([&] { return copied("f0"); }));
        // Read all along: its copy stays.
        const OpenFileCache::Found reading = open("f0", &copying);
        ASSERT_TRUE(reading.file->memory() != nullptr);
        for (int i = 1; i < 12; ++i) {
            const std::string name = "f" + std::to_string(i);
            writeWholeFile(joinPath(base, name), patterned(kFileBytes, i));
            (void)hot(name);
            ASSERT_TRUE(eventually([&] { return copied(name); })) << name;
            EXPECT_LE(budget.used(), budget.limit()) << name;
            EXPECT_LE(copying.copies(), 5u) << name;
            EXPECT_EQ(contentOf(open(name, &copying).file), patterned(kFileBytes, i)) << name;
        }
        EXPECT_TRUE(copied("f0")) << "a copy being read was dropped";
        EXPECT_FALSE(copied("large"));
        EXPECT_EQ(contentOf(reading.file), patterned(kFileBytes, 0));
    }
    // The cache gone and its readers with it, nothing is charged any more.
    EXPECT_TRUE(eventually([&] { return budget.used() == 0; }));
}


// The system's setting of transparent huge pages ("always [madvise] never"): with `never` no copy has a
// huge page, and a copy that wasted one would not show in the resident memory.
std::string hugePageSetting() {
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    std::getline(setting, line);
    return line.empty() ? "(not known)" : line;
}

// The flags the kernel gives the mapping of this process that holds `address` (smaps' VmFlags: "hg" for
// huge pages asked for, "nh" for none); "" when no mapping holds it.
std::string mappingFlagsAt(const void* address) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> start >> dash >> end && dash == '-') {
            inside = start <= at && at < end;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line.substr(8) + " ";
    }
    return "";
}

// What a copy maps is what the budget charges, for files of every size: a small file in whole 4 KiB pages
// that never become huge, a large one in huge pages from a huge page's edge, each whole 2 MiB and a last
// piece of 1 MiB or more in one, and a shorter last piece in small pages; never more than 1 MiB beyond
// the file.
TEST_F(OpenFileCacheTest, ACopyIsChargedWhatItMaps) {
    std::printf("transparent huge pages: %s\n", hugePageSetting().c_str());
    const bool hugePagesKnown = hugePageSetting() != "(not known)";
    constexpr int64_t kKiB = 1024, kMiB = 1024 * 1024;
    const struct {
        int64_t size;
        int64_t mapped;
        int64_t huge;
    } sizes[] = {
        {1, 4 * kKiB, 0},
        {4 * kKiB, 4 * kKiB, 0},
        {20 * kKiB, 20 * kKiB, 0},
        {20 * kKiB + 1, 24 * kKiB, 0},
        {kMiB - 1, kMiB, 0},
        {kMiB, 2 * kMiB, 2 * kMiB},
        {2 * kMiB - 1, 2 * kMiB, 2 * kMiB},
        {2 * kMiB + 1, 2 * kMiB + 4 * kKiB, 2 * kMiB},
        {3 * kMiB - 1, 3 * kMiB, 2 * kMiB},
        {3 * kMiB + 1, 4 * kMiB, 4 * kMiB},
        {64 * kMiB, 64 * kMiB, 64 * kMiB},
    };
    for (const auto& expected : sizes) {
        SCOPED_TRACE(expected.size);
        EXPECT_EQ(OpenedFile::copyFootprint(expected.size), expected.mapped);
        EXPECT_EQ(OpenedFile::hugeCopyBytes(expected.size), expected.huge);
        CopyBudget budget(256 * kMiB);
        {
            // Nothing kept as its bytes: the tiny files are copied too.
            OpenFileCache copying(OpenFileCache::kDefaultEntries, 0, OpenFileCache::kIdleMs, budget);
            const std::string name = "f" + std::to_string(expected.size);
            const std::string bytes = patterned(static_cast<size_t>(expected.size), 5);
            writeWholeFile(joinPath(base, name), bytes);
            (void)open(name, &copying);
            (void)open(name, &copying);
            std::shared_ptr<OpenedFile> copy;
            ASSERT_TRUE(eventually([&] {
                const std::optional<OpenFileCache::Found> found = copying.find(joinPath(base, name));
                if (found && found->file && found->file->memory() != nullptr) copy = found->file;
                return copy != nullptr;
            }));
            EXPECT_EQ(copy->mappedBytes(), expected.mapped);
            EXPECT_EQ(budget.used(), copy->mappedBytes()) << "charged what it maps";
            EXPECT_GE(copy->mappedBytes(), expected.size);
            EXPECT_LE(copy->mappedBytes() - expected.size, expected.size < kMiB ? 4 * kKiB - 1 : kMiB);
            EXPECT_EQ(contentOf(copy), bytes);
            if (expected.huge > 0) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(copy->memory()) % (2 * kMiB), 0u) << "at a huge page's edge";
            }
            // The kernel's marks, where it has transparent huge pages at all.
            if (!hugePagesKnown) continue;
            const std::string smallPart = mappingFlagsAt(copy->memory() + expected.huge);
            if (expected.huge > 0) {
                const std::string hugePart = mappingFlagsAt(copy->memory());
                EXPECT_NE(hugePart.find(" hg "), std::string::npos) << "huge pages asked for: " << hugePart;
            }
            if (expected.mapped > expected.huge) {
                EXPECT_NE(smallPart.find(" nh "), std::string::npos) << "small pages never become huge: " << smallPart;
            }
        }
        EXPECT_TRUE(eventually([&] { return budget.used() == 0; }));
    }
}

// 1,000 hot files of 20 KiB, each asked for twice: each copy is charged what it maps, 20 KiB, and the
// process grows by about that, not by a huge page per file (2 GB where huge pages are given: the setting
// is logged, since with `never` that fault would not show).
TEST_F(OpenFileCacheTest, AThousandSmallHotFilesAreChargedWhatTheyHold) {
    std::printf("transparent huge pages: %s\n", hugePageSetting().c_str());
    constexpr int kFiles = 1000;
    constexpr int64_t kFileBytes = 20 * 1024;
    CopyBudget budget(int64_t{256} << 20);
    OpenFileCache copying(OpenFileCache::kDefaultEntries, kInlineBytes, OpenFileCache::kIdleMs, budget);
    for (int i = 0; i < kFiles; ++i) writeWholeFile(joinPath(base, "h" + std::to_string(i)), patterned(kFileBytes, i));
    const int64_t before = processStatusBytes(getpid(), "VmRSS");
    for (int time = 0; time < 2; ++time) {
        for (int i = 0; i < kFiles; ++i) (void)open("h" + std::to_string(i), &copying);
    }
    ASSERT_TRUE(eventually([&] { return copying.copies() == static_cast<size_t>(kFiles); }))
        << copying.copies() << " copies";
    int64_t mapped = 0;
    for (int i = 0; i < kFiles; ++i) {
        const std::optional<OpenFileCache::Found> found = copying.find(joinPath(base, "h" + std::to_string(i)));
        ASSERT_TRUE(found && found->file && found->file->memory() != nullptr) << i;
        mapped += found->file->mappedBytes();
    }
    const int64_t grown = processStatusBytes(getpid(), "VmRSS") - before;
    std::printf("1,000 copies of 20 KiB: %lld bytes charged, %lld mapped, the process grew by %lld\n",
                static_cast<long long>(budget.used()), static_cast<long long>(mapped), static_cast<long long>(grown));
    EXPECT_EQ(mapped, kFiles * kFileBytes);
    EXPECT_EQ(budget.used(), mapped) << "charged what they map";
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps several bytes of shadow for each byte the process touches, so what the
    // process grows by says nothing of what the copies map: the build without it checks that.
    std::printf("the process's growth is not checked under ThreadSanitizer\n");
#else
    // Their 20 MB and what the test's own reads and the sanitizer's memory take beside them.
    EXPECT_LT(grown, budget.used() + (int64_t{64} << 20));
#endif
}

// A change that no watch sees, a rewrite through a second hard link made in another folder, is found by
// the check of the kept file within about kCheckMs of a request: for a copied file, a file kept as its
// bytes and a kept descriptor; the link kept (the file has two names from then on, and is not kept
// again) and the link taken away again (only its times and size tell).
TEST_F(OpenFileCacheTest, AChangeThroughAnotherHardLinkIsFoundByTheNextCheck) {
    const std::string elsewhere = folder.file("elsewhere");
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    CopyBudget noCopies(0);
    OpenFileCache uncopied(OpenFileCache::kDefaultEntries, kInlineBytes, OpenFileCache::kIdleMs, noCopies);
    const struct {
        const char* kept;
        size_t size;
        OpenFileCache* in;
    } cases[] = {
        {"copied", 200 * 1024, &cache},
        {"as its bytes", 300, &cache},
        {"a descriptor", 100 * 1024, &uncopied},
    };
    int seed = 20;
    for (const auto& kept : cases) {
        for (const bool linkStays : {true, false}) {
            SCOPED_TRACE(std::string(kept.kept) + (linkStays ? ", the link kept" : ", the link taken away"));
            const std::string name = std::string("linked-") + std::to_string(seed);
            const std::string original = patterned(kept.size, seed++);
            // The same size, so that the times alone tell for the bytes kept; a kept descriptor reads the
            // file as it is now, so its size is what would be old.
            const std::string changed = patterned(kept.in == &uncopied ? kept.size + 1000 : kept.size, seed++);
            writeWholeFile(joinPath(base, name), original);
            const auto read = [&] {
                const OpenFileCache::Found found = open(name, kept.in);
                return found.file ? contentOf(found.file) : std::string();
            };
            EXPECT_EQ(read(), original);
            EXPECT_EQ(read(), original);
            if (kept.in == &cache && kept.size > static_cast<size_t>(kInlineBytes)) {
                ASSERT_TRUE(eventually([&] {
                    const std::optional<OpenFileCache::Found> found = cache.find(joinPath(base, name));
                    return found && found->file && found->file->memory() != nullptr;
                }));
            }
            const std::string link = elsewhere + "/" + name;
            ASSERT_EQ(::link(joinPath(base, name).c_str(), link.c_str()), 0);
            writeWholeFile(link, changed);
            if (!linkStays) {
                ASSERT_EQ(::unlink(link.c_str()), 0);
            }
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(eventually([&] { return read() == changed; }, std::chrono::seconds(10)))
                << "still the old bytes";
            std::printf("%s, %s: new after %lld ms\n", kept.kept, linkStays ? "link kept" : "link taken away",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count()));
            if (linkStays) {
                ASSERT_EQ(::unlink(link.c_str()), 0);
            }
        }
    }
}

// A kept file that nobody asked for during kUncheckedMs is checked before its next request is answered:
// a look-up in memory alone gives nothing for it (its request goes to the disk threads), and the look-up
// there finds a change that no watch saw and serves the file as it is now, at once.
TEST_F(OpenFileCacheTest, AFileUnaskedForAWhileIsCheckedBeforeItIsAnswered) {
    const std::string elsewhere = folder.file("elsewhere");
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    const std::string name = "paused.html";
    writeWholeFile(joinPath(base, name), "<p>before</p>");
    EXPECT_EQ(read(name), "<p>before</p>");
    EXPECT_EQ(read(name), "<p>before</p>");
    std::this_thread::sleep_for(std::chrono::milliseconds(OpenFileCache::kUncheckedMs + 200));
    ASSERT_EQ(::link(joinPath(base, name).c_str(), (elsewhere + "/" + name).c_str()), 0);
    writeWholeFile(elsewhere + "/" + name, "<p>after!</p>");
    ASSERT_EQ(::unlink((elsewhere + "/" + name).c_str()), 0);
    const uint64_t checks = cache.checks();
    EXPECT_FALSE(find(name)) << "not answered from memory after the pause";
    EXPECT_EQ(read(name), "<p>after!</p>") << "the first request after the pause";
    EXPECT_EQ(cache.checks(), checks + 1);
}

// A file system whose disk does not answer holds one check of an entry at a time: the requests meanwhile,
// however long it holds, are answered from memory as the entry is, and the check starts no other; once
// the disk answers, the checks go on.
TEST_F(OpenFileCacheTest, AHeldDiskHoldsOneCheckAndTheFileIsServedMeanwhile) {
    const std::string name = "page.html";
    const std::string path = joinPath(base, name);
    writeWholeFile(path, "<p>kept</p>");
    ASSERT_NE(open(name).file, nullptr);
    const uint64_t before = cache.checks();
    std::this_thread::sleep_for(std::chrono::milliseconds(OpenFileCache::kCheckMs + 100));
    // Asked for again within kUncheckedMs of the keeping: the check is started, the request answered.
    DiskWriterPool::stallWritersNamed(base);
    struct Release {
        ~Release() { DiskWriterPool::releaseStalledWriters(); }
    } release;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(OpenFileCache::kUncheckedMs + 1000);
    int answered = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::optional<OpenFileCache::Found> found = find(name);
        ASSERT_TRUE(found && found->file) << "answered from memory while the check is held, request " << answered;
        EXPECT_EQ(contentOf(found->file), "<p>kept</p>");
        ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(cache.checks(), before + 1) << "one check under way, after " << answered << " requests";
    DiskWriterPool::releaseStalledWriters();
    EXPECT_TRUE(eventually([&] {
        (void)find(name);
        return cache.checks() > before + 1;
    })) << "checked again once the first returned";
}

}  // namespace
