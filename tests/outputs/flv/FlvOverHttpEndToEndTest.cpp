// HTTP-FLV in the built zelkhub: ffmpeg publishes over RTMP, ffprobe and raw sockets play /flv/.
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"
#include "tests/support/TransferJobsStandIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

// Time limit for ffprobe's run; divided by 1000, it is also the first test's reading time in
// seconds.
constexpr int kClientTimeoutMs = 60000;

std::unique_ptr<SpawnedProgram> publish(RtmpTestServer& server, const std::string& path, int seconds,
                                        bool withAudio = true, bool noisy = false) {
    // Log names come from the last path part, so "live/second" gives publish-second and the
    // progress file publish-second.progress that a test reads.
    const std::string logs = server.file("publish-" + path.substr(path.rfind('/') + 1));
    testsupport::TestMedia media;
    media.seconds = seconds;
    media.size = noisy ? "640x360" : "320x240";
    media.audio = withAudio;
    media.noisy = noisy;
    return std::make_unique<SpawnedProgram>(testsupport::publishCommand(media, server.url(path), logs + ".progress"),
                                            logs + ".out", logs + ".err");
}

std::string request(const std::string& target, int port) {
    // Host names the loopback address and port that the socket connects to.
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// Reads from the socket into `bytes` until it holds `wanted` bytes; false when the peer closes or times out.
bool readUpTo(int fd, std::string& bytes, size_t wanted) {
    char chunk[65536];
    while (bytes.size() < wanted) {
        // Reads whole chunks, so bytes can hold more than wanted. The surplus is the start of the
        // next tag.
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

// Reads length bytes (at most 4) at at as an unsigned big-endian number. Example: 00 0B B8 gives
// 3000.
uint32_t bigEndian(const std::string& bytes, size_t at, int length) {
    uint32_t value = 0;
    for (int i = 0; i < length; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

struct FlvTag {
    int type = 0;
    // The full 32-bit tag time, with the extended byte as the top eight bits.
    uint32_t time = 0;
    std::string body;
    int64_t arrivedMs = 0;  // since the request
};

// One player of /flv/: the reply's status line, the FLV header's track flags and the tags read while
// the stream plays for `seconds` (or, when `untilVideoMs` is positive, until the first picture at or
// past that stream time, whichever comes first), each checked for its previous-tag size.
struct FlvPlay {
    std::string status;
    std::string header;
    // Stays -1 when the FLV header never came.
    int flags = -1;
    std::vector<FlvTag> tags;
    // Becomes false when any tag's trailing previous-tag size is not 11 plus its body size.
    bool sizesMatch = true;
};

FlvPlay playFlv(int port, const std::string& target, double seconds, uint32_t untilVideoMs = 0) {
    FlvPlay play;
    // On a failed connect, a play with an empty status is returned.
    const int fd = testsupport::connectLoopback(port, 5000);
    if (fd < 0) return play;
    testsupport::sendEvery(fd, request(target, port));
    std::string bytes;
    char chunk[4096];
    size_t headerEnd = std::string::npos;
    // Reads up to the blank line that ends the HTTP headers. Whatever follows it is the start of
    // the FLV data.
    while ((headerEnd = bytes.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    play.status = bytes.substr(0, bytes.find("\r\n"));
    // Any reply other than 200 returns with just the status set, which is all the 404 and 401
    // checks and waitUntilPlayable look at.
    if (headerEnd == std::string::npos || play.status != "HTTP/1.1 200 OK") {
        ::close(fd);
        return play;
    }
    // The header keeps its final CRLF, so a search for a line framed by CRLF also matches the last
    // header.
    play.header = bytes.substr(0, headerEnd + 4);
    bytes.erase(0, headerEnd + 4);
    const auto begin = std::chrono::steady_clock::now();
    // With seconds at 0 the deadline has already passed, so the tag loop below never runs.
    const auto until = begin + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    // The FLV header is 9 bytes, followed by the first 4-byte previous-tag size, 13 in all. Byte 4
    // holds the audio (4) and video (1) flags.
    if (!readUpTo(fd, bytes, 13)) {
        ::close(fd);
        return play;
    }
    play.flags = static_cast<uint8_t>(bytes[4]);
    size_t at = 13;
    // The deadline is checked only between tags, so one slow tag can run past it.
    while (std::chrono::steady_clock::now() < until) {
        // Each tag is an 11-byte header (type, 24-bit size, 24-bit time, extended time byte,
        // 24-bit stream id), then the body, then a 4-byte previous-tag size.
        if (!readUpTo(fd, bytes, at + 11)) break;
        const uint32_t size = bigEndian(bytes, at + 1, 3);
        if (!readUpTo(fd, bytes, at + 11 + size + 4)) break;
        FlvTag tag;
        tag.type = static_cast<uint8_t>(bytes[at]);
        // Example: time bytes 00 0B B8 with extended byte 01 give 3000 | 1 << 24 = 16780216 ms.
        tag.time = bigEndian(bytes, at + 4, 3) | (bigEndian(bytes, at + 7, 1) << 24);
        tag.body = bytes.substr(at + 11, size);
        tag.arrivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
        if (bigEndian(bytes, at + 11 + size, 4) != size + 11) play.sizesMatch = false;
        // With untilVideoMs set, the first video tag at or past it is kept and ends the read. With
        // 3000, a picture at 3000 ms is the last one.
        const bool lastWanted = untilVideoMs > 0 && tag.type == 9 && tag.time >= untilVideoMs;
        play.tags.push_back(std::move(tag));
        // bytes is never trimmed, so at stays an absolute offset into everything read.
        at += 11 + size + 4;
        if (lastWanted) break;
    }
    ::close(fd);
    return play;
}

// In FLV's AVC and AAC bodies, the second byte is the packet type, and 0 means sequence header.
bool isSequenceHeader(const FlvTag& tag) { return tag.body.size() >= 2 && tag.body[1] == 0; }

std::string probeCodecs(RtmpTestServer& server, const std::string& url) {
    // Prints one codec name per stream line; callers search the output rather than compare it.
    SpawnedProgram probe({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", url},
                         server.file("probe.out"), server.file("probe.err"));
    // A nonzero result from the wait returns ffprobe's error log with "failed: " in front, which
    // the codec checks then print.
    if (probe.wait(kClientTimeoutMs) != 0) return "failed: " + readWholeFile(server.file("probe.err"));
    return readWholeFile(server.file("probe.out"));
}

// The server with a started stream at live/stream that has reached /flv/.
bool waitUntilPlayable(RtmpTestServer& server, const std::string& target) {
    // Retries for up to 60 s until the stream answers 200. Seconds 0 means no tags are read.
    return eventually([&] { return playFlv(server.httpPort(), target, 0).status == "HTTP/1.1 200 OK"; },
                      std::chrono::seconds(60));
}

TEST(FlvOverHttpEndToEnd, PlayersSeeH264AndAacFromTheSequenceHeadersOnAndALateJoinerStartsAtAKeyFrame) {
    RtmpTestServer server(RtmpTestServer::Options{});
    ASSERT_TRUE(server.httpStarted()) << server.log();
    std::unique_ptr<SpawnedProgram> publisher = publish(server, "live/stream", 20);
    ASSERT_TRUE(waitUntilPlayable(server, "/flv/live/stream")) << server.log();

    const std::string codecs = probeCodecs(server, server.httpUrl("/flv/live/stream"));
    EXPECT_NE(std::string::npos, codecs.find("h264")) << codecs;
    EXPECT_NE(std::string::npos, codecs.find("aac")) << codecs;

    // Because of this wait, the player joins after the stream has been running for a while, not at
    // its first picture.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // join in the middle of a picture group
    // Three seconds of the stream's pictures, however slowly a loaded machine's publisher sends them; a
    // stream that stands still fails at the limit.
    const FlvPlay play = playFlv(server.httpPort(), "/flv/live/stream", kClientTimeoutMs / 1000.0, 3000);
    EXPECT_NE(std::string::npos, play.header.find("\r\nContent-Type: video/x-flv\r\n")) << play.header;
    // 5 is the audio flag (4) plus the video flag (1).
    EXPECT_EQ(5, play.flags);
    ASSERT_GT(play.tags.size(), 50u);
    EXPECT_TRUE(play.sizesMatch);
    // The video sequence header comes first, then the audio one, both at time 0.
    EXPECT_EQ(9, play.tags[0].type);
    EXPECT_TRUE(isSequenceHeader(play.tags[0]));
    EXPECT_EQ(0u, play.tags[0].time);
    EXPECT_EQ(8, play.tags[1].type);
    EXPECT_TRUE(isSequenceHeader(play.tags[1]));
    EXPECT_EQ(0u, play.tags[1].time);
    int videoFrames = 0;
    uint32_t lastVideoTime = 0;
    // Starts after the two sequence headers and looks only at video tags.
    for (size_t i = 2; i < play.tags.size(); ++i) {
        const FlvTag& tag = play.tags[i];
        if (tag.type != 9) continue;
        if (videoFrames == 0) {
            // The top four bits of a video body's first byte are the frame type, and 1 is a key
            // frame.
            EXPECT_EQ(1, static_cast<uint8_t>(tag.body[0]) >> 4) << "the first picture is a key frame";
            EXPECT_LT(tag.time, 100u) << "and the time starts at 0";
        } else {
            EXPECT_GE(tag.time, lastVideoTime);
        }
        lastVideoTime = tag.time;
        ++videoFrames;
    }
    EXPECT_GT(videoFrames, 40);
    // Fails when the read ended at the time limit before the stream reached 1.5 s of pictures.
    EXPECT_GT(lastVideoTime, 1500u);
}

TEST(FlvOverHttpEndToEnd, AVideoOnlyStreamSaysSoInTheHeaderAndUnknownStreamsAreNotFound) {
    RtmpTestServer server(RtmpTestServer::Options{});
    ASSERT_TRUE(server.httpStarted()) << server.log();
    // An incomplete path, an unknown stream and a configured channel that nobody publishes all
    // answer 404.
    EXPECT_EQ("HTTP/1.1 404 Not Found", playFlv(server.httpPort(), "/flv/live", 0).status);
    EXPECT_EQ("HTTP/1.1 404 Not Found", playFlv(server.httpPort(), "/flv/live/nosuch", 0).status);
    EXPECT_EQ("HTTP/1.1 404 Not Found", playFlv(server.httpPort(), "/flv/live/second", 0).status)
        << "a configured channel that nobody publishes has no stand-by stream here";

    // The publisher sends no audio, so the header must show the video flag alone.
    std::unique_ptr<SpawnedProgram> publisher = publish(server, "live/second", 8, false);
    ASSERT_TRUE(waitUntilPlayable(server, "/flv/live/second")) << server.log();
    // The header tells what the stream has carried so far: a player must come after its first pictures.
    ASSERT_TRUE(eventually([&] { return testsupport::publishedSeconds(server.file("publish-second.progress")) >= 1; }));
    const FlvPlay play = playFlv(server.httpPort(), "/flv/live/second", 1);
    // 1 is the video flag alone; the audio flag 4 is absent.
    EXPECT_EQ(1, play.flags);
    ASSERT_FALSE(play.tags.empty());
    // No audio tag (type 8) may appear during the second of play.
    for (const FlvTag& tag : play.tags) EXPECT_NE(8, tag.type);
}

TEST(FlvOverHttpEndToEnd, AChannelWithSingleSignOnRefusesAPlayerWithoutToken) {
    RtmpTestServer::Options options;
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"guarded\" sso=\"true\" />";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    // Both with no token and with a token that no service can check, the player is refused.
    EXPECT_EQ("HTTP/1.1 401 Unauthorized", playFlv(server.httpPort(), "/flv/live/guarded", 0).status);
    EXPECT_EQ("HTTP/1.1 401 Unauthorized", playFlv(server.httpPort(), "/flv/live/guarded?token=abc", 0).status)
        << "no single-sign-on service answers for the token";
    EXPECT_TRUE(server.waitForLog("the channel's sso is \"true\" (conf/liveinfo.xml)", 60000)) << "the setting is named";
}

TEST(FlvOverHttpEndToEnd, AStalledPlayerLosesItsVideoWhileAnotherKeepsFullRate) {
    RtmpTestServer::Options options;
    // With 1048576 bytes, shedding starts once half of that, 524288 bytes, is queued for a player.
    options.httpBufferSize = 1048576;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    std::unique_ptr<SpawnedProgram> publisher = publish(server, "live/stream", 50, true, true);
    ASSERT_TRUE(waitUntilPlayable(server, "/flv/live/stream")) << server.log();

    // This player requests the stream and never reads, so what the server sends it piles up in its
    // queue.
    const int stalled = testsupport::connectLoopback(server.httpPort(), 5000, 4096);
    ASSERT_GE(stalled, 0);
    testsupport::sendEvery(stalled, request("/flv/live/stream", server.httpPort()));
    const std::string progress = server.file("publish-stream.progress");
    // Published seconds are read before and after the other player's read, so its frame count is
    // judged against what the publisher sent meanwhile.
    const double publishedBefore = testsupport::publishedSeconds(progress);
    constexpr int kPlaySeconds = 8;
    const FlvPlay play = playFlv(server.httpPort(), "/flv/live/stream", kPlaySeconds);
    const double published = testsupport::publishedSeconds(progress) - publishedBefore;
    int videoFrames = 0;
    int64_t firstArrivalMs = -1;
    int64_t lastArrivalMs = 0;
    int64_t longestGapMs = 0;
    for (const FlvTag& tag : play.tags) {
        if (tag.type != 9) continue;
        // The longest gap is measured between consecutive video tags, from the second one on.
        if (++videoFrames > 1) longestGapMs = std::max(longestGapMs, tag.arrivedMs - lastArrivalMs);
        if (firstArrivalMs < 0) firstArrivalMs = tag.arrivedMs;
        lastArrivalMs = tag.arrivedMs;
    }
    // Held up by the stalled player, this one would wait until that one is cut, which takes far longer
    // than a loaded machine's scheduling costs it. Its frames are counted against what the publisher sent
    // while it played: a loaded machine slows both alike.
    EXPECT_LT(longestGapMs, 3000);
    // The frame check below rests on the publisher having sent more than two seconds meanwhile.
    ASSERT_GT(published, 2.0);
    ASSERT_GE(firstArrivalMs, 0);
    // The threshold is publishedWhilePlaying's result times 25 / 2. For example, 4 seconds gives
    // 50 frames.
    EXPECT_GT(videoFrames, testsupport::publishedWhilePlaying(published, firstArrivalMs, kPlaySeconds * 1000) * 25 / 2)
        << "the other player keeps the stream's frame rate";

    // The stalled player's video is shed once half of http_buffer_size waits for it; its audio goes on
    // (until it has taken nothing for the idle limit, or its audio alone fills the queue).
    EXPECT_TRUE(server.waitForLog("[INFO] HTTP-FLV player 127.0.0.1 of live/stream falls behind: ", 60000))
        << server.log();
    ::close(stalled);
}

TEST(FlvOverHttpEndToEnd, ALazyPulledChannelAnswersNotFoundFirstThenPlays) {
    testsupport::TempFolder media;
    const std::string source = media.file("source.flv");
    testsupport::TestMedia clip;
    clip.seconds = 20;
    // A 20-second local FLV clip is the pull source.
    ASSERT_TRUE(testsupport::makeTestClip(clip, source));
    RtmpTestServer::Options options;
    // isPush false with a pullstream source makes the server fetch the clip itself.
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"lazy\" isPush=\"false\" lazyPull=\"true\">"
                            "<pullstream url=\"" + source + "\" /></live>";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    testsupport::TransferJobsStandIn standIn(server.adminPort());
    // Requests start only after the helper on the admin port reports registered.
    ASSERT_TRUE(eventually([&] { return standIn.registered(); }));

    EXPECT_EQ("HTTP/1.1 404 Not Found", playFlv(server.httpPort(), "/flv/live/lazy", 0).status)
        << "the first request starts the pull";
    ASSERT_TRUE(waitUntilPlayable(server, "/flv/live/lazy")) << server.log();
    const std::string codecs = probeCodecs(server, server.httpUrl("/flv/live/lazy"));
    EXPECT_NE(std::string::npos, codecs.find("h264")) << codecs;
    // Exactly one PullStream job, although waitUntilPlayable may have sent many requests.
    EXPECT_EQ(1, standIn.jobCount("PullStream"));
}

}  // namespace
