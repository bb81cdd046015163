// The play engine with the stream variants: the always-on stream of a channel nobody publishes, the
// hour timeline of a time-shift channel with its seek back into the time-shift file, seek forward and
// pause, and the advertisement before a file or a channel (against a loopback HTTP server); many
// time-shift and advert players run on the same threads as a few.
#include "streams/PlayEngine.h"

#include "media/PlayItem.h"
#include "media/Stream.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "platform/Clock.h"
#include "streams/AlwaysOnBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/PlayServices.h"
#include "streams/StreamServices.h"
#include "streams/TimeShiftFiles.h"
#include "tests/streams/FakePlayConnection.h"
#include "tests/streams/RecordingFakes.h"
#include "tests/streams/ScriptedFiles.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/AnsweringHttpServer.h"
#include "tests/support/OneRequestHttpServer.h"
#include "tests/support/StalledDiskWriters.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadCount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

namespace {

using testsupport::eventually;
using testsupport::threadCount;

class Channels : public IPlayChannels, public IPlayVodApplications {
public:
    bool findChannel(const std::string& app, const std::string&, PlayChannel* out) override {
        if (app != "live") return false;
        out->alwaysOnFile = alwaysOnFile;
        out->enableAdv = enableAdv;
        return true;
    }
    bool findApplication(const std::string& app, PlayVodApplication* out) override {
        out->enableAdv = enableAdv;
        return app == "vod";
    }
    bool alwaysOnFile = false;
    bool enableAdv = false;
};

std::vector<std::string> namesOf(const std::vector<Written>& written) {
    std::vector<std::string> names;
    for (const Written& item : written) names.push_back(item.name);
    return names;
}

// One of many players: its connection, its play-side stream and the engine the stream owns.
struct Player {
    FakePlayConnection connection;
    std::unique_ptr<Stream> stream;
    PlayEngine* engine = nullptr;
    size_t mark = 0;  // where what the test looks at begins
};

class PlayEngineVariantsTest : public testing::Test {
protected:
    void SetUp() override {
        previous_ = playServices();  // with the scripted files' source
        PlayServices services = previous_;
        services.channels = &channels_;
        services.vodApplications = &channels_;
        services.registry = &registry_;
        installPlayServices(services);
    }
    void TearDown() override {
        playStream_.reset();
        lazyDelete_.deleteAllNow();
        installPlayServices(previous_);
    }
    bool play(const std::string& name, int type = 2) {
        playStream_ = playSide(connection_, &engine_, name, type);
        return playStream_->play() == PlayStart::kPlayed;
    }
    // A play-side stream of `connection` with the play item of `name`, owning its engine.
    std::unique_ptr<Stream> playSide(FakePlayConnection& connection, PlayEngine** engine, const std::string& name,
                                     int type) {
        std::unique_ptr<Stream> stream(new Stream([&connection, engine](Stream& owner) {
            *engine = new PlayEngine(owner, &connection);
            return std::unique_ptr<IPlayEngine>(new PlayEngineHolder(*engine));
        }));
        stream->setStreamId(2);
        stream->start();
        auto* item = new PlayItem();
        item->type = type;
        item->name = name;
        item->path = type == PlayItem::kVodFile ? files_.path(name) : "";
        stream->setPlayItem(item);
        return stream;
    }
    void setAdvert(const std::string& url) {
        PlayServices services = playServices();
        services.advert = {url, "adv", "pass:word"};
        installPlayServices(services);
    }

