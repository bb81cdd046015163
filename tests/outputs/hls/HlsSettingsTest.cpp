// The hls settings of conf/startup.xml as the TS engines take them.
#include "outputs/hls/HlsSettings.h"
#include "server/config/ServerStartupInfo.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

namespace {

TEST(HlsSettings, ADurationOrSliceNumBelowOneBecomesOneWithAWarning) {
    ServerStartupInfo startup;
    startup.hlsDuration = 0;
    startup.hlsSliceNum = -2;
    testsupport::LogCapture log;
    // Each value below 1 is raised to 1, and each gets its own warning line that names the value
    // read.
    const HlsSettings settings = hlsSettingsOf(startup);
    EXPECT_EQ(1, settings.durationSeconds);
    EXPECT_EQ(1, settings.sliceNum);
    EXPECT_TRUE(log.contains("hls duration 0 is below 1 second, 1 is used")) << log.text();
    EXPECT_TRUE(log.contains("hls slicenum -2 is below 1, 1 is used")) << log.text();

    // The same startup object, given values of 1 or more, passes them through unchanged.
    startup.hlsDuration = 2;
    startup.hlsSliceNum = 5;
    const HlsSettings kept = hlsSettingsOf(startup);
    EXPECT_EQ(2, kept.durationSeconds);
    EXPECT_EQ(5, kept.sliceNum);
}

}  // namespace
