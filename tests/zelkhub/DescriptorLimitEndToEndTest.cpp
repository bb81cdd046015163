// The built zelkhub and its limit of open descriptors: it raises its soft limit to the hard one at start
// and says so.
#include "tests/support/RtmpTestServer.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int kWaitMs = 30000;

TEST(DescriptorLimitEndToEnd, TheSoftLimitIsRaisedToTheHardOneAtStart) {
    RtmpTestServer::Options options;
    options.launcher = {"prlimit", "--nofile=200:1000"};
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    EXPECT_TRUE(server.waitForLog("[INFO] open descriptors: the limit is 1000, raised from 200 to the hard limit\n",
                                  kWaitMs))
        << server.log();
    const std::string limits = testsupport::readWholeFile("/proc/" + std::to_string(server.pid()) + "/limits");
    EXPECT_NE(limits.find("Max open files            1000                 1000"), std::string::npos) << limits;
}

}  // namespace