    ScriptedFiles files_;
    Channels channels_;
    LazyDeleteObjectManager lazyDelete_{0};
    ClientBroadcastStreamManager registry_{ClientBroadcastStreamManager::Periods{}, &lazyDelete_};
    PlayServices previous_;
    FakePlayConnection connection_;
    std::unique_ptr<Stream> playStream_;
    PlayEngine* engine_ = nullptr;
};

TEST_F(PlayEngineVariantsTest, AChannelNobodyPublishesPlaysItsAlwaysOnFiles) {
    files_.add("standby.flv", {{'K', 0}, {'I', 40}, {'I', 80}});
    AlwaysOnBroadcastStreamManager alwaysOn;
    StreamServices services;
    services.alwaysOn = &alwaysOn;
    ScopedStreamServices scoped(services);
    auto* standby = new AlwaysOnBroadcastStream(false);
    standby->setFiles(files_.path("standby.flv"));
    standby->setTimings(fastTimings());
    standby->start();
    alwaysOn.add("live", "ch", standby);
    channels_.alwaysOnFile = true;

    ASSERT_TRUE(play("ch"));
    ASSERT_TRUE(eventually([&] { return connection_.written().size() >= 8; }));
    const std::vector<std::string> names = namesOf(connection_.written());
    EXPECT_EQ(names[3], "onStatus:NetStream.Play.Reset");
    EXPECT_EQ(names[4], "onStatus:NetStream.Play.Start");
    EXPECT_EQ(standby->consumerCount(), 1u);
    engine_->Seek(0);  // back to the live edge, which is the always-on stream while nobody publishes
    EXPECT_EQ(standby->consumerCount(), 1u);
    playStream_.reset();
    EXPECT_EQ(standby->consumerCount(), 0u) << "close leaves the always-on stream";
}

class TimeShiftPlayTest : public PlayEngineVariantsTest {
protected:
    TimeShiftPlayTest() : override_(clock_) { clock_.setWallMs(localWallMs(2026, 3, 10, 12, 40, 15)); }
    void SetUp() override {
        PlayEngineVariantsTest::SetUp();
        stream_ = new ClientBroadcastStream();
        stream_->setApp("live");
        stream_->setName("ts");
        stream_->setPlayback(true);
        stream_->setDataFolder(data_.path() + "ts");
        stream_->setTimings(fastTimings());
        stream_->start();
        registry_.AddClientBroadcastStream(stream_);
        stream_->pushMessage(videoMessage({0x17, 0x00, 0x01, 0x42}, 0).get());
        stream_->pushMessage(videoMessage({0x17, 0x01, 0xAA}, 1000).get());
        writeHourFile();
    }
    void TearDown() override {
        players_.clear();
        registry_.DelClientBroadcastStream(stream_, false);
        PlayEngineVariantsTest::TearDown();
    }
    // The 12 o'clock file: a record every 500 ms from 590 s to 640 s, key frames on even seconds.
    void writeHourFile() {
        const std::string folder = data_.path() + "ts/2026/3/10/12";
        std::filesystem::create_directories(folder);
        std::string records, index;
        for (uint32_t time = 590000; time <= 640000; time += 500) {
            const bool key = time % 2000 == 0;
            const uint8_t body[] = {static_cast<uint8_t>(key ? 0x17 : 0x27), 0x01, static_cast<uint8_t>(time / 1000)};
            if (key) {
                uint8_t entry[8];
                timeshift::encodeIndexEntry(static_cast<uint32_t>(records.size()), time, entry);
                index.append(reinterpret_cast<char*>(entry), 8);
            }
            std::vector<uint8_t> record = timeshift::encodeRecord(0, time, body, 3);
            records.append(record.begin(), record.end());
        }
        testsupport::writeWholeFile(folder + "/playback.dat", records);
        testsupport::writeWholeFile(folder + "/playback.dat.index", index);
    }
    std::vector<Written> videoSince(size_t from) {
        std::vector<Written> video;
        std::vector<Written> written = connection_.written();
        for (size_t i = from; i < written.size(); ++i) {
            if (written[i].dataType == 9) video.push_back(written[i]);
        }
        return video;
    }

    // Players of the channel that seek back to `position` until there are `count`.
    void addSeekingPlayers(size_t count, int position) {
        while (players_.size() < count) {
            players_.push_back(std::make_unique<Player>());
            Player& player = *players_.back();
            player.stream = playSide(player.connection, &player.engine, "ts", 2);
            ASSERT_EQ(player.stream->play(), PlayStart::kPlayed);
            player.mark = player.connection.written().size();
            player.engine->Seek(position);
        }
    }
    static std::vector<int> videoTimes(Player& player) {
        std::vector<int> times;
        const std::vector<Written> written = player.connection.written();
        for (size_t i = player.mark; i < written.size(); ++i) {
            if (written[i].dataType == 9) times.push_back(written[i].timestamp);
        }
        return times;
    }
    // Whether the players from `first` on have received at least `frames` video frames since their mark.
    bool allHave(size_t frames, size_t first = 0) {
        for (size_t i = first; i < players_.size(); ++i) {
            if (videoTimes(*players_[i]).size() < frames) return false;
        }
        return true;
    }
    // The video times of the hour file from `from` to `to`, a record every 500 ms.
    static std::vector<int> timesFrom(int from, int to) {
        std::vector<int> times;
        for (int time = from; time <= to; time += 500) times.push_back(time);
        return times;
    }

