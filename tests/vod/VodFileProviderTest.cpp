// The file provider over FLV and MP4 files, and the mock broadcast that plays a file as a live stream.
#include "vod/VodFileProvider.h"

#include "media/MediaMessages.h"
#include "media/PayloadMessage.h"
#include "media/PlayItem.h"
#include "media/RTMPMessage.h"
#include "media/StreamCodecInfo.h"
#include "netlib/AddressDescriptors.h"
#include "netlib/ClientFileCharge.h"
#include "netlib/IoBuffer.h"
#include "platform/Clock.h"
#include "tests/files/FlvBytes.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StalledDiskWriters.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadCount.h"
#include "vod/VodMockBroadcastStream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::writeWholeFile;

struct Pulled {
    std::string className;
    int timestamp;
};

std::vector<Pulled> pullAll(const std::string& path, bool generateMetadata) {
    PlayItem item;
    item.type = PlayItem::kVodFile;
    item.path = path;
    item.generateMetadata = generateMetadata;
    VodFileProvider provider(&item);
    std::vector<Pulled> pulled;
    while (std::unique_ptr<RTMPMessage> message{provider.nextMessage()}) {
        pulled.push_back({message->getBody()->getClassName(), message->getBody()->getTimestamp()});
    }
    return pulled;
}

// A small FLV file: its own onMetaData, a key frame, audio, and an inter frame.
std::string smallFlv() {
    return flvbytes::fileHeader() + flvbytes::tag(18, 0, flvbytes::onMetaData(PropertyMap())) +
           flvbytes::tag(9, 0, flvbytes::avcBody(true, 1, "k")) + flvbytes::tag(8, 10, flvbytes::aacBody(1, "a")) +
           flvbytes::tag(9, 40, flvbytes::avcBody(false, 1, "i"));
}

