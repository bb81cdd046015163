// The log of a pulled source that stays down: the reason with the number of tries for the first three
// failed attempts of a run, then at most once a minute or at a reason new to the run, and the reopening
// with the count; pulls that end without media likewise, under the URL as configured.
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
        const pullfailurelog::Attempt attempt = pullfailurelog::failed(camera, "connection refused");
        EXPECT_EQ(attempt.tries, second + 1);
        if (attempt.logged) logged.push_back(attempt.tries);
        pullfailurelog::logFailure(attempt, camera, "connection refused");
        clock.advanceMs(1000);
    }
    EXPECT_EQ(logged, (std::vector<int64_t>{1, 2, 3, 63, 123}));
    EXPECT_TRUE(log.contains("ERROR Open rtsp://camera-a/stream error: connection refused\n"))
        << log.text();
    for (const char* tries : {"2", "3", "63", "123"}) {
        EXPECT_TRUE(log.contains(std::string("WARN source rtsp://camera-a/stream still cannot be opened after ") +
                                 tries + " tries: connection refused\n"))
            << tries << "\n" << log.text();
    }
    EXPECT_FALSE(log.contains("s3cret")) << "passwords and tokens stay out of the log";
    EXPECT_FALSE(log.contains("token"));

    EXPECT_EQ(pullfailurelog::failed(other, "connection refused").tries, 1) << "each source has its own run";
    pullfailurelog::opened(camera);
    EXPECT_TRUE(log.contains("INFO Open rtsp://camera-a/stream works again after 150 failed attempts\n")) << log.text();
    const pullfailurelog::Attempt again = pullfailurelog::failed(camera, "connection refused");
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
    const std::string seen = "it answered its set-up and sent no packet that could be read";
    for (int second = 0; second < 70; ++second) {
        pullfailurelog::ended(camera, false, ending, seen);
        clock.advanceMs(1000);
    }
    const std::string line = "WARN pull of rtspl://camera-d/stream ended without media: " + ending + "; " + seen;
    EXPECT_TRUE(log.contains(line + "\n")) << log.text();
    for (const char* tries : {"2", "3", "63"}) {
        EXPECT_TRUE(log.contains(line + " (" + tries + " pulls in a row have ended without media)\n"))
            << tries << "\n" << log.text();
    }
    EXPECT_FALSE(log.contains("(4 pulls")) << log.text();
    EXPECT_FALSE(log.contains("s3cret"));

    pullfailurelog::ended(camera, true, "", "");
    const std::string before = log.text();
    pullfailurelog::ended(camera, false, ending, seen);
    EXPECT_NE(log.text().find(line + "\n", before.size()), std::string::npos) << "a new run after media came";
    pullfailurelog::ended(camera, true, "", "");
}

// A camera whose pulls end without media in more than one way, asked again every second: a way new to the
// run (a session it ends, then one it answers and keeps quiet until the pull is stopped) is said at once,
// with the run's count; a way the run has had waits for the minute's line, as the rest do.
TEST(PullFailureLogTest, AWayOfEndingWithoutMediaNewToTheRunIsSaidAtOnceAndAnOldOneWaitsForTheMinute) {
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    testsupport::LogCapture log;
    const std::string camera = "rtsplt://camera-e/stream";
    const std::string seen = "it answered its set-up and sent no packet that could be read";
    const std::string quiet = "its source sent nothing for 10 s: it answered its set-up and sent no media";
    struct Step {
        const char* what;
        bool quiet;
        const char* said;  // the line's count behind it, or nothing when the attempt is not logged
    };
    const std::vector<Step> steps = {{"first", false, ""},
                                     {"second", false, " (2 pulls in a row have ended without media)"},
                                     {"third", false, " (3 pulls in a row have ended without media)"},
                                     {"fourth", false, nullptr},
                                     {"goes quiet", true, " (5 pulls in a row have ended without media)"},
                                     {"quiet again", true, nullptr},
                                     {"ends its session again", false, nullptr}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const size_t before = log.text().size();
        if (step.quiet) {
            pullfailurelog::stoppedWhileQuiet(camera, false, quiet);
        } else {
            pullfailurelog::ended(camera, false, "the source ended its session", seen);
        }
        const std::string added = log.text().substr(before);
        const std::string line = step.quiet ? "WARN pull of " + camera + " stopped: " + quiet
                                            : "WARN pull of " + camera + " ended without media: the source ended its "
                                                                         "session; " + seen;
        EXPECT_EQ(added, step.said == nullptr ? "" : line + step.said + "\n");
        clock.advanceMs(1000);
    }
    clock.advanceMs(60000);
    pullfailurelog::ended(camera, false, "the source ended its session", seen);
    EXPECT_TRUE(log.contains("(8 pulls in a row have ended without media)\n")) << "the minute's line";
    // A pull stopped while quiet after its media is said whatever the run, and ends it.
    pullfailurelog::stoppedWhileQuiet(camera, true, "its source sent nothing for 10 s: before that it sent 40 packets");
    EXPECT_TRUE(log.contains("WARN pull of " + camera + " stopped: its source sent nothing for 10 s: before that it "
                             "sent 40 packets\n"))
        << log.text();
    const size_t before = log.text().size();
    pullfailurelog::stoppedWhileQuiet(camera, false, quiet);
    EXPECT_EQ(log.text().substr(before), "WARN pull of " + camera + " stopped: " + quiet + "\n") << "a new run";
    pullfailurelog::ended(camera, true, "", "");
}

}  // namespace