    platform::ManualClock clock_;
    platform::ScopedClockOverride override_;
    testsupport::TempFolder data_;
    ClientBroadcastStream* stream_ = nullptr;
    std::vector<std::unique_ptr<Player>> players_;
};

TEST_F(TimeShiftPlayTest, PlayIsOnTheHourTimelineWithAnHourLongDuration) {
    ASSERT_TRUE(play("ts"));
    const std::vector<Written> written = connection_.written();
    ASSERT_GE(written.size(), 8u);
    EXPECT_EQ(written[5].name, "NotifyMessage");
    const std::string metadata(written[5].payload.begin(), written[5].payload.end());
    EXPECT_NE(metadata.find("onMetaData"), std::string::npos);
    EXPECT_NE(metadata.find(std::string("\x00\x0c" "canSeekToEnd\x01\x01", 16)), std::string::npos);
    EXPECT_NE(metadata.find(std::string("\x00\x08" "duration\x00\x40\xAC\x20\x00\x00\x00\x00\x00", 19)), std::string::npos)
        << "3600 as an AMF0 number";
    const int now = 40 * 60000 + 15 * 1000;
    const std::vector<Written> video = videoSince(0);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].timestamp, now) << "the decoder configuration at the position in the hour";
    EXPECT_EQ(video[1].timestamp, now) << "the cached key frame";
    stream_->pushMessage(videoMessage({0x27, 0x01, 0xBB}, 1040).get());
    EXPECT_EQ(videoSince(0).back().timestamp, now + 40);
}

TEST_F(TimeShiftPlayTest, SeekBackReadsTheHourFileFromTheNextKeyFrameAndSeekForwardReturnsToLive) {
    ASSERT_TRUE(play("ts"));
    const size_t before = connection_.written().size();
    engine_->Seek(600000);
    EXPECT_EQ(stream_->consumerCount(), 0u) << "off the live stream";
    ASSERT_TRUE(eventually([&] { return videoSince(before).size() >= 12; }));
    std::vector<std::string> names = namesOf(connection_.written());
    EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<long>(before), names.begin() + static_cast<long>(before) + 5),
              (std::vector<std::string>{"PingMessage", "PingMessage", "PingMessage", "onStatus:NetStream.Seek.Notify",
                                        "onStatus:NetStream.Play.Start"}));
    // About 6 s at once, from the first key frame after 600 s, with the file's hour times.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::vector<Written> burst = videoSince(before);
    EXPECT_EQ(burst.front().timestamp, 602000);
    EXPECT_EQ(burst.front().payload[0], 0x17);
    EXPECT_EQ(burst.back().timestamp, 607500);
    EXPECT_EQ(burst.size(), 12u);
    // Then one second per second of the clock.
    clock_.advanceMs(1000);
    ASSERT_TRUE(eventually([&] { return videoSince(before).size() >= 14; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(videoSince(before).size(), 14u);
    EXPECT_EQ(videoSince(before).back().timestamp, 608500);

    // Within 10 s of now: back to live on the hour timeline.
    const size_t atLive = connection_.written().size();
    engine_->Seek(40 * 60000 + 10 * 1000);
    EXPECT_FALSE(engine_->isSending());
    EXPECT_EQ(stream_->consumerCount(), 1u);
    stream_->pushMessage(videoMessage({0x27, 0x01, 0xCC}, 2000).get());
    stream_->pushMessage(videoMessage({0x17, 0x01, 0xDD}, 2040).get());
    const std::vector<Written> live = videoSince(atLive);
    ASSERT_EQ(live.size(), 3u);
    EXPECT_EQ(live[0].payload[2], 0xAA) << "the cached key frame first";
    EXPECT_EQ(live[0].timestamp, 40 * 60000 + 16 * 1000);
    EXPECT_EQ(live[2].timestamp, 40 * 60000 + 16 * 1000 + 1040);
}

// The hour's file is opened and read on the disk threads: while its disk does not answer the seek
// returns at once and the player gets nothing of the file, and once it answers the burst comes as ever.
TEST_F(TimeShiftPlayTest, ASeekBackWaitsForTheDiskOfTheHourFileWithoutHoldingTheClient) {
    ASSERT_TRUE(play("ts"));
    testsupport::StalledDiskWriters disk(data_.path() + "ts/");
    const size_t before = connection_.written().size();
    const auto asked = std::chrono::steady_clock::now();
    engine_->Seek(600000);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5)) << "the client waited for the disk";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(videoSince(before).empty()) << "nothing of the hour file while its disk does not answer";
    EXPECT_TRUE(engine_->isSending());
    disk.release();
    ASSERT_TRUE(eventually([&] { return videoSince(before).size() >= 12; }));
    EXPECT_EQ(videoSince(before).front().timestamp, 602000);
}

