// The log of a pulled source that stays down: the reason with the number of tries for the first three
// failed attempts of a run, then at most once a minute, and the reopening with the count; pulls that end
// without media likewise, under the URL as configured.
#include "relay/PullFailureLog.h"

#include "platform/Clock.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(PullFailureLogTest, ASourceDownForMinutesIsLoggedThreeTimesThenOnceAMinuteAndItsReopeningCountsTheTries) {
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    testsupport::LogCapture log;
    const std::string camera = "rtsp://admin:s3cret@camera-a/stream?token=abc";
    const std::string other = "rtsp://camera-b/stream";

    // Asked for again every second for two and a half minutes.
    std::vector<int64_t> logged;
    for (int64_t second = 0; second < 150; ++second) {
        const pullfailurelog::Attempt attempt = pullfailurelog::failed(camera);
        EXPECT_EQ(attempt.tries, second + 1);
        if (attempt.logged) logged.push_back(attempt.tries);
        pullfailurelog::logFailure(attempt, camera, "Connection refused");
        clock.advanceMs(1000);
    }
    EXPECT_EQ(logged, (std::vector<int64_t>{1, 2, 3, 63, 123}));
    EXPECT_TRUE(log.contains("ERROR Open rtsp://camera-a/stream error: Connection refused\n"))
        << log.text();
    for (const char* tries : {"2", "3", "63", "123"}) {
        EXPECT_TRUE(log.contains(std::string("WARN source rtsp://camera-a/stream still cannot be opened after ") +
                                 tries + " tries: Connection refused\n"))
            << tries << "\n" << log.text();
    }
    EXPECT_FALSE(log.contains("s3cret")) << "passwords and tokens stay out of the log";
    EXPECT_FALSE(log.contains("token"));

    EXPECT_EQ(pullfailurelog::failed(other).tries, 1) << "each source has its own run";
    pullfailurelog::opened(camera);
    EXPECT_TRUE(log.contains("INFO Open rtsp://camera-a/stream works again after 150 failed attempts\n")) << log.text();
    const pullfailurelog::Attempt again = pullfailurelog::failed(camera);
    EXPECT_EQ(again.tries, 1) << "a new run after it opened";
    EXPECT_TRUE(again.logged);
    pullfailurelog::opened(other);
    pullfailurelog::opened(camera);
}

TEST(PullFailureLogTest, ASourceThatOpensWithoutHavingFailedLogsNothing) {
    testsupport::LogCapture log;
    pullfailurelog::opened("rtsp://camera-c/stream");
    EXPECT_FALSE(log.contains("works again")) << log.text();
}

// A camera that answers and then breaks off before any media, asked again every second: the first three
// endings, then one a minute with the count, under its configured URL; a pull that brings media ends the
// run without a line.
TEST(PullFailureLogTest, PullsEndingWithoutMediaAreLoggedUnderTheirConfiguredUrlThreeTimesThenOnceAMinute) {
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    testsupport::LogCapture log;
    const std::string camera = "rtspl://admin:s3cret@camera-d/stream";
    const std::string ending = "the source ended its session";
    const std::string seen = "it answered its set-up and sent no packet";
    for (int second = 0; second < 70; ++second) {
        pullfailurelog::ended(camera, false, ending, seen);
        clock.advanceMs(1000);
    }
    const std::string line = "WARN pull of rtspl://camera-d/stream ended without media: " + ending + "; " + seen;
    EXPECT_TRUE(log.contains(line + "\n")) << log.text();
    for (const char* tries : {"2", "3", "63"}) {
        EXPECT_TRUE(log.contains(line + " (" + tries + " pulls in a row have)\n")) << tries << "\n" << log.text();
    }
    EXPECT_FALSE(log.contains("(4 pulls")) << log.text();
    EXPECT_FALSE(log.contains("s3cret"));

    pullfailurelog::ended(camera, true, "", "");
    const std::string before = log.text();
    pullfailurelog::ended(camera, false, ending, seen);
    EXPECT_NE(log.text().find(line + "\n", before.size()), std::string::npos) << "a new run after media came";
    pullfailurelog::ended(camera, true, "", "");
}

}  // namespace
