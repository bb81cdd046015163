/*
 * Tests rewriteServerLogConfig on a log4j file. A stale FILE appender path is repointed to the
 * folder's logs/rtmpServer.log, other lines are kept, and no .bak is left. A file already pointing
 * there is left byte- and inode-identical. A missing file prints one line and is not created.
 */
#include "zelkhub/LogConfig.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using testsupport::readWholeFile;
using testsupport::writeWholeFile;

TEST(RewriteLogConfig, PointsTheFileAppenderAtTheLogsFolderAndKeepsEverythingElse) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("log4j.properties");
    writeWholeFile(path,
                   "# comment\n"
                   "log4j.rootCategory=DEBUG, FILE\n"
                   "log4j.appender.FILE.fileName=old/rtmpServer.log\n"
                   "log4j.appender.FILE.layout=org.apache.log4j.BasicLayout");
    // The folder ends with '/', and the expected path appends "logs/rtmpServer.log" straight after
    // it.
    rewriteServerLogConfig(path, "/srv/zelk/");
    // The input has no final newline, yet the rewritten text ends with one.
    EXPECT_EQ(readWholeFile(path),
              "# comment\n"
              "log4j.rootCategory=DEBUG, FILE\n"
              "log4j.appender.FILE.fileName=/srv/zelk/logs/rtmpServer.log\n"
              "log4j.appender.FILE.layout=org.apache.log4j.BasicLayout\n");
    EXPECT_NE(::access((path + ".bak").c_str(), F_OK), 0);
}

TEST(RewriteLogConfig, FileAlreadyPointingThereIsNotTouched) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("log4j.properties");
    // A CRLF ending and no final newline, which a rewrite would normalise as the first test shows.
    const std::string text = "log4j.appender.FILE.fileName=/srv/zelk/logs/rtmpServer.log\r\nno newline at end";
    writeWholeFile(path, text);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    rewriteServerLogConfig(path, "/srv/zelk/");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(readWholeFile(path), text);
    // An unchanged inode shows the file was not replaced by a newly written one.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_NE(::access((path + ".bak").c_str(), F_OK), 0);
}

TEST(RewriteLogConfig, MissingFilePrintsOneLineAndCreatesNothing) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("log4j.properties");
    testing::internal::CaptureStdout();
    rewriteServerLogConfig(path, "/srv/zelk/");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open log4cpp file error\n");
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}
