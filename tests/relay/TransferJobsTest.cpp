// The file jobs of the transfer program in-process, on clips made by ffmpeg and checked with ffprobe:
// conversions, playlists, combining, thumbnails, stream information, split pieces, and their states.
#include "tests/relay/MediaTestTools.h"
#include "tests/relay/RelayJobTools.h"

#include "common/IniFile.h"
#include "common/JsonText.h"
#include "platform/Clock.h"
#include "relay/TransferTaskRegistry.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using relaytest::clip;
using relaytest::RunningTask;

// Builds a job's JSON request from url and outFile, with `more` placed before the closing brace;
// `more` must begin with a comma, e.g. R"(,"startTime":1,"endTime":3)". The paths go in as they
// are, so they must hold no quote or backslash.
std::string job(const std::string& url, const std::string& outFile, const std::string& more = "") {
    return R"({"url":")" + url + R"(","outFile":")" + outFile + "\"" + more + "}";
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// clip(3, "mp4") is 3 s at 25 fps, so each output must hold 75 video packets and both the clip's
// streams.
TEST(TransferJobsTest, TransferToFlvAndMp4KeepsCodecsFramesAndDuration) {
    testsupport::TempFolder out;
    const std::string source = clip(3, "mp4");
    ASSERT_FALSE(source.empty());
    // The same source to FLV and to MP4; the output's extension picks the container.
    for (const std::string name : {"a.flv", "a.mp4"}) {
        RunningTask task(TransferTaskType::Transfer, job(source, out.file(name)));
        EXPECT_EQ(task.waitForEnd(), "finish") << name;
        EXPECT_EQ(task.percent(), 100);
        const std::vector<relaytest::StreamFacts> streams = relaytest::probeStreams(out.file(name));
        ASSERT_EQ(streams.size(), 2u) << name;
        const testsupport::ProbedFile probed = testsupport::probeFile(out.file(name));
        EXPECT_EQ(probed.packetsOf("video").size(), 75u) << name;
        EXPECT_NEAR(probed.duration, 3.0, 0.2) << name;
        EXPECT_EQ(relaytest::dtsProblems(probed), "") << name;
        EXPECT_EQ(relaytest::decodeComplaints(out.file(name)), "") << name;
        const auto video = probed.packetsOf("video");
        ASSERT_FALSE(video.empty());
        EXPECT_TRUE(video.front().key);
        // The output's time starts at zero: its first video packet is a key frame decoded at 0 ms.
        EXPECT_EQ(probed.ms(video.front(), video.front().dts), 0) << name;
    }
    // The MP4 begins with ftyp then moov, as for the transcoded MP4 outputs.
    EXPECT_EQ(testsupport::boxOrder(out.file("a.mp4")).rfind("ftyp moov", 0), 0u) << testsupport::boxOrder(out.file("a.mp4"));
}

TEST(TransferJobsTest, ARangeOfTheInputStartsItsOutputAtZero) {
    testsupport::TempFolder out;
    RunningTask task(TransferTaskType::Transfer,
                     job(clip(5, "mp4"), out.file("r.flv"), R"(,"startTime":1,"endTime":3)"));
    EXPECT_EQ(task.waitForEnd(), "finish");
    const testsupport::ProbedFile probed = testsupport::probeFile(out.file("r.flv"));
    EXPECT_NEAR(probed.duration, 2.0, 0.3);
    const auto video = probed.packetsOf("video");
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video.front().key);
    EXPECT_EQ(probed.ms(video.front(), video.front().dts), 0);
}