// A time-shift play's hour file counts with the player's session and address while its reader holds it
// open: from the seek back until the play leaves the file (a pause, here).
TEST_F(TimeShiftPlayTest, TheHourFileCountsWithThePlayersSessionWhileItsReaderHoldsIt) {
    PlayerSession player(connection_);
    ASSERT_NE(player.session(), nullptr);
    ASSERT_TRUE(play("ts"));
    EXPECT_EQ(player.filesHeld(), 0) << "live";
    const size_t before = connection_.written().size();
    engine_->Seek(600000);
    ASSERT_TRUE(eventually([&] { return videoSince(before).size() >= 12; })) << "the first burst";
    EXPECT_EQ(player.filesHeld(), 1) << "the reader waits for the next second with its file open";
    EXPECT_EQ(player.addressHolds(), 1);
    engine_->Pause();
    EXPECT_TRUE(eventually([&] { return player.filesHeld() == 0; })) << "closed on the disk threads";
    EXPECT_EQ(player.addressHolds(), 0);
    playStream_.reset();
}

TEST_F(TimeShiftPlayTest, PauseLeavesTheLiveStreamAndResumeSeeks) {
    ASSERT_TRUE(play("ts"));
    engine_->Pause();
    EXPECT_TRUE(engine_->isPaused());
    EXPECT_EQ(stream_->consumerCount(), 0u);
    EXPECT_EQ(namesOf(connection_.written()).back(), "PingMessage") << "StreamEOF, no pause status";
    engine_->Resume(40 * 60000 + 14 * 1000);
    EXPECT_FALSE(engine_->isPaused());
    EXPECT_EQ(stream_->consumerCount(), 1u);
}

TEST_F(TimeShiftPlayTest, TenAndFiftyPlayersSeekingBackRunOnTheSameThreadsAndEachGetsTheHourFileInOrder) {
    // The first burst of every player: 632 s (the key frame after 630 s) to 637.5 s.
    addSeekingPlayers(10, 630000);
    ASSERT_TRUE(eventually([&] { return allHave(12); }));
    const int withTen = threadCount();
    addSeekingPlayers(50, 630000);
    ASSERT_TRUE(eventually([&] { return allHave(12); }));
    // All fifty readers are waiting for the clock's next second.
    EXPECT_EQ(threadCount(), withTen);
    // Then two records a second up to the file's end at 640 s.
    for (size_t frames : {14, 16, 17}) {
        clock_.advanceMs(1000);
        ASSERT_TRUE(eventually([&] { return allHave(frames); })) << frames;
    }
    for (size_t i = 0; i < players_.size(); ++i) {
        ASSERT_TRUE(eventually([&] { return !players_[i]->engine->isSending(); })) << "player " << i;
        EXPECT_EQ(videoTimes(*players_[i]), timesFrom(632000, 640000)) << "player " << i;
    }
}

