// File-fed streams over scripted files: the list plays in a loop with timestamps going on from file to
// file, at the pace of the timestamps, without data messages; missing names are skipped and a list with
// nothing to play neither spins nor divides by zero; a delayed channel's messages come out of the delay
// tasks; close ends the play task.
#include "streams/FLVBroadcastStream.h"
#include "streams/PresetBroadcastStream.h"

#include "platform/Clock.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "tests/streams/ScriptedFiles.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

using testsupport::eventually;

std::unique_ptr<FLVBroadcastStream> fileFed(const std::string& files, ClientBroadcastStream::Timings timings) {
    std::unique_ptr<FLVBroadcastStream> stream(new FLVBroadcastStream());
    stream->setApp("live");
    stream->setName("files");
    stream->setFiles(files);
    stream->setTimings(timings);
    return stream;
}

// A stream that lists itself nowhere, so that the tests leave the process's registry alone.
class UnlistedFileFed : public FLVBroadcastStream {
public:
    std::shared_ptr<ClientBroadcastStream> registerStream() override { return nullptr; }
};

TEST(FileFedStreamTest, PlaysTheListInALoopWithTimestampsGoingOnAndWithoutDataMessages) {
    ScriptedFiles files;
    const std::string a = files.add("a.flv", {{'D', 0}, {'K', 0}, {'A', 20}, {'I', 40}, {'A', 60}});
    const std::string b = files.add("b.flv", {{'D', 0}, {'K', 0}, {'I', 30}});
    UnlistedFileFed stream;
    stream.setFiles(a + ";" + b);
    stream.setTimings(fastTimings());
    RecordingConsumer player;
    stream.subscribe(&player);
    stream.start();
    ASSERT_TRUE(eventually([&] { return player.count() >= 13; }));
    stream.close();

    std::vector<int> times;
    for (const Received& message : player.received()) {
        EXPECT_NE(message.className, "NotifyMessage");
        times.push_back(message.timestamp);
    }
    times.resize(13);
    // a: 0..60; b goes on from a's last (60); a again from 60 + 30; and so on.
    EXPECT_EQ(times, (std::vector<int>{0, 20, 40, 60, 60, 90, 90, 110, 130, 150, 150, 180, 180}));
    ClientBroadcastStream::leaveAnyStream(&player);
}

TEST(FileFedStreamTest, MessagesLeaveAtThePaceOfTheirTimestamps) {
    ScriptedFiles files;
    const std::string a = files.add("a.flv", {{'K', 0}, {'I', 300}, {'I', 600}});
    UnlistedFileFed stream;
    stream.setFiles(a);
    stream.setTimings(fastTimings());
    RecordingConsumer player;
    stream.subscribe(&player);
    const int64_t started = platform::nowMs();
    stream.start();
    ASSERT_TRUE(eventually([&] { return player.count() >= 3; }));
    const int64_t took = platform::nowMs() - started;
    stream.close();
    EXPECT_GE(took, 550);
    EXPECT_LT(took, 5000) << "at the pace of the timestamps (600 ms), not a few times slower";
    ClientBroadcastStream::leaveAnyStream(&player);
}