TEST(TransferJobsTest, ATranscodedTransferWhoseAudioTurnsFromStereoToMonoFinishes) {
    testsupport::TempFolder out;
    ASSERT_TRUE(relaytest::stereoThenMonoTs(out.file("in.ts")));
    RunningTask task(TransferTaskType::Transfer,
                     job(out.file("in.ts"), out.file("out.flv"),
                         R"(,"aTransfer":true,"sampleRate":44100,"channel":2,"aBitRate":64000)"));
    EXPECT_EQ(task.waitForEnd(), "finish");
    const testsupport::ProbedFile probed = testsupport::probeFile(out.file("out.flv"));
    const auto audio = probed.packetsOf("audio");
    ASSERT_FALSE(audio.empty());
    // More than 3500 ms between first and last audio packet: the mono part after the stereo part
    // was encoded too.
    EXPECT_GT(probed.ms(audio.back(), audio.back().pts) - probed.ms(audio.front(), audio.front().pts), 3500);
    EXPECT_EQ(relaytest::decodeComplaints(out.file("out.flv")), "");
}

TEST(TransferJobsTest, AnMp4WhoseSamplesCouldNotBeWrittenFailsTheJob) {
    testsupport::TempFolder out;
    const std::string target = out.file("full.mp4");
    // The sample index lands on a device that refuses every byte.
    ASSERT_EQ(::symlink("/dev/full", (target + ".box").c_str()), 0);
    // A failed write of the index must fail the job and leave neither the target nor its .data
    // file behind.
    RunningTask task(TransferTaskType::Transfer, job(clip(3, "mp4"), target));
    EXPECT_EQ(task.waitForEnd(), "error");
    EXPECT_FALSE(exists(target));
    EXPECT_FALSE(exists(target + ".data"));
}

