// A time-shift channel in the built zelkhub: ffmpeg publishes for about 30 s, the hour's time-shift file
// and its index are read back, and a player on Debian's librtmp plays the channel on the hour timeline,
// seeks back into the file and forward to live again. The server runs in a time zone that puts the local
// minute near the middle of the hour, so that no hour ends during the test.
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"

#include <gtest/gtest.h>

#include <librtmp/log.h>
#include <librtmp/rtmp.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

namespace {

using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int kClientTimeoutMs = 60000;

uint32_t littleEndian32(const std::string& bytes, size_t at) {
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// A POSIX time zone whose local minute is now about 30 (seconds east of UTC as "<ZLK>-h:mm").
std::string zoneAtHalfPast() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    const int east = (30 - utc.tm_min + 60) % 60;
    char text[32];
    std::snprintf(text, sizeof(text), "<ZLK>-0:%02d", east);
    return text;
}

// Milliseconds into the local hour (minute and second), as the server's hour timeline counts.
int positionInHour() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_min * 60000 + local.tm_sec * 1000;
}

struct Media {
    int type = 0;  // 8 audio, 9 video, 18 data, 20 command
    uint32_t timestamp = 0;
    std::string body;
};

// A player on librtmp: connects, plays, reads packets (librtmp handles the protocol's own) and seeks.
class LibrtmpPlayer {
public:
    explicit LibrtmpPlayer(const std::string& url) : url_(url) {
        RTMP_LogSetLevel(RTMP_LOGCRIT);
        rtmp_ = RTMP_Alloc();
        RTMP_Init(rtmp_);
        rtmp_->Link.timeout = 10;
    }
    ~LibrtmpPlayer() {
        RTMP_Close(rtmp_);
        RTMP_Free(rtmp_);
    }
    // `startMs` > 0 goes with the play command as its start.
    bool play(int startMs = 0) {
        if (!RTMP_SetupURL(rtmp_, &url_[0])) return false;
        rtmp_->Link.seekTime = startMs;
        return RTMP_Connect(rtmp_, nullptr) && RTMP_ConnectStream(rtmp_, 0);
    }
    bool seek(int milliseconds) { return RTMP_SendSeek(rtmp_, milliseconds) != 0; }
    // The next audio, video, data or command packet; false when the connection ends or is silent.
    bool next(Media* media) {
        RTMPPacket packet = {};
        while (RTMP_IsConnected(rtmp_) && RTMP_ReadPacket(rtmp_, &packet)) {
            if (!RTMPPacket_IsReady(&packet) || packet.m_nBodySize == 0) continue;
            media->type = packet.m_packetType;
            media->timestamp = packet.m_nTimeStamp;
            media->body.assign(packet.m_body, packet.m_nBodySize);
            RTMP_ClientPacket(rtmp_, &packet);
            RTMPPacket_Free(&packet);
            if (media->type == 8 || media->type == 9 || media->type == 18 || media->type == 20) return true;
        }
        return false;
    }
    // Reads until `wanted` holds for a packet (at most 2000 packets); false when none does.
    bool until(const std::function<bool(const Media&)>& wanted, Media* found) {
        for (int i = 0; i < 2000 && next(found);) {
            if (wanted(*found)) return true;
            ++i;
        }
        return false;
    }

private:
    std::string url_;
    RTMP* rtmp_;
};

bool isKeyFrame(const Media& media) { return media.type == 9 && (uint8_t(media.body[0]) >> 4) == 1; }

