// Writers of the built zelkhub that begin while their disk is full, as a camera that reconnects to a
// platform whose NAS has filled up: each channel's own small disk (a tmpfs) is filled before the publish
// and freed a few seconds in. Every writer waits for room rather than give up, and has what the channel
// sent from a key frame soon after the disk had room again: an FLV and an MP4 recording whose dated folder
// could not be made, an MP4 recording whose folder was there but whose sequence header's parameter sets the
// disk refused (the stream's key frames carry none), a time-shift channel's hour file and its hourly
// recording, and an HLS output whose folder could not be made.
#include "tests/support/Eventually.h"
#include "tests/support/LogLines.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RecordedFiles.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"
#include "tests/zelkhub/HourTimeline.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::ProbedFile;
using testsupport::ProbedPacket;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int kWaitMs = 90000;
constexpr int kDiskBytes = 8 * 1024 * 1024;
constexpr int kDiskInodes = 64;
constexpr int kKeyFrameSeconds = 1;
// How soon after the disk has room a writer has media again: the next key frame (or segment) once its
// try, at most once a second, has found room. The margin beside it covers the publisher's progress,
// which ffmpeg writes twice a second, and the muxers' own offsets.
constexpr double kFirstMediaWithinSeconds = kKeyFrameSeconds + 1.0;
constexpr double kMarginSeconds = 1.5;
// What the publishers send after the disks have room.
constexpr double kSecondsAfterRoom = 8;

// What a writer of the channel is.
enum class Kind {
    kRecording,  // its recording
    kTimeShift,  // its hour's time-shift file, and its hourly recording
    kHls,        // its HLS segments
};

struct Case {
    const char* name;
    const char* channel;  // "app/name"
    const char* disk;     // the folder under data/ that is its disk
    bool folderThere;     // its dated folder is made before the disk is filled (else no inode is left)
    Kind kind;
    std::vector<std::string> waits;  // parts of its lines that say it waits, before the disk is freed
};

const char kChannels[] =
    R"(<live id="71" appname="full" livename="fa" recordType="2" format="flv" flvKeyframe="0" />)"
    R"(<live id="72" appname="full" livename="ma" recordType="2" format="mp4" timeToApend="1" />)"
    R"(<live id="73" appname="full" livename="mb" recordType="2" format="mp4" timeToApend="1" />)"
    R"(<live id="74" appname="full" livename="ts" playback="true" />)"
    R"(<live id="75" appname="hlsfull" livename="hl" enableHLS="true" />)";

const char kRecordingWaits[] = "cannot be opened (No space left on device): the recording waits for room";

std::vector<Case> cases() {
    return {
        {"flv", "full/fa", "full/fa", false, Kind::kRecording, {"[ERROR] recording of full/fa: ", kRecordingWaits}},
        {"mp4", "full/ma", "full/ma", false, Kind::kRecording, {"[ERROR] recording of full/ma: ", kRecordingWaits}},
        {"mp4 into its folder", "full/mb", "full/mb", true, Kind::kRecording,
         {"[ERROR] MP4 recording ", "the disk refused a write (No space left on device); segment 1 ends"}},
        {"time-shift", "full/ts", "full/ts", false, Kind::kTimeShift,
         {"[ERROR] time-shift file ", "(No space left on device): the rest of this hour is written"}},
        {"hls", "hlsfull/hl", "hlsfull", false, Kind::kHls,
         {"[ERROR] HLS output hlsfull/hl: cannot make ", ": No space left on device: its segments are written"}},
    };
}

// The local calendar day's folder, "<year>/<month>/<day>", as the server names its dated folders.
std::string todaysFolder() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return std::to_string(local.tm_year + 1900) + "/" + std::to_string(local.tm_mon + 1) + "/" +
           std::to_string(local.tm_mday);
}

double seconds(const ProbedFile& file, const ProbedPacket& packet, long long ticks) {
    return double(file.ms(packet, ticks)) / 1000;
}