TEST(TransferJobsTest, AJobCompletingItsMp4IsNeitherReapedNorReportedFinished) {
    testsupport::TempFolder out;
    const std::string target = out.file("slow.mp4");
    // The sample index is a pipe the test holds: the writer's lines pass through it, and the rebuild at
    // the end waits on it for as long as the test wishes, as the rebuild of hours of recording would.
    ASSERT_EQ(::mkfifo((target + ".box").c_str(), 0600), 0);
    // pair[0] becomes the job's connection; the test keeps pair[1] open until the end so the job's
    // peer never goes away during the checks.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UnavailableCameraResolver resolver;
    TransferTaskRegistry registry;
    // The registry owns the job under the key "job"; from here on the job writes to the pipe.
    registry.add("job", std::make_unique<Transfer>(TransferTaskType::Transfer, job(clip(3, "mp4"), target),
                                                   UniqueSocket(pair[0]), resolver, RunningTask::settings()));
    // Opening the pipe for reading waits until the job opens it for writing, and the loop below
    // ends only when the job closes it (read returns 0).
    const int indexIn = ::open((target + ".box").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(indexIn, 0);
    std::string lines;
    char bytes[4096];
    for (ssize_t got; (got = ::read(indexIn, bytes, sizeof(bytes))) > 0;) lines.append(bytes, static_cast<size_t>(got));
    ::close(indexIn);
    EXPECT_FALSE(lines.empty());

    // The writer has closed its index, so the job is inside completing its file: a minute without
    // other progress does not make it idle, and its status is not finished.
    EXPECT_EQ(registry.reapIdle(platform::nowMs() + 60000), 0);
    EXPECT_EQ(registry.size(), 1u);
    // Still "ok": the status must not read finished while the MP4 is not yet in place.
    EXPECT_NE(registry.getStatus("job").find(R"("state":"ok")"), std::string::npos) << registry.getStatus("job");
    EXPECT_FALSE(exists(target));

    // The rebuild reads the lines once; it cannot read a pipe twice, so the job then fails rather than
    // reporting a file it could not complete.
    const int indexOut = ::open((target + ".box").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(indexOut, 0);
    EXPECT_EQ(::write(indexOut, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::close(indexOut);
    // Waits up to 30 s for the state to leave "ok" after the rebuild has read its lines.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return registry.getStatus("job").find(R"("state":"ok")") == std::string::npos; },
        std::chrono::seconds(30)));
    EXPECT_NE(registry.getStatus("job").find(R"("state":"error")"), std::string::npos) << registry.getStatus("job");
    EXPECT_FALSE(exists(target));
    ::close(pair[1]);
}

// Each of these is refused as it is made, so its state is "error" at once, with nothing to wait
// for, and its percent stays 0; the cases are a missing input, JSON that does not parse and a url
// that is not a string.
TEST(TransferJobsTest, RefusedJobsAreInErrorUntilReaped) {
    testsupport::LogCapture log;
    RunningTask missing(TransferTaskType::Transfer, job("/no/such/file.mp4", "/tmp/x.flv"));
    EXPECT_EQ(missing.state(), "error");
    EXPECT_EQ(missing.percent(), 0);
    EXPECT_TRUE(log.contains("input file /no/such/file.mp4 is not exist"));
    RunningTask unparsable(TransferTaskType::Transfer, "{nope");
    EXPECT_EQ(unparsable.state(), "error");
    RunningTask wrongType(TransferTaskType::Transfer, R"({"url":7})");
    EXPECT_EQ(wrongType.state(), "error");
}

TEST(TransferJobsTest, AnInputThatCannotBeOpenedEndsInError) {
    testsupport::TempFolder out;
    testsupport::writeWholeFile(out.file("bad.mp4"), "not a media file at all");
    testsupport::LogCapture log;
    RunningTask task(TransferTaskType::Transfer, job(out.file("bad.mp4"), out.file("o.flv")));
    EXPECT_EQ(task.waitForEnd(), "error");
    // One ERROR line, with the reason and FFmpeg's own words for it.
    EXPECT_TRUE(log.contains("ERROR Open " + out.file("bad.mp4") +
                             " error: not a stream it can read (Invalid data found when processing input)\n"))
        << log.text();
    // The first and the last ERROR are at the same place, so the log holds exactly one ERROR line.
    EXPECT_EQ(log.text().find("ERROR"), log.text().rfind("ERROR")) << log.text();
}

// A pulled source that cannot be opened, by the RTSP pull client (rtspl, rtsplt, rtsplu) or through
// FFmpeg (rtsp, rtmp, a file): the job's last record says why, and it ends its connection at once.
TEST(TransferJobsTest, APullWhoseSourceCannotBeOpenedSaysWhyInItsLastRecordAndEnds) {
    // A free port on the loopback address, with no listener, so a connection to it is refused.
    const std::string refused = "127.0.0.1:" + std::to_string(testsupport::freeTcpPort()) + "/live/cam";
    struct Case {
        std::string url;
        const char* reason;
    };
    // A missing file, then for each of the five schemes one refused address and one name under
    // .invalid, a top-level domain that never resolves: 1 + 5 × 2 = 11 cases.
    std::vector<Case> cases = {{"/no/such/camera.flv", "No such file or directory"}};
    for (const char* scheme : {"rtspl", "rtsplt", "rtsplu", "rtsp", "rtmp"}) {
        cases.push_back({std::string(scheme) + "://" + refused, "connection refused"});
        cases.push_back({std::string(scheme) + "://camera.invalid/jobs/cam", "host name not found"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        RunningTask task(TransferTaskType::PullStream, R"({"url":")" + c.url + "\"}");
        // Reads the records the job sends over its connection for up to 60 s, or until the job
        // closes it.
        relaytest::RecordReceiver receiver(task.peer());
        receiver.receive(60000);
        EXPECT_TRUE(receiver.closed());
        // Exactly one record: the failure record is the only thing the job sends before closing.
        ASSERT_EQ(receiver.records().size(), 1u);
        const MediaFrameRecord& last = receiver.records().front();
        EXPECT_EQ(last.type, kMediaFrameSourceFailed);
        EXPECT_EQ(sourceFailureReason(last), c.reason);
        EXPECT_EQ(task.waitForEnd(), "error");
    }
}

// ffprobe reads the whole playlist as one input, so the segments together must hold all 75 video
// packets of the 3 s clip.
TEST(TransferJobsTest, M3U8SplitWritesAPlaylistOfSegments) {
    testsupport::TempFolder out;
    RunningTask task(TransferTaskType::M3U8Split, job(clip(3, "mp4"), out.file("list.m3u8")));
    EXPECT_EQ(task.waitForEnd(), "finish");
    const std::string playlist = testsupport::readWholeFile(out.file("list.m3u8"));
    EXPECT_NE(playlist.find("#EXTM3U"), std::string::npos);
    EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos);
    const testsupport::ProbedFile probed = testsupport::probeFile(out.file("list.m3u8"));
    EXPECT_EQ(probed.packetsOf("video").size(), 75u);
}

TEST(TransferJobsTest, CombineContinuesTheSecondClipsTimesAfterTheFirst) {
    testsupport::TempFolder out;
    const std::string a = clip(3, "mp4");
    const std::string b = clip(2, "flv");
    RunningTask task(TransferTaskType::Combine, R"({"outFile":")" + out.file("both.flv") + R"(","items":[{"url":")" +
                                                    a + R"("},{"url":")" + b + R"("}]})");
    EXPECT_EQ(task.waitForEnd(), "finish");
    const testsupport::ProbedFile probed = testsupport::probeFile(out.file("both.flv"));
    EXPECT_NEAR(probed.duration, 5.0, 0.3);
    const auto video = probed.packetsOf("video");
    // 75 frames from the 3 s clip and 50 from the 2 s clip.
    ASSERT_EQ(video.size(), 125u);
    // One frame after the first clip's last picture at 2960 ms.
    EXPECT_EQ(probed.ms(video[75], video[75].dts), 3000);
    EXPECT_EQ(relaytest::dtsProblems(probed), "");
}