TEST(FileFedStreamTest, MissingAndEmptyNamesAreSkippedAndAListWithNothingToPlayPauses) {
    ScriptedFiles files;
    const std::string a = files.add("a.flv", {{'K', 0}});
    testsupport::LogCapture log;
    {
        UnlistedFileFed stream;
        stream.setFiles(a + ";");  // an empty second name
        stream.setTimings(fastTimings());
        RecordingConsumer player;
        stream.subscribe(&player);
        stream.start();
        ASSERT_TRUE(eventually([&] { return player.count() >= 3; }));
        stream.close();
        ClientBroadcastStream::leaveAnyStream(&player);
    }
    EXPECT_TRUE(log.contains("file  doesn't exist!"));

    ClientBroadcastStream::Timings timings = fastTimings();
    timings.idleListPauseMs = 200;
    for (const char* list : {"", ";", "/no/such/a.flv;/no/such/b.flv"}) {
        UnlistedFileFed stream;
        stream.setFiles(list);
        stream.setTimings(timings);
        stream.start();
        if (list[0] == '/') {
            // From the first pass on, a pause between passes.
            ASSERT_TRUE(eventually([&] { return log.contains("file /no/such/a.flv doesn't exist!"); }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stream.close();  // ends the play task
    }
    const std::string text = log.text();
    size_t missing = 0;
    for (size_t at = text.find("file /no/such/a.flv doesn't exist!"); at != std::string::npos;
         at = text.find("file /no/such/a.flv doesn't exist!", at + 1)) {
        ++missing;
    }
    EXPECT_GE(missing, 1u);
    EXPECT_LE(missing, 3u) << "a list without any file pauses between passes";
}

TEST(FileFedStreamTest, ADelayedChannelDeliversThroughItsDelayThreads) {
    ScriptedFiles files;
    const std::string a = files.add("a.flv", ScriptedFiles::clip(3000, 100, 1000));
    testsupport::TempFolder data;
    UnlistedFileFed stream;
    stream.setFiles(a);
    stream.setDelaySeconds(1);
    stream.setDataFolder(data.path() + "ch");
    stream.setTimings(fastTimings());
    RecordingConsumer player;
    stream.subscribe(&player);
    const int64_t started = platform::nowMs();
    stream.start();
    ASSERT_TRUE(eventually([&] { return player.count() > 0; }));
    EXPECT_GE(platform::nowMs() - started, 1000) << "held back by the delay";
    EXPECT_LT(stream.delayQueueSize(), 100u);
    stream.close();
    ClientBroadcastStream::leaveAnyStream(&player);
}

TEST(FileFedStreamTest, StartListsTheStreamInTheRegistryUnlessItIsAStandIn) {
    ScriptedFiles files;
    const std::string a = files.add("a.flv", {{'K', 0}});
    std::unique_ptr<FLVBroadcastStream> stream = fileFed(a, fastTimings());
    stream->setName("listed-by-start");
    stream->start();
    ClientBroadcastStreamManager& registry = ClientBroadcastStreamManager::getInstance();
    EXPECT_EQ(registry.holdStream("live", "listed-by-start").get(), stream.get());
    registry.DelClientBroadcastStream(stream.get(), false);  // closes it and hands it to deferred deletion
    stream.release();
}

// The stand-by stream made for a first player: whoever waits for it is told at its first media, not
// after a fixed pause, and at the limit when its file gives none; never told twice.
TEST(FileFedStreamTest, APresetStreamTellsItsFirstMediaOrItsLimitOnce) {
    ScriptedFiles files;
    const std::string path = files.add("preset.flv", {{'D', 0}});  // no media yet
    PresetBroadcastStream stream;
    stream.setFiles(path);
    stream.setTimings(fastTimings());
    stream.start();
    struct Told {
        std::atomic<int> times{0};
        std::atomic<bool> withMedia{false};
    };
    auto tell = [&stream](Told& told) {
        return [&stream, &told] {
            told.withMedia = stream.hasData();
            ++told.times;
        };
    };
    Told atLimit;
    stream.whenFirstMedia(tell(atLimit), 200);
    ASSERT_TRUE(eventually([&] { return atLimit.times.load() == 1; }));
    EXPECT_FALSE(atLimit.withMedia.load()) << "told at the limit: the file gives nothing";

    files.add("preset.flv", ScriptedFiles::clip(2000));  // the next pass over the list gives media
    Told atMedia;
    stream.whenFirstMedia(tell(atMedia), 120000);
    ASSERT_TRUE(eventually([&] { return atMedia.times.load() == 1; }));
    EXPECT_TRUE(atMedia.withMedia.load()) << "told at the first media, long before the limit";

    Told afterwards;
    stream.whenFirstMedia(tell(afterwards), 120000);
    EXPECT_EQ(afterwards.times.load(), 1) << "told at once once the stream has media";
    stream.close();
    EXPECT_EQ(atLimit.times.load() + atMedia.times.load(), 2) << "never told twice";
}

}  // namespace
