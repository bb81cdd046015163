// What stands where a recording or segment file is to be written: only a regular file is opened, and
// it is opened blocking; a FIFO (with a reader or none), a device or a link to one is refused at once
// with an ERROR, as is the same through File64, which every recording writes through.
#include "common/File64.h"
#include "common/OpenForWriting.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

using testsupport::TempFolder;

TEST(OpenForWriting, OnlyARegularFileIsOpenedAndWhatElseStandsThereIsRefusedAtOnce) {
    TempFolder folder;
    testsupport::writeWholeFile(folder.file("old.ts"), "old bytes");
    ASSERT_EQ(::mkfifo(folder.file("fifo.ts").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(folder.file("read.ts").c_str(), 0644), 0);
    ASSERT_EQ(::symlink(folder.file("fifo.ts").c_str(), folder.file("link.ts").c_str()), 0);
    ASSERT_EQ(::mkdir(folder.file("folder.ts").c_str(), 0755), 0);
    // Someone reads this FIFO: an open that does not wait succeeds on it, and is refused all the same.
    const int reader = ::open(folder.file("read.ts").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct Case {
        const char* path;     // in the folder, or absolute
        int result;           // 0: a descriptor
        int error;            // with -1
        const char* refusal;  // with kNotRegularFile: what the ERROR says it is
    };
    const Case cases[] = {
        {"new.ts", 0, 0, nullptr},
        {"old.ts", 0, 0, nullptr},
        {"fifo.ts", kNotRegularFile, 0, "a FIFO"},
        {"read.ts", kNotRegularFile, 0, "a FIFO"},
        {"link.ts", kNotRegularFile, 0, "a FIFO"},
        {"/dev/null", kNotRegularFile, 0, "a character device"},
        {"folder.ts", -1, EISDIR, nullptr},
        {"missing/new.ts", -1, ENOENT, nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.path);
        const std::string path = test.path[0] == '/' ? std::string(test.path) : folder.file(test.path);
        testsupport::LogCapture log;
        errno = 0;
        const int file = openRegularFileForWriting(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int error = errno;
        if (test.result == 0) {
            ASSERT_GE(file, 0);
            EXPECT_EQ(fcntl(file, F_GETFL) & O_NONBLOCK, 0) << "writes wait for the disk as usual";
            EXPECT_EQ(fcntl(file, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            EXPECT_EQ(::write(file, "new", 3), 3);
            ::close(file);
            EXPECT_EQ(testsupport::readWholeFile(path), "new");
        } else {
            EXPECT_EQ(file, test.result);
            if (test.result == -1) {
                EXPECT_EQ(error, test.error);
            }
        }
        if (test.refusal != nullptr) {
            EXPECT_TRUE(log.contains("ERROR " + path + " is " + test.refusal +
                                     ", not a regular file: it is not opened for writing"))
                << log.text();
        } else {
            EXPECT_EQ(log.text(), "");
        }
    }
    ::close(reader);
}

TEST(OpenForWriting, AFileOpenedForWritingThroughFile64IsARegularFileOnly) {
    TempFolder folder;
    ASSERT_EQ(::mkfifo(folder.file("record.flv").c_str(), 0644), 0);
    testsupport::LogCapture log;
    File64 fifo;
    EXPECT_FALSE(fifo.open(folder.file("record.flv").c_str(), false, false));
    EXPECT_TRUE(log.contains("ERROR " + folder.file("record.flv") + " is a FIFO")) << log.text();
    File64 regular;
    ASSERT_TRUE(regular.open(folder.file("record2.flv").c_str(), false, false));
    EXPECT_TRUE(regular.write("FLV", 3));
    EXPECT_TRUE(regular.close());
    EXPECT_EQ(testsupport::readWholeFile(folder.file("record2.flv")), "FLV");
}

}  // namespace