// One picture at 1 s into the clip, scaled to 80x60.
TEST(TransferJobsTest, ThumbImgWritesOneMjpegPictureOfTheRequestedSize) {
    testsupport::TempFolder out;
    const std::string source = clip(3, "mp4");
    RunningTask task(TransferTaskType::ThumbImg, R"({"items":[{"url":")" + source + R"(","outFile":")" +
                                                     out.file("p.jpg") + R"(","width":80,"height":60,"startTime":1}]})");
    EXPECT_EQ(task.waitForEnd(), "finish");
    const std::vector<relaytest::StreamFacts> streams = relaytest::probeStreams(out.file("p.jpg"));
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].codec, "mjpeg");
    EXPECT_EQ(streams[0].width, 80);
    EXPECT_EQ(streams[0].height, 60);
    // The description file beside the source.
    const std::string cfg = source.substr(0, source.rfind('.') + 1) + "cfg";
    const std::string description = testsupport::readWholeFile(cfg);
    // The source's size and its duration written as hours, minutes and seconds.
    EXPECT_NE(description.find("\"resolution\":\"160x120\""), std::string::npos) << description;
    EXPECT_NE(description.find("\"duration\":\"00:00:03\""), std::string::npos) << description;
    std::filesystem::remove(cfg);
}

// The FLV recording of a stream whose parameter sets come in its key frames (ffmpeg's tee output: a
// sequence header without a record) still gives its thumbnail.
TEST(TransferJobsTest, ThumbImgOfAnFlvWithItsParameterSetsInItsKeyFramesWritesAPicture) {
    testsupport::TempFolder out;
    const std::string source = out.file("inband.flv");
    // inBandParameterSetsFlv writes an FLV whose sequence header has no configuration record, so
    // the decoder must take its parameter sets from the key frames.
    ASSERT_TRUE(relaytest::inBandParameterSetsFlv(source));
    RunningTask task(TransferTaskType::ThumbImg, R"({"items":[{"url":")" + source + R"(","outFile":")" +
                                                     out.file("p.jpg") + R"(","width":80,"height":60}]})");
    EXPECT_EQ(task.waitForEnd(), "finish");
    const std::vector<relaytest::StreamFacts> streams = relaytest::probeStreams(out.file("p.jpg"));
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].codec, "mjpeg");
    EXPECT_EQ(streams[0].width, 80);
}