// Where in the publication (in its seconds) a recording's first picture lies, and whether it is a key
// frame. A recording ends with what the publisher sent last (`publishedAtEnd`), whatever time its file
// starts at (an MP4 one at 0, an FLV one at its own start).
struct FirstPicture {
    double second = -1;
    bool key = false;
};
FirstPicture firstPictureOf(const std::string& file, double publishedAtEnd) {
    const ProbedFile probed = testsupport::probeFile(file);
    const std::vector<ProbedPacket> video = probed.packetsOf("video");
    if (video.empty()) return {};
    const double span =
        seconds(probed, video.back(), video.back().dts) - seconds(probed, video.front(), video.front().dts);
    return {publishedAtEnd - span, video.front().key};
}

int localHour() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_hour;
}

uint32_t littleEndian32(const std::string& bytes, size_t at) {
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// One publisher of a channel, with its progress.
struct Publisher {
    std::string progress;
    std::unique_ptr<SpawnedProgram> program;
    long long startedAt = 0;     // the wall clock's second at its start
    double atRoom = 0;           // its seconds sent when the disks had room again
    int positionAtRoom = 0;      // where in the hour the disks had room again (ms)
    int hourAtRoom = 0;          // and the hour
    double atEnd = 0;            // its seconds sent in all
};

}  // namespace