TEST_F(TimeShiftPlayTest, APlayerThatClosesPausesOrSeeksMidReadLeavesTheOthersUntouched) {
    addSeekingPlayers(8, 630000);
    ASSERT_TRUE(eventually([&] { return allHave(12); }));
    players_[0]->stream->close();  // hangs up while its reader waits for the next second
    players_[1]->engine->Pause();
    players_[2]->engine->Seek(40 * 60000 + 10 * 1000);  // back to live
    players_[3]->mark = players_[3]->connection.written().size();
    players_[3]->engine->Seek(600000);  // further back: from 602 s
    std::vector<size_t> stopped;
    for (size_t i = 0; i < 2; ++i) stopped.push_back(players_[i]->connection.written().size());
    EXPECT_FALSE(players_[2]->engine->isSending());
    EXPECT_EQ(stream_->consumerCount(), 1u) << "only the player back at live";
    ASSERT_TRUE(eventually([&] { return videoTimes(*players_[3]).size() >= 12; }));
    // The others reach the file's end at 640 s; the one that sought further back reads on to 610.5 s.
    const std::pair<size_t, size_t> seconds[] = {{14, 14}, {16, 16}, {17, 18}};
    for (const auto& [others, further] : seconds) {
        clock_.advanceMs(1000);
        ASSERT_TRUE(eventually([&] { return allHave(others, 4) && videoTimes(*players_[3]).size() >= further; }))
            << others;
    }
    for (size_t i = 4; i < players_.size(); ++i) {
        ASSERT_TRUE(eventually([&] { return !players_[i]->engine->isSending(); })) << "player " << i;
        EXPECT_EQ(videoTimes(*players_[i]), timesFrom(632000, 640000)) << "player " << i;
    }
    EXPECT_EQ(videoTimes(*players_[3]), timesFrom(602000, 610500));
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(players_[i]->connection.written().size(), stopped[i]) << "player " << i;
}

TEST_F(PlayEngineVariantsTest, PauseOfAChannelWithoutTimeShiftDoesNothing) {
    auto* stream = new ClientBroadcastStream();
    stream->setApp("live");
    stream->setName("plain");
    stream->setTimings(fastTimings());
    stream->start();
    registry_.AddClientBroadcastStream(stream);
    stream->pushMessage(videoMessage({0x17, 0x01, 0xAA}, 0).get());
    ASSERT_TRUE(play("plain"));
    const size_t before = connection_.written().size();
    engine_->Pause();
    EXPECT_FALSE(engine_->isPaused());
    EXPECT_EQ(connection_.written().size(), before);
    EXPECT_EQ(stream->consumerCount(), 1u);
    registry_.DelClientBroadcastStream(stream, false);
}

// Also while the advert's disk does not answer at first: its file is read on the disk threads, so the
// player has the announcement only until the disk answers, and then the same.
TEST_F(PlayEngineVariantsTest, AnAdvertFromTheEndpointPlaysBeforeTheFile) {
    files_.add("advert.flv", {{'D', 0}, {'K', 0}, {'A', 20}});
    files_.add("movie.flv", {{'K', 0}, {'A', 20}, {'I', 40}});
    const std::string advert = files_.path("advert.flv");
    channels_.enableAdv = true;
    connection_.appName = "vod";
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "the advert's disk does not answer at first" : "the disk answers");
        testsupport::OneRequestHttpServer endpoint(
            {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(advert.size()) + "\r\n\r\n" + advert});
        setAdvert(endpoint.url("/adv"));
        connection_.clear();
        std::unique_ptr<testsupport::StalledDiskWriters> disk;
        if (held) disk = std::make_unique<testsupport::StalledDiskWriters>(advert);
        ASSERT_TRUE(play("movie.flv", PlayItem::kVodFile));
        endpoint.join();
        if (held) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(namesOf(connection_.written()).back(), "onStatus:NetStream.Play.Start");
            EXPECT_EQ(connection_.written().size(), 5u) << "the announcement only";
            disk->release();
        }
        ASSERT_TRUE(eventually([&] { return namesOf(connection_.written()).back() == "onStatus:NetStream.Play.Stop"; }));
        const std::string request = endpoint.request();
        EXPECT_NE(request.find("Authorization: Basic YWR2OnBhc3M6d29yZA==\r\n"), std::string::npos) << request;
        EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), "{ \"appname\": \"vod\",\"ip\":\"\"}");
        // Announcement, the advert (without the reader's metadata), announcement, the file, the end.
        std::vector<std::string> names = namesOf(connection_.written());
        const std::vector<std::string> expected = {
            "ChunkSizeMessage", "PingMessage", "PingMessage", "onStatus:NetStream.Play.Reset",
            "onStatus:NetStream.Play.Start", "VideoMessage", "AudioMessage", "PingMessage", "PingMessage",
            "onStatus:NetStream.Play.Reset", "onStatus:NetStream.Play.Start", "VideoMessage", "AudioMessage",
            "VideoMessage", "PingMessage", "onStatus:NetStream.Play.Stop"};
        EXPECT_EQ(names, expected);
    }
}