// With thumbnails on in the startup settings, each template gives one picture; this one has an
// empty url, "jpg" as outFile and 300x200 as its size.
TEST(TransferJobsTest, TransferLeavesThumbnailsAndTheirDescriptionWhenEnabled) {
    testsupport::TempFolder out;
    RelayStartupSettings startup;
    startup.thumbnailsEnabled = true;
    Json::Value thumbnail;
    thumbnail["url"] = "";
    thumbnail["outFile"] = "jpg";
    thumbnail["width"] = 300;
    thumbnail["height"] = 200;
    startup.thumbnailTemplates.append(thumbnail);
    RunningTask task(TransferTaskType::Transfer, job(clip(3, "mp4"), out.file("t.flv")), startup);
    EXPECT_EQ(task.waitForEnd(), "finish");
    // The picture's name is built from the output's base name "t", the template's size and its
    // extension.
    const std::vector<relaytest::StreamFacts> picture = relaytest::probeStreams(out.file("t_300x200_.jpg"));
    ASSERT_EQ(picture.size(), 1u);
    EXPECT_EQ(picture[0].width, 300);
    EXPECT_EQ(picture[0].height, 200);
    // The description is t.cfg beside the output, listing the picture and the output's format.
    const std::string description = testsupport::readWholeFile(out.file("t.cfg"));
    EXPECT_NE(description.find("t_300x200_.jpg"), std::string::npos) << description;
    EXPECT_NE(description.find("\"format\":\"flv\""), std::string::npos) << description;
}

// GetStreamInfo puts what it found into its status JSON: duration in ms, size, frame rate, sample
// rate, channels and bit rate.
TEST(TransferJobsTest, GetStreamInfoReportsTheInput) {
    RunningTask task(TransferTaskType::GetStreamInfo, R"({"url":")" + clip(3, "mp4") + "\"}");
    EXPECT_EQ(task.waitForEnd(), "finish");
    Json::Value status;
    ASSERT_TRUE(parseJsonText(task.task().statusJson(), status));
    EXPECT_NEAR(status["duration"].asInt(), 3000, 100);
    EXPECT_EQ(status["width"].asInt(), 160);
    EXPECT_EQ(status["height"].asInt(), 120);
    EXPECT_EQ(status["frameRate"].asInt(), 25);
    EXPECT_EQ(status["sampleRate"].asInt(), 44100);
    EXPECT_EQ(status["channels"].asInt(), 2);
    EXPECT_GT(status["bitrate"].asInt(), 0);
}

TEST(TransferJobsTest, GetStreamInfoOfAnUnreadableInputIsAnError) {
    testsupport::LogCapture log;
    RunningTask task(TransferTaskType::GetStreamInfo, R"({"url":"/no/such.mp4"})");
    EXPECT_EQ(task.waitForEnd(), "error");
    // The same one-line form as for an input that could not be read, with FFmpeg's words for
    // ENOENT.
    EXPECT_TRUE(log.contains("ERROR Open /no/such.mp4 error: No such file or directory\n")) << log.text();
    EXPECT_EQ(log.text().find("ERROR"), log.text().rfind("ERROR")) << log.text();
}

// A 32x32 red picture used as a logo, drawn at 16x8.
TEST(TransferJobsTest, ALogoIsDrawnWhenVideoIsTranscodedOnlyForIt) {
    testsupport::TempFolder out;
    ASSERT_TRUE(relaytest::runFfmpeg({"-f", "lavfi", "-i", "color=c=red:size=32x32", "-frames:v", "1",
                                      out.file("logo.png")}));
    // vTransfer is off, but a logo can only be drawn on decoded pictures, so the video is
    // transcoded for it.
    RunningTask task(TransferTaskType::Transfer,
                     job(clip(3, "mp4"), out.file("logo.flv"),
                         R"(,"vTransfer":false,"waterMark":")" + out.file("logo.png") +
                             R"(","waterWidth":16,"waterHeight":8)"));
    EXPECT_EQ(task.waitForEnd(), "finish");
    // A point expected inside the logo must be red: red above 200, green and blue below 60.
    const std::vector<int> inside = relaytest::pixelAt(out.file("logo.flv"), 30, 22);
    // pixelAt gives three colour values only when it could decode a picture; otherwise the message
    // shows why.
    ASSERT_EQ(inside.size(), 3u) << relaytest::decodeComplaints(out.file("logo.flv"));
    EXPECT_GT(inside[0], 200);
    EXPECT_LT(inside[1], 60);
    EXPECT_LT(inside[2], 60);
    // A point away from the logo must not have the logo's red.
    const std::vector<int> outside = relaytest::pixelAt(out.file("logo.flv"), 60, 100);
    ASSERT_EQ(outside.size(), 3u);
    EXPECT_FALSE(outside[0] > 200 && outside[1] < 60 && outside[2] < 60);
}

