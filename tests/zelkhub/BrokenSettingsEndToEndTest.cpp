// The built zelkhub started with a conf/liveinfo.xml that lacks one quote: the log says where the file
// fails, and a channel added through the admin port or the HTTP admin API is refused, so that the file
// keeps every channel it holds.
#include "tests/support/AdminPortClient.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using testsupport::readWholeFile;

TEST(BrokenSettingsEndToEnd, ABrokenChannelFileIsReportedWhereItFailsAndNeverRewritten) {
    RtmpTestServer::Options options;
    // The third channel, on the file's second line, lacks the quote after its appname.
    options.extraChannels = "\n<live id=\"3\" appname=\"live livename=\"third\" />";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const std::string path = server.file("conf/liveinfo.xml");
    const std::string before = readWholeFile(path);

    const std::string error = "[ERROR] settings file " + path + " does not parse (line 2, column ";
    ASSERT_TRUE(server.waitForLog(error, 20000)) << server.log();
    const std::string log = server.log();
    const size_t column = log.find(error) + error.size();
    const size_t digits = log.find_first_not_of("0123456789", column);
    EXPECT_GT(digits, column) << log;
    EXPECT_EQ(log.compare(digits, 28, ": Error reading Attributes.)"), 0) << log;

    const std::string channel = R"({"appName":"live","name":"news","push":true})";
    EXPECT_EQ(testsupport::adminRequest(server.adminPort(), "AddLive", channel), "error");
    std::string status;
    EXPECT_EQ(testsupport::runProgram({"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                                       "-u", std::string(RtmpTestServer::kUser) + ":" + RtmpTestServer::kPassword,
                                       "--data-binary", channel, server.httpUrl("/admin/AddLive")},
                                      status),
              0);
    EXPECT_EQ(status, "500");

    EXPECT_EQ(readWholeFile(path), before);
    EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
    EXPECT_TRUE(server.waitForLog("live channels: settings file " + path + " does not parse (line 2, column ", 10000))
        << server.log();
}

}  // namespace