// An advert's file counts with the player's session and address while the advert plays; the requested
// file is not open yet.
TEST_F(PlayEngineVariantsTest, AnAdvertsFileCountsWithThePlayersSessionWhileItPlays) {
    files_.add("advert.flv", ScriptedFiles::clip(30000));
    files_.add("movie.flv", {{'K', 0}});
    const std::string advert = files_.path("advert.flv");
    testsupport::OneRequestHttpServer endpoint(
        {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(advert.size()) + "\r\n\r\n" + advert});
    setAdvert(endpoint.url("/adv"));
    channels_.enableAdv = true;
    connection_.appName = "vod";
    PlayerSession player(connection_);
    ASSERT_NE(player.session(), nullptr);
    ASSERT_TRUE(play("movie.flv", PlayItem::kVodFile));
    endpoint.join();
    ASSERT_TRUE(eventually([&] { return connection_.written().size() >= 7; })) << "the advert plays";
    EXPECT_EQ(player.filesHeld(), 1);
    EXPECT_EQ(player.addressHolds(), 1);
    EXPECT_EQ(files_.opened("movie.flv"), 0);
    playStream_.reset();
    EXPECT_TRUE(eventually([&] { return player.filesHeld() == 0; })) << "closed on the disk threads";
}

TEST_F(PlayEngineVariantsTest, AnEndpointThatFailsOrNamesNoFileLeavesTheAnnouncementOnly) {
    files_.add("movie.flv", {{'K', 0}});
    channels_.enableAdv = true;
    connection_.appName = "vod";
    const std::vector<std::string> answers = {"HTTP/1.1 500 Server Error\r\nContent-Length: 0\r\n\r\n",
                                              "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n/no/such/a.flv"};
    for (const std::string& answer : answers) {
        testsupport::LogCapture log;
        testsupport::OneRequestHttpServer endpoint({answer});
        setAdvert(endpoint.url("/adv"));
        connection_.clear();
        ASSERT_TRUE(play("movie.flv", PlayItem::kVodFile));
        endpoint.join();
        ASSERT_TRUE(eventually([&] {
            return log.contains("GetAdvFileName response code is 500") || log.contains("file /no/such/a.flv doesn't exist!");
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(namesOf(connection_.written()).back(), "onStatus:NetStream.Play.Start");
        EXPECT_EQ(connection_.written().size(), 5u);
    }
}

TEST_F(PlayEngineVariantsTest, ClosingDuringTheAdvertStartsNothing) {
    files_.add("advert.flv", ScriptedFiles::clip(30000));
    const std::string advert = files_.path("advert.flv");
    testsupport::OneRequestHttpServer endpoint(
        {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(advert.size()) + "\r\n\r\n" + advert});
    setAdvert(endpoint.url("/adv"));
    channels_.enableAdv = true;
    auto* stream = new ClientBroadcastStream();
    stream->setApp("live");
    stream->setName("ch");
    stream->setTimings(fastTimings());
    stream->start();
    registry_.AddClientBroadcastStream(stream);
    stream->pushMessage(videoMessage({0x17, 0x01, 0xAA}, 0).get());
    ASSERT_TRUE(play("ch"));
    ASSERT_TRUE(eventually([&] { return connection_.written().size() >= 7; }));
    engine_->Close();
    const size_t atClose = connection_.written().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(connection_.written().size(), atClose);
    EXPECT_EQ(stream->consumerCount(), 0u) << "the channel was never joined";
    endpoint.join();
    const std::string request = endpoint.request();
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), "{ \"appname\": \"live\", \"livename\":\"ch\",\"ip\":\"\"}");
    registry_.DelClientBroadcastStream(stream, false);
}

TEST_F(PlayEngineVariantsTest, TenAndFiftyAdvertPlaysRunOnTheSameThreadsAndEachGetsTheAdvertThenTheFile) {
    std::vector<ScriptedFiles::Frame> advertFrames = {{'D', 0}};
    // Long enough that the last of the sixty players is still in its advert when the threads are
    // counted, though a loaded machine may take seconds to start them all.
    for (const ScriptedFiles::Frame& frame : ScriptedFiles::clip(10000)) advertFrames.push_back(frame);
    const std::vector<ScriptedFiles::Frame> movieFrames = {{'K', 0}, {'A', 20}, {'I', 40}};
    files_.add("advert.flv", advertFrames);
    files_.add("movie.flv", movieFrames);
    const std::string advert = files_.path("advert.flv");
    testsupport::AnsweringHttpServer endpoint("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(advert.size()) +
                                              "\r\n\r\n" + advert);
    setAdvert(endpoint.url("/adv"));
    channels_.enableAdv = true;

    // What each player is to receive: the announcement, the advert without the reader's metadata, the
    // announcement again, the file and its end; media with their times.
    auto describe = [](const std::vector<Written>& written) {
        std::vector<std::string> items;
        for (const Written& item : written) {
            const bool media = item.dataType == 8 || item.dataType == 9;
            items.push_back(media ? item.name + "@" + std::to_string(item.timestamp) : item.name);
        }
        return items;
    };
    const std::vector<std::string> announcement = {"PingMessage", "PingMessage", "onStatus:NetStream.Play.Reset",
                                                   "onStatus:NetStream.Play.Start"};
    auto media = [](const ScriptedFiles::Frame& frame) {
        return std::string(frame.kind == 'A' ? "AudioMessage@" : "VideoMessage@") + std::to_string(frame.timestamp);
    };
    std::vector<std::string> expected = {"ChunkSizeMessage"};
    expected.insert(expected.end(), announcement.begin(), announcement.end());
    for (size_t i = 1; i < advertFrames.size(); ++i) expected.push_back(media(advertFrames[i]));
    expected.insert(expected.end(), announcement.begin(), announcement.end());
    for (const ScriptedFiles::Frame& frame : movieFrames) expected.push_back(media(frame));
    expected.push_back("PingMessage");
    expected.push_back("onStatus:NetStream.Play.Stop");

    std::vector<std::unique_ptr<Player>> players;
    auto addPlayers = [&](size_t count) {
        while (players.size() < count) {
            players.push_back(std::make_unique<Player>());
            Player& player = *players.back();
            player.connection.appName = "vod";
            player.stream = playSide(player.connection, &player.engine, "movie.flv", PlayItem::kVodFile);
            ASSERT_EQ(player.stream->play(), PlayStart::kPlayed);
        }
    };
    auto ended = [](Player& player) {
        const std::vector<Written> written = player.connection.written();
        return !written.empty() && written.back().name == "onStatus:NetStream.Play.Stop";
    };
    // Begun: the advert's first second is out, its last one is still being paced.
    auto allBegun = [&] {
        for (auto& player : players) {
            if (player->connection.written().size() < 10) return false;
        }
        return true;
    };
    addPlayers(10);
    ASSERT_TRUE(eventually(allBegun));
    const int withTen = threadCount();
    addPlayers(50);
    ASSERT_TRUE(eventually(allBegun));
    int mostWithFifty = threadCount();
    for (int i = 0; i < 10 && !ended(*players.back()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mostWithFifty = std::max(mostWithFifty, threadCount());
    }
    EXPECT_FALSE(ended(*players.back())) << "sampled after the players ended";
    EXPECT_EQ(mostWithFifty, withTen);

    for (size_t i = 0; i < players.size(); ++i) {
        ASSERT_TRUE(eventually([&] { return ended(*players[i]); })) << "player " << i;
        EXPECT_EQ(describe(players[i]->connection.written()), expected) << "player " << i;
    }
    EXPECT_EQ(endpoint.answered(), 50);
}

}  // namespace
