#include "common/DescriptorLimit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>

#include "tests/support/LogCapture.h"

namespace {

// Started with a soft limit below its hard one, a program raises it to the hard one and says from what;
// a second call finds nothing to raise and says so.
TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOneAndTheFigureLogged) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 128) GTEST_SKIP() << "the hard limit is no figure to test";
    rlimit lowered = before;
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::string hard = std::to_string(before.rlim_max);
    {
        testsupport::LogCapture log;
        raiseDescriptorLimit();
        rlimit now{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
        EXPECT_EQ(now.rlim_cur, before.rlim_max);
        EXPECT_EQ(descriptorLimitText(), hard);
        EXPECT_TRUE(log.contains("open descriptors: the limit is " + hard + ", raised from 64 to the hard limit\n"))
            << log.text();
    }
    testsupport::LogCapture again;
    raiseDescriptorLimit();
    EXPECT_TRUE(again.contains("open descriptors: the limit is " + hard + ", the hard limit\n")) << again.text();
    ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
