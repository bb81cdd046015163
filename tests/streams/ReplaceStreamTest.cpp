// Scheduled replacement on a manual clock: a file replaces the live input during its window, again and
// again, with timestamps that never go back; the live input in the window is neither sent nor written;
// windows past midnight, the first of overlapping windows, and the quiet first seconds.
#include "streams/ClientBroadcastStreamWithReplace.h"

#include "platform/Clock.h"
#include "streams/TimeShiftFiles.h"
#include "tests/streams/ScriptedFiles.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace {

using testsupport::eventually;

// Starts from fastTimings, makes the first window check immediate and polls the windows every 2
// ms, so a stream notices within milliseconds that the wall clock has entered or left a window.
ClientBroadcastStream::Timings replaceTimings() {
    ClientBroadcastStream::Timings timings = fastTimings();
    timings.replaceFirstCheckMs = 0;
    timings.replacePollMs = 2;
    return timings;
}

class ReplaceStreamTest : public testing::Test {
protected:
    // override_ takes clock_, which is declared before it and so is already built; swapping the
    // two declarations would hand it an unconstructed clock.
    ReplaceStreamTest() : override_(clock_) {}

    // Sets everything but start(); a test that wants other timings calls setTimings again after
    // this, which overrides replaceTimings.
    void configure(ClientBroadcastStreamWithReplace& stream, const std::vector<ReplaceWindow>& windows) {
        stream.setApp("live");
        stream.setName("ch");
        stream.setTimings(replaceTimings());
        stream.setReplaces(windows);
    }
    // Moves the clock on in 10 ms steps until the condition holds (the file is paced by it).
    template <class Condition>
    bool advanceUntil(Condition condition) {
        return eventually([&] {
            if (condition()) return true;
            // Only the manual clock paces the file, so each failed look moves it 10 ms, then
            // sleeps 1 ms of real time to let the stream's threads act on the new time before
            // checking again.
            clock_.advanceMs(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return condition();
        });
    }

    platform::ManualClock clock_;
    platform::ScopedClockOverride override_;
    ScriptedFiles files_;
};

TEST_F(ReplaceStreamTest, TheFileReplacesTheLiveInputInItsWindowAndTheTimelineNeverGoesBack) {
    const std::string file = files_.add("ad.flv", {{'D', 0}, {'K', 0}, {'A', 20}, {'I', 40}});
    testsupport::TempFolder data;
    clock_.setWallMs(localWallMs(2026, 3, 10, 9, 59, 50));
    ClientBroadcastStreamWithReplace stream;
    configure(stream, {{"10:00:00", "10:01:00", file}});
    // With playback on and a data folder set, the stream writes time-shift files, which are read
    // back below to show that the dropped frame was never written.
    stream.setPlayback(true);
    stream.setDataFolder(data.path() + "ch");
    RecordingConsumer player;
    stream.subscribe(&player);
    testsupport::LogCapture log;
    stream.start();
    for (int t = 1000; t <= 6000; t += 1000) stream.pushMessage(videoMessage({0x17, 0x01, 0x55}, t).get());
    ASSERT_EQ(player.count(), 6u);
    EXPECT_EQ(player.received().back().timestamp, 5000) << "the live input's timeline starts at 0";

    clock_.setWallMs(localWallMs(2026, 3, 10, 10, 0, 0));
    // The window check runs on the stream's own poll, so the start is awaited rather than expected
    // at once.
    ASSERT_TRUE(eventually([&] { return stream.isReplacing(); }));
    stream.pushMessage(videoMessage({0x17, 0x01, 0x66}, 7000).get());  // in the window: dropped
    ASSERT_TRUE(advanceUntil([&] { return player.count() >= 6 + 7; }));  // the file twice and more
    EXPECT_TRUE(log.contains("start replace and flv is " + file));

    clock_.setWallMs(localWallMs(2026, 3, 10, 10, 1, 0));
    // Leaving the window is also seen only by the poll, and the file only moves on as the clock
    // does, so the clock is advanced while waiting.
    ASSERT_TRUE(advanceUntil([&] { return !stream.isReplacing(); }));
    EXPECT_TRUE(log.contains("end replace and flv is " + file));
    const size_t beforeLive = player.count();
    stream.pushMessage(videoMessage({0x17, 0x01, 0x77}, 9000).get());
    stream.pushMessage(videoMessage({0x27, 0x01, 0x77}, 9040).get());
    stream.close();

    const std::vector<Received> seen = player.received();
    ASSERT_EQ(seen.size(), beforeLive + 2);
    // The file's first message carries the last live timestamp, and the file's spacing follows; the
    // second pass goes on from the first; the live input comes back on the last timestamp sent.
    EXPECT_EQ(seen[6].timestamp, 5000);
    EXPECT_EQ(seen[7].timestamp, 5020);
    EXPECT_EQ(seen[8].timestamp, 5040);
    // Second pass: its K at 0 lands on the last timestamp sent, 5040, instead of going back to
    // 5000.
    EXPECT_EQ(seen[9].timestamp, 5040);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].timestamp, seen[i - 1].timestamp) << i;
    // The live 9000 goes out with the last timestamp the file gave, and 9040 keeps its 40 ms gap
    // after that.
    EXPECT_EQ(seen[beforeLive].timestamp, seen[beforeLive - 1].timestamp);
    EXPECT_EQ(seen[beforeLive + 1].timestamp, seen[beforeLive - 1].timestamp + 40);
    for (const Received& message : seen) {
        EXPECT_NE(message.className, "NotifyMessage");
        EXPECT_NE(message.payload, (std::vector<uint8_t>{0x17, 0x01, 0x66}));
    }
    // Nor written to the time-shift files.
    const std::string written = testsupport::readWholeFile(data.path() + "ch/2026/3/10/10/playback.dat");
    EXPECT_FALSE(written.empty());
    EXPECT_EQ(written.find(std::string("\x17\x01\x66", 3)), std::string::npos);
    // Detaches player, which is destroyed before stream, so the stream keeps no pointer to it.
    ClientBroadcastStream::leaveAnyStream(&player);
}

