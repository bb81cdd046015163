/*
 * Tests rewriteLogConfig on real files in a temporary folder: it points the log's fileName line at
 * the given path, and drops blank lines only when asked. A file that already names that path is
 * left alone, and a missing file is reported as unreadable.
 */
#include "common/LogConfig.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using testsupport::readWholeFile;
using testsupport::writeWholeFile;

namespace {

TEST(RewriteLogConfig, NamesTheGivenLogFileAndDropsBlankLinesWhenAsked) {
    // Each case pairs a blank-line mode with the whole text expected afterwards. Both cases start
    // from the same input.
    struct Case {
        BlankLines blankLines;
        const char* expected;
    };
    // The "\r\n" line counts as blank, since Drop removes it. With Keep it stays as it was, and in
    // both cases the last line gains a newline.
    const Case cases[] = {
        {BlankLines::Drop,
         "# relay\nlog4j.rootCategory=DEBUG, FILE\nlog4j.appender.FILE.fileName=/srv/zelk/logs/zelkrelay.log\n"
         "log4j.appender.FILE.layout=org.apache.log4j.BasicLayout\n"},
        {BlankLines::Keep,
         "# relay\n\nlog4j.rootCategory=DEBUG, FILE\n\r\nlog4j.appender.FILE.fileName=/srv/zelk/logs/zelkrelay.log\n"
         "\nlog4j.appender.FILE.layout=org.apache.log4j.BasicLayout\n"},
    };
    for (const Case& entry : cases) {
        // A fresh folder per case, so the second case rewrites the original text rather than the
        // first case's output.
        testsupport::TempFolder folder;
        const std::string path = folder.file("log4j-zelkrelay.properties");
        writeWholeFile(path,
                       "# relay\n\nlog4j.rootCategory=DEBUG, FILE\n\r\nlog4j.appender.FILE.fileName=logs/zelkrelay.log\n"
                       "\nlog4j.appender.FILE.layout=org.apache.log4j.BasicLayout");
        EXPECT_EQ(rewriteLogConfig(path, "/srv/zelk/logs/zelkrelay.log", entry.blankLines), LogConfigRewrite::Rewritten);
        EXPECT_EQ(readWholeFile(path), entry.expected);
    }
}

TEST(RewriteLogConfig, AFileAlreadyNamingTheLogIsNotTouchedEvenWithBlankLines) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("log4j-zelkrelay.properties");
    const std::string text = "\n\nlog4j.appender.FILE.fileName=/srv/zelk/logs/zelkrelay.log\n\n";
    writeWholeFile(path, text);
    // The inode is compared after the call: equal inodes show the file was not replaced by a new
    // one.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    EXPECT_EQ(rewriteLogConfig(path, "/srv/zelk/logs/zelkrelay.log", BlankLines::Drop), LogConfigRewrite::AlreadyThere);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(readWholeFile(path), text);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// The file is never created, so the read fails and the stat below must fail too.
TEST(RewriteLogConfig, AMissingFileIsLeftMissing) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("absent.properties");
    EXPECT_EQ(rewriteLogConfig(path, "/x.log", BlankLines::Drop), LogConfigRewrite::CannotRead);
    struct stat info {};
    EXPECT_NE(::stat(path.c_str(), &info), 0);
}

}  // namespace