// Each test copies a 12 s clip into its own folder, so the .vsplit folder and its list belong to
// that test alone.
class SplitFolder : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = folder_.file("movie.mp4");
        std::filesystem::copy_file(clip(12, "mp4"), source_);
    }
    // A request for piece `index` of 5 s: e.g. index 2 covers seconds 5 to 10. With async true the
    // job answers at once and cuts in the background.
    std::string splitJob(int index, bool async) const {
        return R"({"url":")" + source_ + R"(","subDir":".vsplit","format":"flv","index":)" + std::to_string(index) +
               R"(,"startTime":)" + std::to_string((index - 1) * 5) + R"(,"endTime":)" + std::to_string(index * 5) +
               R"(,"cliplength":5,"async":)" + (async ? "true" : "false") + "}";
    }
    // The list sits in the pieces' folder and is named after the source file.
    std::string listPath() const { return source_ + ".vsplit/movie.mp4.ini"; }
    // The value under `key` in the list's [Files] section, with "|" and its comment appended when
    // it has one; "" when the list cannot be loaded or the key is absent.
    std::string filesEntry(int key) const {
        IniFile list;
        std::string value;
        std::string comment;
        if (list.load(listPath()) != 0 || list.getValue("Files", std::to_string(key), value, comment) != 0) return "";
        return value + (comment.empty() ? "" : "|" + comment);
    }
    // The sorted names in the pieces' folder; the error_code makes a missing folder give an empty
    // list.
    std::vector<std::string> folderNames() const {
        std::vector<std::string> names;
        std::error_code missing;
        for (const auto& entry : std::filesystem::directory_iterator(source_ + ".vsplit", missing)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    testsupport::TempFolder folder_;
    std::string source_;
};

TEST_F(SplitFolder, StartSplitWritesItsPieceAndListEntry) {
    RunningTask task(TransferTaskType::StartSplit, splitJob(2, false));
    EXPECT_EQ(task.waitForEnd(), "finish");
    const std::string piece = source_ + ".vsplit/2.ada";
    const testsupport::ProbedFile probed = testsupport::probeFile(piece);
    EXPECT_NEAR(probed.duration, 5.0, 0.3);
    const auto video = probed.packetsOf("video");
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video.front().key);
    EXPECT_EQ(probed.ms(video.front(), video.front().dts), 0);
    const std::string entry = filesEntry(2);
    EXPECT_EQ(entry.rfind("2.ada", 0), 0u) << entry;
    // Only the piece, the list and the list's lock file: nothing else left behind.
    EXPECT_EQ(folderNames(), (std::vector<std::string>{"2.ada", "movie.mp4.ini", "movie.mp4.ini.lock"}));
}

