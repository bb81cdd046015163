// Many players of one file through the real file provider: they are paced on the shared pool, so the
// process's threads do not grow with them, each receives the file whole and in order, and what one
// player does (seek, pause, hang up) leaves the others untouched; a disk that does not answer for one
// folder holds up only the players of its files.
#include "common/PacedTaskPool.h"
#include "files/FLVReader.h"
#include "media/PlayItem.h"
#include "media/Stream.h"
#include "media/Tag.h"
#include "netlib/IoBuffer.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/PlayEngine.h"
#include "streams/PlayServices.h"
#include "tests/files/FlvBytes.h"
#include "tests/streams/FakePlayConnection.h"
#include "tests/support/Eventually.h"
#include "tests/support/StalledDiskWriters.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadCount.h"
#include "vod/VodFileProvider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::threadCount;

class VodApplication : public IPlayVodApplications {
public:
    bool findApplication(const std::string& app, PlayVodApplication*) override { return app == "vod"; }
};

// A media message as a player receives it: type, time and body.
struct Media {
    int type;
    int timestamp;
    std::vector<uint8_t> body;
    bool operator==(const Media& other) const {
        return type == other.type && timestamp == other.timestamp && body == other.body;
    }
};

// One player: its connection, its play-side stream and the engine the stream owns.
struct Player {
    FakePlayConnection connection;
    std::unique_ptr<Stream> stream;
    PlayEngine* engine = nullptr;

    explicit Player(const std::string& path) {
        connection.appName = "vod";
        stream.reset(new Stream([this](Stream& owner) {
            engine = new PlayEngine(owner, &connection);
            return std::unique_ptr<IPlayEngine>(new PlayEngineHolder(engine));
        }));
        stream->setStreamId(2);
        stream->start();
        auto* item = new PlayItem();
        item->type = PlayItem::kVodFile;
        item->name = "clip.flv";
        item->path = path;
        stream->setPlayItem(item);
    }
    std::vector<Media> media() {
        std::vector<Media> received;
        for (const Written& item : connection.written()) {
            if (item.dataType == 8 || item.dataType == 9) received.push_back({item.dataType, item.timestamp, item.payload});
        }
        return received;
    }
    bool ended() {
        if (engine->isSending()) return false;  // cheap: the copy below is taken only once it is done
        const std::vector<Written> written = connection.written();
        return !written.empty() && written.back().name == "onStatus:NetStream.Play.Stop";
    }
};

class VodPlayersPacingTest : public testing::Test {
protected:
    void SetUp() override {
        previous = playServices();
        PlayServices services;
        services.registry = &registry;
        services.vodApplications = &applications;
        services.vodSources = [](PlayItem* item) { return std::make_unique<VodFileProvider>(item); };
        installPlayServices(services);
        writeFile();
    }
    void TearDown() override {
        players.clear();
        lazyDelete.deleteAllNow();
        installPlayServices(previous);
    }

    // Four seconds at 25 frames a second, a key frame a second, audio every 40 ms; frames of several
    // sizes, some larger than the reader's window, so bodies are read both from the window and straight
    // from the file.
    void writeFile() {
        std::string file = flvbytes::fileHeader();
        file += flvbytes::tag(9, 0, flvbytes::avcBody(true, 0, "config"));
        file += flvbytes::tag(8, 0, flvbytes::aacBody(0, "\x12\x10"));
        for (int t = 0; t < 4000; t += 40) {
            const bool key = t % 1000 == 0;
            const size_t size = key ? 17000 + t : 100 + (t * 7) % 2000;
            std::string payload(size, static_cast<char>('a' + t % 26));
            file += flvbytes::tag(9, static_cast<uint32_t>(t), flvbytes::avcBody(key, 1, payload));
            file += flvbytes::tag(8, static_cast<uint32_t>(t + 20), flvbytes::aacBody(1, std::string(20, 'z')));
        }
        path = folder.file("clip.flv");
        testsupport::writeWholeFile(path, file);
        FLVReader reader(path, false, false);
        while (std::unique_ptr<Tag> tag{reader.readTag()}) {
            const std::string body = flvbytes::bodyOf(*tag);
            fileMedia.push_back({tag->getDataType(), tag->getTimestamp(), std::vector<uint8_t>(body.begin(), body.end())});
        }
    }

    void addPlayers(int count) { addPlayersOf(path, count); }
    void addPlayersOf(const std::string& file, int count) {
        for (int i = 0; i < count; ++i) {
            players.push_back(std::make_unique<Player>(file));
            ASSERT_EQ(players.back()->stream->play(), PlayStart::kPlayed);
        }
    }
    // The media after the play's first message without the generated onMetaData: a file played whole.
    bool receivedWhole(Player& player) { return player.media() == fileMedia; }

    testsupport::TempFolder folder;
    std::string path;
    std::vector<Media> fileMedia;
    VodApplication applications;
    LazyDeleteObjectManager lazyDelete{0};
    ClientBroadcastStreamManager registry{ClientBroadcastStreamManager::Periods{}, &lazyDelete};
    PlayServices previous;
    std::vector<std::unique_ptr<Player>> players;
};