// Three seconds of H.264 and AAC, a key frame every second, made by ffmpeg.
bool makeMp4(const std::string& path) {
    return std::system(("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                        "sine=sample_rate=44100 -t 3 -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -y " + path)
                           .c_str()) == 0;
}

class VodFileProviderTest : public ::testing::Test {
protected:
    testsupport::TempFolder folder;
};

TEST_F(VodFileProviderTest, ReaderIsChosenByTheEndingOfTheName) {
    for (const char* name : {"a.flv", "b.FLV", "c.ada"}) {
        writeWholeFile(folder.file(name), smallFlv());
        const std::vector<Pulled> pulled = pullAll(folder.file(name), false);
        ASSERT_EQ(pulled.size(), 4u) << name;
        EXPECT_EQ(pulled[0].className, "NotifyMessage");
        EXPECT_EQ(pulled[1].className, "VideoMessage");
        EXPECT_EQ(pulled[2].className, "AudioMessage");
        EXPECT_EQ(pulled[2].timestamp, 10);
    }
    // Anything else goes to the MP4 reader, which finds no media in these (at most its onMetaData).
    for (const char* name : {"d.mp4", "e.mov", "f"}) {
        writeWholeFile(folder.file(name), smallFlv());
        const std::vector<Pulled> pulled = pullAll(folder.file(name), false);
        EXPECT_LE(pulled.size(), 1u) << name;
        for (const Pulled& message : pulled) EXPECT_EQ(message.className, "NotifyMessage") << name;
    }
    EXPECT_TRUE(pullAll(folder.file("missing.flv"), false).empty());
    EXPECT_LE(pullAll(folder.file("missing.mp4"), false).size(), 1u);
}

TEST_F(VodFileProviderTest, GeneratedMetadataComesFirstAndAnUnknownTagEndsTheInput) {
    writeWholeFile(folder.file("a.flv"), smallFlv() + flvbytes::tag(15, 50, "x") + flvbytes::tag(8, 60, flvbytes::aacBody(1, "b")));
    const std::vector<Pulled> generated = pullAll(folder.file("a.flv"), true);
    ASSERT_EQ(generated.size(), 4u) << "the reader's onMetaData replaces the file's; the type 15 tag ends it";
    EXPECT_EQ(generated[0].className, "NotifyMessage");
    EXPECT_EQ(generated[3].className, "VideoMessage");
}

TEST_F(VodFileProviderTest, Mp4FileGivesHeadersThenSamplesAndSeeksToAKeyFrame) {
    const std::string path = folder.file("clip.mp4");
    ASSERT_TRUE(makeMp4(path));
    PlayItem item;
    item.type = PlayItem::kVodFile;
    item.path = path;
    VodFileProvider provider(&item);
    int video = 0, audio = 0;
    while (std::unique_ptr<RTMPMessage> message{provider.nextMessage()}) {
        const std::string kind = message->getBody()->getClassName();
        video += kind == "VideoMessage";
        audio += kind == "AudioMessage";
    }
    EXPECT_EQ(video, 75 + 1) << "every frame and the AVC sequence header";
    EXPECT_GT(audio, 120);
    EXPECT_EQ(provider.seek(2100), 2000);
    std::unique_ptr<RTMPMessage> first(provider.nextMessage());
    ASSERT_TRUE(first);
    ASSERT_STREQ(first->getBody()->getClassName(), "VideoMessage");
    EXPECT_EQ(static_cast<VideoMessage*>(first->getBody())->getFrameType(), 1);
}

// A client's reader counts its file with the client from its open, at the first pull, until the provider
// goes, also while nothing is pulled (a paused play) and past the file's end: the FLV reader, the MP4
// reader that parses its file and one that takes the tables another parsed. A file that cannot be opened
// counts nothing.
TEST_F(VodFileProviderTest, AClientsFileCountsWithItFromItsOpenUntilTheProviderGoes) {
    writeWholeFile(folder.file("a.flv"), smallFlv());
    ASSERT_TRUE(makeMp4(folder.file("clip.mp4")));
    const auto addresses = std::make_shared<AddressDescriptors>();
    const auto client = std::make_shared<ClientFiles>(addresses, "192.0.2.7");
    const int filesBefore = ClientFileCharge::filesHeld();
    struct Case {
        const char* what;
        std::string path;
        int counted;
    };
    const Case cases[] = {
        {"an FLV file", folder.file("a.flv"), 1},
        {"an MP4 file, parsed", folder.file("clip.mp4"), 1},
        {"the MP4 file again, its tables shared", folder.file("clip.mp4"), 1},
        {"a missing file", folder.file("missing.flv"), 0},
    };
    std::vector<std::unique_ptr<PlayItem>> items;
    std::vector<std::unique_ptr<VodFileProvider>> providers;
    int counted = 0;
    for (const Case& c : cases) {
        items.push_back(std::make_unique<PlayItem>());
        items.back()->type = PlayItem::kVodFile;
        items.back()->path = c.path;
        items.back()->client = client;
        providers.push_back(std::make_unique<VodFileProvider>(items.back().get()));
        EXPECT_EQ(client->held(), counted) << c.what << ": nothing is open before the first pull";
        delete providers.back()->nextMessage();
        counted += c.counted;
        EXPECT_EQ(client->held(), counted) << c.what;
    }
    for (const std::unique_ptr<VodFileProvider>& provider : providers) {
        while (std::unique_ptr<RTMPMessage>(provider->nextMessage())) {
        }
    }
    EXPECT_EQ(client->held(), 3) << "past the end of the files";
    EXPECT_EQ(addresses->heldBy("192.0.2.7"), 3);
    EXPECT_EQ(ClientFileCharge::filesHeld(), filesBefore + 3);
    providers.clear();
    EXPECT_EQ(client->held(), 0);
    EXPECT_EQ(addresses->heldBy("192.0.2.7"), 0);
    EXPECT_EQ(ClientFileCharge::filesHeld(), filesBefore);
}

// An RTSP player's file: its play counts it with the client for as long as the play holds it, and gives
// it back once stopped; the preload's reader only while it reads.
TEST_F(VodFileProviderTest, MockBroadcastsPlayCountsItsFileWithItsClientUntilStopped) {
    platform::ManualClock clock;  // still: the play stays on its first second
    platform::ScopedClockOverride useClock(clock);
    std::string file = flvbytes::fileHeader() + flvbytes::tag(9, 0, flvbytes::avcBody(true, 0, "config"));
    for (int t = 0; t <= 3000; t += 100) file += flvbytes::tag(9, t, flvbytes::avcBody(t % 1000 == 0, 1, "f"));
    const std::string path = folder.file("paced.flv");
    writeWholeFile(path, file);
    const auto client = std::make_shared<ClientFiles>(std::make_shared<AddressDescriptors>(), "192.0.2.7");

    VodMockBroadcastStream stream(path, client);
    stream.setTimings(fastTimings());
    stream.startEngine(false);
    stream.preload();
    EXPECT_EQ(client->held(), 0) << "the preload's reader has closed";
    stream.StartPlay();
    EXPECT_TRUE(testsupport::eventually([&] { return client->held() == 1; }));
    EXPECT_TRUE(stream.isPlaying());
    stream.StopPlay();
    EXPECT_TRUE(testsupport::eventually([&] { return client->held() == 0; })) << "closed on the disk threads";
    stream.close();
}

TEST_F(VodFileProviderTest, MockBroadcastPreloadsAndPacesTheFileLikeALiveStream) {
    // Paced on the test's clock, which moves only when told to.
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    // Three seconds of frames: with 1000 ms of lead the last leaves two seconds after the first.
    std::string file = flvbytes::fileHeader() + flvbytes::tag(9, 0, flvbytes::avcBody(true, 0, "config"));
    for (int t = 0; t <= 3000; t += 100) file += flvbytes::tag(9, t, flvbytes::avcBody(t % 1000 == 0, 1, "f"));
    const std::string path = folder.file("paced.flv");
    writeWholeFile(path, file);

    VodMockBroadcastStream stream(path);
    stream.setTimings(fastTimings());
    stream.startEngine(false);
    RecordingConsumer watcher;
    stream.preload();
    EXPECT_NE(stream.codecInfo()->getVideoCodec(), nullptr) << "the codec set-up is known before playing";
    stream.subscribe(&watcher);
    const size_t cached = watcher.count();

    std::string endedOn;  // the thread the end is told on, under the play's lock with the end itself
    stream.StartPlay([&endedOn] { endedOn = testsupport::currentThreadName(); });
    // The configuration and the frames of the first second go at once; the others wait for the clock.
    ASSERT_TRUE(testsupport::eventually([&] { return watcher.count() - cached >= 12; }));
    clock.advanceMs(1999);
    ASSERT_TRUE(testsupport::eventually([&] { return watcher.count() - cached >= 31; }));
    EXPECT_EQ(watcher.count() - cached, 31u) << "the last frame waits for its time";
    EXPECT_TRUE(stream.isPlaying());
    clock.advanceMs(1);
    ASSERT_TRUE(testsupport::eventually([&] { return !stream.isPlaying(); }));
    EXPECT_EQ(watcher.count() - cached, 32u);
    EXPECT_EQ(endedOn, "disk-calls") << "the file is read by steps on the disk threads";
    stream.StopPlay();  // ended already: returns at once
    stream.close();
}

// Its one player takes the file from the start: the stream keeps the decoder configurations for the
// session description, and neither a catch-up cache nor a key-frame picture, while it plays and after.
TEST_F(VodFileProviderTest, MockBroadcastKeepsOnlyTheDecoderConfigurations) {
    std::string file = flvbytes::fileHeader() + flvbytes::tag(9, 0, flvbytes::avcBody(true, 0, "avc config")) +
                       flvbytes::tag(8, 0, flvbytes::aacBody(0, std::string("\x12\x10", 2)));
    for (int t = 0; t <= 1500; t += 50) {
        file += flvbytes::tag(9, t, flvbytes::avcBody(t % 500 == 0, 1, std::string(2000, 'p')));
        file += flvbytes::tag(8, t, flvbytes::aacBody(1, "a"));
    }
    const std::string path = folder.file("configs.flv");
    writeWholeFile(path, file);

    VodMockBroadcastStream stream(path);
    stream.setTimings(fastTimings());
    stream.startEngine(false);
    stream.preload();
    RecordingConsumer joiner;
    stream.subscribe(&joiner);
    EXPECT_EQ(joiner.count(), 0u) << "nothing of the preload is handed to a player";
    stream.StartPlay();
    ASSERT_TRUE(testsupport::eventually([&] { return stream.gopCacheSize() > 0 || !stream.isPlaying(); }));
    EXPECT_EQ(stream.gopCacheSize(), 0u);
    ASSERT_TRUE(testsupport::eventually([&] { return !stream.isPlaying(); }));
    EXPECT_EQ(stream.gopCacheBytes(), 0);
    EXPECT_GE(joiner.count(), 64u) << "the play itself still reaches the player";

    ClientBroadcastStream::CodecHeaders headers = stream.codecHeaders(true);
    ASSERT_TRUE(headers.videoConfiguration);
    ASSERT_TRUE(headers.audioConfiguration);
    const IoBuffer* configuration = static_cast<PayloadMessage*>(headers.videoConfiguration.get())->getData();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(configuration->array()), configuration->limit()),
              flvbytes::avcBody(true, 0, "avc config"));
    if (headers.keyFrame) {
        const IoBuffer* kept = static_cast<PayloadMessage*>(headers.keyFrame.get())->getData();
        EXPECT_LT(kept->limit(), 2000) << "no copy of a picture";
    }
    stream.close();
}