TEST_F(SplitFolder, TwoSplitsOfOnePieceLeaveOneIntactPieceAndOneEntry) {
    {
        // Two jobs for the same piece at once, both async.
        RunningTask first(TransferTaskType::StartSplit, splitJob(1, true));
        RunningTask second(TransferTaskType::StartSplit, splitJob(1, true));
        EXPECT_EQ(first.state(), "finish");  // async: answered at once
        ASSERT_TRUE(testsupport::eventually([&] {
            const std::vector<std::string> names = folderNames();
            return names == std::vector<std::string>{"1.ada", "movie.mp4.ini", "movie.mp4.ini.lock"} &&
                   !filesEntry(1).empty();
        }, std::chrono::seconds(30)));
        // Half a second more, so that a late write by the other job would show in the checks
        // below.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(folderNames(), (std::vector<std::string>{"1.ada", "movie.mp4.ini", "movie.mp4.ini.lock"}));
    EXPECT_EQ(relaytest::decodeComplaints(source_ + ".vsplit/1.ada"), "");
    EXPECT_NEAR(testsupport::probeFile(source_ + ".vsplit/1.ada").duration, 5.0, 0.3);
    EXPECT_EQ(filesEntry(1).rfind("1.ada", 0), 0u);
    // The piece for 1 must not have been listed under another key.
    EXPECT_EQ(filesEntry(2), "");
}

// The test plays the server: it writes the list with [Info] splitSeconds = 5 and holds an
// exclusive flock on the list's lock file while the job runs.
TEST_F(SplitFolder, TheListWaitsForItsLock) {
    std::filesystem::create_directories(source_ + ".vsplit");
    IniFile server;
    (void)server.load(listPath());
    (void)server.setValue("Info", "splitSeconds", "5", "");
    ASSERT_EQ(server.saveAs(listPath()), 0);
    // The lock is the file beside the list with ".lock" added, as in the folder names above.
    const int lock = ::open((listPath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // The piece can be written while the lock is held; only its list entry has to wait.
    RunningTask task(TransferTaskType::StartSplit, splitJob(3, false));
    ASSERT_TRUE(testsupport::eventually([&] { return exists(source_ + ".vsplit/3.ada"); }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Half a second after the piece appeared there is still no entry, and the job is still
    // running.
    EXPECT_EQ(filesEntry(3), "");
    EXPECT_EQ(task.state(), "ok");
    ::close(lock);
    EXPECT_EQ(task.waitForEnd(), "finish");
    // Once the lock is closed the job adds its entry, and the section the test wrote is still
    // there.
    EXPECT_EQ(filesEntry(3).rfind("3.ada", 0), 0u);
    std::string seconds;
    std::string comment;
    IniFile after;
    ASSERT_EQ(after.load(listPath()), 0);
    EXPECT_EQ(after.getValue("Info", "splitSeconds", seconds, comment), 0);
    EXPECT_EQ(seconds, "5");
}

// 35 s cut into 10 s pieces gives four: 10, 10, 10 and 5 s, listed under keys 1 to 4 with no key
// 5.
TEST(TransferJobsTest, SplitPlayItemLiveNumbersEachItemsPiecesFromOne) {
    testsupport::TempFolder folder;
    const std::string item = folder.file("item.mp4");
    std::filesystem::copy_file(clip(35, "mp4"), item);
    RunningTask task(TransferTaskType::SplitPlayItemLive,
                     R"({"items":[{"url":")" + item +
                         R"("}],"subDir":".split","format":"flv","index":0,"cliplength":10})");
    EXPECT_EQ(task.waitForEnd(), "finish");
    const std::string split = item + ".split/";
    // The marker file that says the item has been fully cut.
    EXPECT_TRUE(exists(split + "item.mp4.finish"));
    IniFile list;
    ASSERT_EQ(list.load(split + "item.mp4.ini"), 0);
    double total = 0;
    long long listedMs = 0;
    for (int key = 1; key <= 4; ++key) {
        std::string value;
        std::string comment;
        ASSERT_EQ(list.getValue("Files", std::to_string(key), value, comment), 0) << key;
        EXPECT_EQ(value, std::to_string(key) + ".flv");
        // The server's play-list reader takes the duration from the comment the ";" starts.
        ASSERT_GT(comment.size(), 1u);
        // Skips the comment's first character and reads the number after it as milliseconds.
        listedMs += std::atoll(comment.c_str() + 1);
        const testsupport::ProbedFile piece = testsupport::probeFile(split + value);
        const auto video = piece.packetsOf("video");
        ASSERT_FALSE(video.empty()) << key;
        EXPECT_TRUE(video.front().key) << key;
        total += piece.duration;
    }
    std::string value;
    std::string comment;
    EXPECT_NE(list.getValue("Files", "5", value, comment), 0);
    // Pieces start at key frames, so their lengths may differ a little from 10 s, but together
    // they cover the 35 s within 0.6 s.
    EXPECT_NEAR(total, 35.0, 0.6);
    EXPECT_NEAR(static_cast<double>(listedMs), 35000, 600);
}

// A 5 s item cut into 2 s MP4 pieces would give three; the second one's index write fails.
TEST(TransferJobsTest, ASplitPieceThatCouldNotBeWrittenFailsTheJobAndIsNotListed) {
    testsupport::TempFolder folder;
    const std::string item = folder.file("item.mp4");
    std::filesystem::copy_file(clip(5, "mp4"), item);
    const std::string split = item + ".split/";
    std::filesystem::create_directory(split);
    // The second piece's sample index lands on a device that refuses every byte.
    ASSERT_EQ(::symlink("/dev/full", (split + "2.mp4.box").c_str()), 0);
    RunningTask task(TransferTaskType::SplitPlayItemLive,
                     R"({"items":[{"url":")" + item + R"("}],"subDir":".split","format":"mp4","index":0,"cliplength":2})");
    EXPECT_EQ(task.waitForEnd(), "error");
    EXPECT_TRUE(exists(split + "1.mp4"));
    EXPECT_FALSE(exists(split + "2.mp4"));
    EXPECT_FALSE(exists(split + "3.mp4")) << "the job ends at the failed piece";
    EXPECT_FALSE(exists(split + "item.mp4.finish"));
    IniFile list;
    std::string value;
    std::string comment;
    // Either there is no list at all or it has no entry for the failed piece.
    EXPECT_TRUE(list.load(split + "item.mp4.ini") != 0 || list.getValue("Files", "2", value, comment) != 0) << value;
}

// Pulling from a file is paced by the clock, so on a manual clock the job only moves as far as the
// test advances it.
TEST(TransferJobsTest, ARunningJobReportsBelowHundredAndAReapedOneStopsAtOnce) {
    // Paced by the test's clock, which moves only when told to: the job would never end by itself.
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    testsupport::TempFolder out;
    RunningTask task(TransferTaskType::PullStream, R"({"url":")" + clip(12, "mp4") + "\"}");
    // Each poll moves the clock 10 ms until the job reports some progress.
    ASSERT_TRUE(testsupport::eventually([&] {
        clock.advanceMs(10);
        return task.percent() > 0;
    }));
    EXPECT_EQ(task.state(), "ok");
    EXPECT_LT(task.percent(), 100);
    const auto before = std::chrono::steady_clock::now();
    // Reaping a running job must stop it within 5 s.
    task.reap();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST(TransferJobsTest, AProbeThatWaitsStaysAliveAndAReapStopsItAtOnce) {
    // A server that accepts and never answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // On the test's clock: the probe's stall limit never comes unless the test moves it.
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    RunningTask task(TransferTaskType::GetStreamInfo,
                     R"({"url":"rtsp://127.0.0.1:)" + std::to_string(ntohs(address.sin_port)) + R"(/x"})");
    // The job's last activity on the manual clock, taken before the clock moves.
    const int64_t created = task.task().lastActivityMs();
    // After 1.5 s on the test's clock, the activity time must have moved past created + 1000,
    // refreshed while FFmpeg waits.
    clock.advanceMs(1500);
    EXPECT_TRUE(testsupport::eventually([&] { return task.task().lastActivityMs() > created + 1000; }))
        << "FFmpeg's checks while it waits keep the probe alive";
    EXPECT_EQ(task.state(), "ok");
    const auto before = std::chrono::steady_clock::now();
    // Reaping the waiting probe must stop it within 5 s, even though the server never answers.
    task.reap();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    ::close(listener);
}

}  // namespace