// Each channel publishes for a few seconds while its disk is full: each writer says once that it waits;
// the disks are freed; each writer then has media from a key frame within a key-frame interval and a
// second of that (checked with ffprobe, or the hour file's records), and nothing says that it records
// nothing.
TEST(FullDiskStartsEndToEnd, EveryWriterBegunOnAFullDiskHasMediaFromAKeyFrameSoonAfterTheDiskHasRoom) {
    const std::string zone = zoneAtHalfPast();  // no hour ends during the test
    setenv("TZ", zone.c_str(), 1);
    tzset();
    RtmpTestServer::Options options;
    options.timeZone = zone;
    options.extraChannels = kChannels;
    options.extraStartup = "<hls duration=\"1\" slicenum=\"3\" />";
    RtmpTestServer server(options);
    const std::vector<Case> all = cases();
    std::vector<std::unique_ptr<testsupport::SmallDisk>> disks;
    for (const Case& c : all) {
        disks.push_back(std::make_unique<testsupport::SmallDisk>(server.file(std::string("data/") + c.disk), kDiskBytes,
                                                                 kDiskInodes));
        if (!disks.back()->mounted()) {
            GTEST_SKIP() << "a tmpfs cannot be mounted here (not root?): " << std::strerror(errno);
        }
        if (c.folderThere) {
            std::filesystem::create_directories(server.file(std::string("data/") + c.disk + "/" + todaysFolder()));
        } else {
            ASSERT_TRUE(disks.back()->useEveryInode()) << c.name;
        }
        ASSERT_TRUE(disks.back()->fill()) << c.name;
    }
    ASSERT_TRUE(server.started()) << server.log();

    testsupport::TestMedia media;
    media.seconds = 120;  // longer than the test publishes: each publisher is stopped
    media.keyFrameSeconds = kKeyFrameSeconds;
    std::vector<Publisher> publishers(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string name = std::string(all[i].channel).substr(std::string(all[i].channel).find('/') + 1);
        publishers[i].progress = server.file(name + ".progress");
        publishers[i].startedAt = std::time(nullptr);
        publishers[i].program = std::make_unique<SpawnedProgram>(
            testsupport::publishCommand(media, server.url(all[i].channel), publishers[i].progress),
            server.file(name + ".out"), server.file(name + ".err"));
    }
    // Every writer waits, and drops what comes for a while.
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(eventually([&] { return testsupport::hasLineWith(server.log(), c.waits); },
                               std::chrono::milliseconds(kWaitMs)))
            << server.log();
    }
    for (Publisher& publisher : publishers) {
        const double now = testsupport::publishedSeconds(publisher.progress);
        ASSERT_TRUE(eventually([&] { return testsupport::publishedSeconds(publisher.progress) >= now + 2; },
                               std::chrono::milliseconds(kWaitMs)));
    }

    for (auto& disk : disks) disk->free();
    for (Publisher& publisher : publishers) {
        publisher.atRoom = testsupport::publishedSeconds(publisher.progress);
        publisher.positionAtRoom = positionInHour();
        publisher.hourAtRoom = localHour();
    }
    for (Publisher& publisher : publishers) {
        ASSERT_TRUE(eventually(
            [&] { return testsupport::publishedSeconds(publisher.progress) >= publisher.atRoom + kSecondsAfterRoom; },
            std::chrono::milliseconds(kWaitMs)));
        publisher.program->signal(SIGINT);  // ends its publication as ffmpeg does when told to stop
    }
    for (Publisher& publisher : publishers) {
        publisher.program->wait(kWaitMs);
        publisher.atEnd = testsupport::publishedSeconds(publisher.progress);
    }

    // Each channel's writer on its own: one that fails to record says so and leaves the others to be read.
    auto check = [&](const Case& c, const Publisher& publisher) {
        SCOPED_TRACE(std::string(c.name) + ": the disk had room at " + std::to_string(publisher.atRoom) + " s of " +
                     std::to_string(publisher.atEnd));
        const double latest = publisher.atRoom + kFirstMediaWithinSeconds + kMarginSeconds;
        if (c.kind == Kind::kHls) {
            // The folder's first segment, numbered from the first: its first picture.
            const std::string first = server.file(std::string("data/") + c.channel + "/out-1.ts");
            ASSERT_TRUE(eventually([&] { return std::filesystem::exists(first); }, std::chrono::milliseconds(kWaitMs)))
                << server.log();
            const ProbedFile probed = testsupport::probeFile(first);
            const std::vector<ProbedPacket> video = probed.packetsOf("video");
            ASSERT_FALSE(video.empty());
            EXPECT_TRUE(video.front().key);
            EXPECT_LE(seconds(probed, video.front(), video.front().pts), latest);
            return;
        }
        const std::string file = testsupport::recordingFileInLog(server.log(), c.channel);
        ASSERT_FALSE(file.empty()) << server.log();
        ASSERT_TRUE(eventually(
            [&] {
                const std::string status = testsupport::indexRecordOf(server.file("recordIndex"), file)["status"];
                return status == "1" || status == "3";
            },
            std::chrono::milliseconds(kWaitMs)))
            << readWholeFile(server.file("recordIndex/recordIndex.xml")) << "\n" << server.log();
        const FirstPicture picture = firstPictureOf(file, publisher.atEnd);
        EXPECT_TRUE(picture.key) << file;
        EXPECT_LE(picture.second, latest) << file;
        // Named by its publish (an hourly recording by its hour), not by the moment the disk had room.
        if (const long long named = testsupport::recordingNameSeconds(file)) {
            EXPECT_LE(named, publisher.startedAt + 15) << file;
        }
        if (c.kind != Kind::kTimeShift) return;
        // The hour's file: its first record a key frame, at its place in the hour.
        const std::string hourFile = server.file(std::string("data/") + c.channel + "/" + todaysFolder() + "/" +
                                                 std::to_string(publisher.hourAtRoom) + "/playback.dat");
        const std::string data = readWholeFile(hourFile);
        ASSERT_GE(data.size(), 10u) << hourFile;
        EXPECT_EQ(data[0], 0) << "video first";
        EXPECT_EQ(uint8_t(data[9]) >> 4, 1) << "a key frame first";
        EXPECT_LE(double(littleEndian32(data, 1)), publisher.positionAtRoom + (latest - publisher.atRoom) * 1000);
    };
    for (size_t i = 0; i < all.size(); ++i) check(all[i], publishers[i]);
    const std::string log = server.log();
    EXPECT_EQ(log.find("nothing is recorded"), std::string::npos) << log;
    EXPECT_EQ(log.find("nothing more of this hour is written"), std::string::npos) << log;
    for (const Case& c : all) EXPECT_EQ(testsupport::linesWith(log, c.waits).size(), 1u) << c.name << " said once";
    EXPECT_TRUE(server.running());
}