TEST_F(ReplaceStreamTest, WindowsMatchAsTimesOfDayAndTheFirstOfOverlappingWindowsWins) {
    const std::string a = files_.add("a.flv", {{'K', 0}});
    const std::string b = files_.add("b.flv", {{'K', 0}});
    struct Case {
        int hour, minute, second;
        std::vector<ReplaceWindow> windows;
        std::string expected;  // "" when no window is active
    };
    // Windows are times of day: 23:00 to 01:00 spans midnight (23:30 and 00:30 match, 12:00 does
    // not); a start matches at its exact second and an end does not (10:00 yes, 11:00 and 09:59:59
    // no); when two windows cover 10:30 the first listed wins, and an inactive first window lets
    // the second play.
    const Case cases[] = {
        {23, 30, 0, {{"23:00:00", "01:00:00", a}}, a},
        {0, 30, 0, {{"23:00:00", "01:00:00", a}}, a},
        {12, 0, 0, {{"23:00:00", "01:00:00", a}}, ""},
        {10, 0, 0, {{"10:00:00", "11:00:00", a}}, a},
        {11, 0, 0, {{"10:00:00", "11:00:00", a}}, ""},
        {9, 59, 59, {{"10:00:00", "11:00:00", a}}, ""},
        {10, 30, 0, {{"10:00:00", "11:00:00", a}, {"10:15:00", "10:45:00", b}}, a},
        {10, 30, 0, {{"12:00:00", "13:00:00", a}, {"10:15:00", "10:45:00", b}}, b},
    };
    for (const Case& c : cases) {
        clock_.setWallMs(localWallMs(2026, 3, 10, c.hour, c.minute, c.second));
        testsupport::LogCapture log;
        ClientBroadcastStreamWithReplace stream;
        configure(stream, c.windows);
        stream.start();
        if (c.expected.empty()) {
            // An absence is shown only by waiting: 50 ms is about 25 polls at 2 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(log.contains("start replace")) << c.hour << ":" << c.minute;
        } else {
            EXPECT_TRUE(eventually([&] { return log.contains("start replace and flv is " + c.expected); }))
                << c.hour << ":" << c.minute;
        }
        stream.close();
    }
}