TEST_F(VodFileProviderTest, MockBroadcastStopsAtOnceAndSaysWhenItsFileIsMissing) {
    VodMockBroadcastStream idle(folder.file("never.flv"));
    idle.StopPlay();
    testsupport::LogCapture log;
    idle.StartPlay();
    ASSERT_TRUE(testsupport::eventually([&] { return !idle.isPlaying(); }));
    EXPECT_TRUE(log.contains("file " + folder.file("never.flv") + " doesn't exist!"));

    std::string file = flvbytes::fileHeader();
    for (int t = 0; t <= 60000; t += 100) file += flvbytes::tag(8, t, flvbytes::aacBody(1, "a"));
    writeWholeFile(folder.file("long.flv"), file);
    VodMockBroadcastStream playing(folder.file("long.flv"));
    playing.startEngine(false);
    playing.StartPlay();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t start = platform::nowMs();
    playing.StopPlay();
    EXPECT_LT(platform::nowMs() - start, 10000) << "without playing the rest of the minute";
    EXPECT_FALSE(playing.isPlaying());
    playing.close();
}

// While the disk of the file's folder does not answer, a play hands nothing on and StopPlay and a new
// StartPlay return at once; once it answers, the play started last plays the file whole.
TEST_F(VodFileProviderTest, MockBroadcastOfAFileWhoseDiskDoesNotAnswerWaitsWithoutHoldingItsOwner) {
    std::string file = flvbytes::fileHeader() + flvbytes::tag(9, 0, flvbytes::avcBody(true, 0, "config"));
    for (int t = 0; t <= 500; t += 100) file += flvbytes::tag(9, t, flvbytes::avcBody(t == 0, 1, "f"));
    const std::string path = folder.file("held.flv");
    writeWholeFile(path, file);
    VodMockBroadcastStream stream(path);
    stream.setTimings(fastTimings());
    stream.startEngine(false);
    RecordingConsumer watcher;
    stream.subscribe(&watcher);

    testsupport::StalledDiskWriters disk(path);
    const auto asked = std::chrono::steady_clock::now();
    stream.StartPlay();
    stream.StopPlay();
    stream.StartPlay();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5)) << "the owner waited for the disk";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(watcher.count(), 0u);
    EXPECT_TRUE(stream.isPlaying());

    disk.release();
    ASSERT_TRUE(testsupport::eventually([&] { return !stream.isPlaying(); }));
    EXPECT_EQ(watcher.count(), 7u) << "the configuration and six frames, once";
    stream.close();
}

}  // namespace
