/*
 * Checks that levels 1 to 4 map to DEBUG, INFO, WARN and ERROR, and that 0 and 5 log nothing. Text
 * is logged verbatim, not used as a format string.
 */
#include "zelkhub/NetLibLogCallback.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

TEST(NetLibLogCallback, MapsLevelsAndLogsTextAsItStands) {
    testsupport::LogCapture log;
    netLibLogCallback(1, "one %s");
    netLibLogCallback(2, "two 100%");
    netLibLogCallback(3, "three");
    netLibLogCallback(4, "four %d");
    netLibLogCallback(0, "zero");
    netLibLogCallback(5, "five");
    EXPECT_EQ(log.text(), "DEBUG one %s\nINFO two 100%\nWARN three\nERROR four %d\n");
}