TEST_F(ReplaceStreamTest, NoWindowIsCheckedBeforeTheFirstCheckThreeSecondsByDefault) {
    EXPECT_EQ(ClientBroadcastStream::Timings().replaceFirstCheckMs, 3000);
    const std::string a = files_.add("a.flv", {{'K', 0}});
    clock_.setWallMs(localWallMs(2026, 3, 10, 10, 30, 0));
    testsupport::LogCapture log;
    ClientBroadcastStreamWithReplace stream;
    configure(stream, {{"10:00:00", "11:00:00", a}});
    ClientBroadcastStream::Timings timings = replaceTimings();
    timings.replaceFirstCheckMs = 1000;
    stream.setTimings(timings);
    stream.start();
    // The manual clock never moves here, so the first check waits on real time; at 200 ms, well
    // before 1000, nothing may have started yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(log.contains("start replace"));
    EXPECT_TRUE(eventually([&] { return log.contains("start replace and flv is " + a); }));
    stream.close();
}

TEST_F(ReplaceStreamTest, EditedWindowsStopAReplacementInProgressAndTheLiveInputPassesAgain) {
    // A minute-long clip, so the replacement is still in progress when the windows are cleared.
    const std::string a = files_.add("a.flv", ScriptedFiles::clip(60000));
    clock_.setWallMs(localWallMs(2026, 3, 10, 10, 30, 0));
    ClientBroadcastStreamWithReplace stream;
    configure(stream, {{"10:00:00", "11:00:00", a}});
    RecordingConsumer player;
    stream.subscribe(&player);
    stream.start();
    ASSERT_TRUE(eventually([&] { return stream.isReplacing(); }));
    // Clearing the windows ends the replacement within the call; no later poll is awaited.
    stream.setReplaceItems({});
    EXPECT_FALSE(stream.isReplacing());
    const size_t before = player.count();
    stream.pushMessage(videoMessage({0x17, 0x01, 0x77}, 100).get());
    EXPECT_EQ(player.count(), before + 1);
    stream.close();
    ClientBroadcastStream::leaveAnyStream(&player);
}

TEST_F(ReplaceStreamTest, AWindowWhoseFileIsMissingIsLoggedOnceAndTheLiveInputGoesOn) {
    testsupport::TempFolder data;
    const std::string missing = data.path() + "absent.flv";
    clock_.setWallMs(localWallMs(2026, 3, 10, 10, 30, 0));
    ClientBroadcastStreamWithReplace stream;
    configure(stream, {{"10:00:00", "11:00:00", missing}});
    ClientBroadcastStream::Timings timings = replaceTimings();
    // Retries every 20 ms, so the 300 ms wait below spans many looks that must not log again.
    timings.replaceMissingFileRetryMs = 20;
    stream.setTimings(timings);
    RecordingConsumer player;
    stream.subscribe(&player);
    testsupport::LogCapture log;
    stream.start();
    ASSERT_TRUE(eventually([&] { return log.contains(missing + " doesn't exist"); }));
    // Many more looks at the window (once a second by default, every 20 ms here), and no more lines.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string text = log.text();
    size_t lines = 0;
    const std::string line = "doesn't exist";
    // Searches from one past each hit so the same occurrence is never counted twice.
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_FALSE(stream.isReplacing());
    stream.pushMessage(videoMessage({0x17, 0x01, 0x77}, 100).get());
    EXPECT_EQ(player.count(), 1u) << "the live input passes while the file is missing";
    stream.close();
    ClientBroadcastStream::leaveAnyStream(&player);
}

}  // namespace