// The AMF0 number that follows the property name in the body, or -1.
double numberAfter(const std::string& body, const std::string& name) {
    const size_t at = body.find(name);
    if (at == std::string::npos || at + name.size() + 9 > body.size() || body[at + name.size()] != 0) return -1;
    uint64_t bits = 0;
    for (int i = 1; i <= 8; ++i) bits = bits << 8 | uint8_t(body[at + name.size() + i]);
    double value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

TEST(TimeShiftEndToEnd, TheHourFileIsReadBackAndAPlayerSeeksIntoItAndBackToLive) {
    const std::string zone = zoneAtHalfPast();
    setenv("TZ", zone.c_str(), 1);
    tzset();
    RtmpTestServer::Options options;
    options.timeZone = zone;
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"ts\" playback=\"true\" />";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();

    SpawnedProgram publisher(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
         "testsrc=size=320x240:rate=25:duration=32", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=32",
         "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-keyint_min", "25", "-sc_threshold",
         "0", "-c:a", "aac", "-b:a", "64k", "-f", "flv", server.url("live/ts")},
        server.file("publish.out"), server.file("publish.err"));
    ASSERT_TRUE(server.waitForLog("ACTION_PUBLISH", 20000));
    std::this_thread::sleep_for(std::chrono::seconds(16));

    LibrtmpPlayer player(server.url("live/ts"));
    ASSERT_TRUE(player.play());
    Media media;
    ASSERT_TRUE(player.until([](const Media& m) { return m.type == 18; }, &media));
    EXPECT_NE(media.body.find("onMetaData"), std::string::npos);
    EXPECT_EQ(numberAfter(media.body, "duration"), 3600.0) << "an hour-long timeline";
    ASSERT_TRUE(player.until([](const Media& m) { return m.type == 9; }, &media));
    EXPECT_NEAR(double(media.timestamp), double(positionInHour()), 3000) << "live on the hour timeline";

    // Back 12 s: media from the first key frame after that second, about 6 s of it at once.
    const int back = positionInHour() - 12000;
    ASSERT_TRUE(player.seek(back));
    ASSERT_TRUE(player.until(
        [](const Media& m) { return m.type == 20 && m.body.find("NetStream.Seek.Notify") != std::string::npos; }, &media));
    ASSERT_TRUE(player.until([](const Media& m) { return m.type == 9; }, &media));
    EXPECT_TRUE(isKeyFrame(media));
    EXPECT_GT(int64_t(media.timestamp), int64_t(back / 1000) * 1000);
    EXPECT_LE(int64_t(media.timestamp), int64_t(back) + 1100);
    const uint32_t first = media.timestamp;
    const auto burstStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(player.until([&](const Media& m) { return m.type == 9 && m.timestamp >= first + 4000; }, &media));
    EXPECT_LT(std::chrono::steady_clock::now() - burstStart, std::chrono::milliseconds(2000)) << "a burst, not real time";

    // A play that starts 12 s back gets the same, and no live picture first.
    const int from = positionInHour() - 12000;
    LibrtmpPlayer starting(server.url("live/ts"));
    ASSERT_TRUE(starting.play(from));
    const auto picture = [](const Media& m) { return m.type == 9 && m.body.size() > 1 && m.body[1] == 1; };
    ASSERT_TRUE(starting.until(picture, &media));
    EXPECT_TRUE(isKeyFrame(media));
    EXPECT_GT(int64_t(media.timestamp), int64_t(from / 1000) * 1000);
    EXPECT_LE(int64_t(media.timestamp), int64_t(from) + 1100);

    // Forward past now: live again, from a key frame, at the present position in the hour.
    ASSERT_TRUE(player.seek(positionInHour() + 5000));
    ASSERT_TRUE(player.until(
        [](const Media& m) { return m.type == 20 && m.body.find("NetStream.Seek.Notify") != std::string::npos; }, &media));
    ASSERT_TRUE(player.until([](const Media& m) { return m.type == 9; }, &media));
    EXPECT_TRUE(isKeyFrame(media));
    EXPECT_NEAR(double(media.timestamp), double(positionInHour()), 2500);

    ASSERT_EQ(0, publisher.wait(kClientTimeoutMs)) << readWholeFile(server.file("publish.err"));
    ASSERT_TRUE(server.waitForLog("Exit Close ClientBroadcastStreamWithPlayback", 10000));

    // The hour's file: records one after another to the end, each index entry at a key frame's record
    // with that record's time.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string folder = server.file("data/live/ts/" + std::to_string(local.tm_year + 1900) + "/" +
                                           std::to_string(local.tm_mon + 1) + "/" + std::to_string(local.tm_mday) + "/" +
                                           std::to_string(local.tm_hour) + "/");
    const std::string data = readWholeFile(folder + "playback.dat");
    const std::string index = readWholeFile(folder + "playback.dat.index");
    std::map<uint32_t, std::pair<uint32_t, bool>> records;  // position: time, key frame
    size_t at = 0;
    uint32_t lastTime = 0;
    while (at + 9 <= data.size()) {
        const uint32_t length = littleEndian32(data, at + 5);
        ASSERT_LE(at + 9 + length, data.size()) << "record at " << at;
        const uint32_t time = littleEndian32(data, at + 1);
        EXPECT_GE(time + 100, lastTime) << "at " << at;
        lastTime = time;
        records[static_cast<uint32_t>(at)] = {time, data[at] == 0 && length > 0 && (uint8_t(data[at + 9]) >> 4) == 1};
        at += 9 + length;
    }
    EXPECT_EQ(at, data.size()) << "no cut record at the end";
    EXPECT_GT(records.size(), 30u * 60);
    ASSERT_EQ(index.size() % 8, 0u);
    EXPECT_GE(index.size() / 8, 28u) << "a key frame every second";
    for (size_t entry = 0; entry < index.size(); entry += 8) {
        auto found = records.find(littleEndian32(index, entry));
        ASSERT_NE(found, records.end()) << "entry " << entry / 8;
        EXPECT_TRUE(found->second.second) << "entry " << entry / 8 << " is not at a key frame";
        EXPECT_EQ(found->second.first, littleEndian32(index, entry + 4));
    }
}

}  // namespace