TEST_F(VodPlayersPacingTest, TenAndAHundredPlayersRunOnTheSameThreadsAndEachGetsTheWholeFileInOrder) {
    ASSERT_GT(fileMedia.size(), 200u);
    addPlayers(10);
    // Counted once the file plays: the disk threads that read it start with the first read.
    ASSERT_TRUE(eventually([&] { return !players[9]->media().empty(); }));
    const int withTen = threadCount();
    addPlayers(90);
    ASSERT_TRUE(eventually([&] { return !players[99]->media().empty(); }));
    int mostWithHundred = threadCount();
    // Sampled while the hundred are still being paced (the file's last two seconds go at playback speed).
    for (int i = 0; i < 10 && players[99]->engine->isSending(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mostWithHundred = std::max(mostWithHundred, threadCount());
    }
    EXPECT_TRUE(players[99]->engine->isSending()) << "sampled after the players ended";
    EXPECT_EQ(mostWithHundred, withTen) << testsupport::threadNamesOf(getpid());

    ASSERT_TRUE(eventually([&] {
        for (auto& player : players) {
            if (!player->ended()) return false;
        }
        return true;
    }, std::chrono::seconds(30)));
    for (size_t i = 0; i < players.size(); ++i) EXPECT_TRUE(receivedWhole(*players[i])) << "player " << i;
}

TEST_F(VodPlayersPacingTest, APlayerThatSeeksPausesOrHangsUpMidFileLeavesTheOthersUntouched) {
    addPlayers(8);
    // Mid-file: the first burst (two seconds of media) is out, the rest is being paced.
    ASSERT_TRUE(eventually([&] {
        for (auto& player : players) {
            if (player->connection.written().size() < 20) return false;
        }
        return true;
    }));
    players[0]->stream->seek(3000);
    players[1]->stream->pause();
    players[2]->stream->close();  // hangs up: closed while its sender may be reading
    players[3]->stream->seek(0);
    players[3]->stream->seek(1000);  // twice, at once

    for (size_t i = 4; i < players.size(); ++i) {
        ASSERT_TRUE(eventually([&] { return players[i]->ended(); })) << "player " << i;
        EXPECT_TRUE(receivedWhole(*players[i])) << "player " << i;
    }
    ASSERT_TRUE(eventually([&] { return players[0]->ended() && players[3]->ended(); }));
    EXPECT_EQ(players[0]->media().back(), fileMedia.back()) << "the seeking player plays on to the end";
    const size_t paused = players[1]->connection.written().size();
    const size_t hungUp = players[2]->connection.written().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(players[1]->connection.written().size(), paused) << "nothing goes to a paused player";
    EXPECT_EQ(players[2]->connection.written().size(), hungUp) << "nothing goes after the close";
    EXPECT_FALSE(players[1]->ended());
}

// The disk of one folder stops answering (the test hook holds every call named by a path in it): its
// players get their play's announcement and nothing more, more of them than the pacing pool has threads,
// and what they ask meanwhile (a seek, a close) returns at once; the players of the same file in another
// folder play it whole at its pace meanwhile, since neither the pacing threads nor all the disk threads
// wait for the held folder. Once the disk answers, the held players play the file whole, at its pace.
TEST_F(VodPlayersPacingTest, PlayersOfAFolderWhoseDiskDoesNotAnswerWaitWhileOthersPlayAndThenPlayTheWholeFile) {
    const std::string heldFolder = folder.file("held");
    std::filesystem::create_directories(heldFolder);
    const std::string heldPath = heldFolder + "/clip.flv";
    std::filesystem::copy_file(path, heldPath);
    const int heldCount = PacedTaskPool::shared().threadCount() + 2;
    testsupport::StalledDiskWriters disk(heldFolder);
    addPlayersOf(heldPath, heldCount);
    addPlayers(4);
    std::vector<Player*> held;
    for (int i = 0; i < heldCount; ++i) held.push_back(players[static_cast<size_t>(i)].get());

    for (size_t i = static_cast<size_t>(heldCount); i < players.size(); ++i) {
        ASSERT_TRUE(eventually([&] { return players[i]->ended(); }, std::chrono::seconds(30))) << "player " << i;
        EXPECT_TRUE(receivedWhole(*players[i])) << "player " << i;
    }
    const auto announced = [](Player& player) {
        std::vector<std::string> names;
        for (const Written& item : player.connection.written()) names.push_back(item.name);
        return names;
    };
    const std::vector<std::string> announcement = {"ChunkSizeMessage", "PingMessage", "PingMessage",
                                                   "onStatus:NetStream.Play.Reset", "onStatus:NetStream.Play.Start"};
    for (Player* player : held) {
        EXPECT_EQ(announced(*player), announcement) << "nothing of the file while its disk does not answer";
        EXPECT_TRUE(player->engine->isSending());
    }
    // Asked on the client's thread, none waits for the disk.
    const auto asked = std::chrono::steady_clock::now();
    held[0]->stream->close();
    held[1]->stream->seek(2000);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    const size_t closedAt = held[0]->connection.written().size();

    disk.release();
    const auto released = std::chrono::steady_clock::now();
    for (size_t i = 2; i < held.size(); ++i) {
        ASSERT_TRUE(eventually([&] { return held[i]->ended(); }, std::chrono::seconds(30))) << "held player " << i;
        EXPECT_TRUE(receivedWhole(*held[i])) << "held player " << i;
    }
    // Paced from the release on: the last message (at 3980 ms) goes at most 2000 ms ahead of playback.
    EXPECT_GE(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(1900));
    ASSERT_TRUE(eventually([&] { return held[1]->ended(); }));
    EXPECT_EQ(held[1]->media().back(), fileMedia.back()) << "the seek plays on to the end";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(held[0]->connection.written().size(), closedAt) << "nothing goes after the close";
}

}  // namespace
