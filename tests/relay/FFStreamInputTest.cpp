// FFStream's input side: stream choice, stream information, the stall time-out, broken inputs and the
// words for a source that cannot be opened.
#include "relay/FFStream.h"

#include "netlib/IoBuffer.h"
#include "platform/Clock.h"
#include "relay/UrlKind.h"

#include "tests/relay/MediaTestTools.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackTcpPeer.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

namespace {

// Fixture: a fresh temporary folder per test for the media that ffmpeg generates, and the resolver
// that every FFStream in these tests is built with.
class FFStreamInputTest : public ::testing::Test {
protected:
    // Returns the path of `name` inside this test's temporary folder.
    std::string file(const std::string& name) const { return folder_.file(name); }

    testsupport::TempFolder folder_;
    UnavailableCameraResolver resolver_;
};

TEST_F(FFStreamInputTest, ProbeOnlyFillsTheStreamInformationAndOpensNoTranscoder) {
    const std::string source = file("clip.mp4");
    // Two seconds of 320x240 video at 25 fps with mono 48 kHz sound give each check below a known
    // value: duration 2000 ms within 100, frame rate 25, size 320x240 and one channel.
    ASSERT_TRUE(relaytest::runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                                      "sine=sample_rate=48000", "-t", "2", "-c:v", "mpeg4", "-b:v", "400k", "-c:a",
                                      "libmp3lame", "-ac", "1", source}));
    FFStream stream(resolver_);
    // With true as the second argument, openInput only fills in the stream information: both
    // transcoding flags stay false and no video encoder exists, which the last checks confirm.
    AVFormatContext* input = stream.openInput(source, true);
    ASSERT_NE(input, nullptr);
    const StreamInformation& info = stream.streamInformation();
    EXPECT_NEAR(static_cast<double>(info.durationMs), 2000, 100);
    EXPECT_EQ(info.frameRate, 25);
    EXPECT_GT(info.bitRate, 0);
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    EXPECT_EQ(info.sampleRate, 48000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_FALSE(stream.videoTranscoding());
    EXPECT_FALSE(stream.audioTranscoding());
    EXPECT_EQ(stream.videoEncoder(), nullptr);
    // Only the input is closed here, because no transcoder was opened; the later tests also close
    // the transcoders they open.
    stream.closeInput(input);
}

TEST_F(FFStreamInputTest, ACoverPictureIsNoVideoStream) {
    const std::string cover = file("cover.jpg");
    const std::string song = file("song.mp3");
    // A single 64x64 picture is muxed into the MP3 with the attached_pic disposition, so ffprobe
    // lists it as a second stream.
    ASSERT_TRUE(relaytest::runFfmpeg({"-f", "lavfi", "-i", "color=c=blue:s=64x64", "-frames:v", "1", cover}));
    ASSERT_TRUE(relaytest::runFfmpeg({"-f", "lavfi", "-i", "sine=sample_rate=44100", "-i", cover, "-t", "2", "-map", "0:a",
                                      "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "copy", "-disposition:v",
                                      "attached_pic", song}));
    ASSERT_EQ(relaytest::probeStreams(song).size(), 2u) << "ffprobe sees the cover as a stream";
    FFStream stream(resolver_);
    // openInput must pass over the attached picture: there is no video stream, the index is -1 and
    // video is not transcoded, while the MP3 sound is still chosen and transcoded.
    AVFormatContext* input = stream.openInput(song, false);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(stream.videoStream(), nullptr);
    EXPECT_EQ(stream.videoStreamIndex(), -1);
    EXPECT_FALSE(stream.videoTranscoding());
    EXPECT_NE(stream.audioStream(), nullptr);
    EXPECT_TRUE(stream.audioTranscoding()) << "MP3 is transcoded to AAC";
    stream.closeInput(input);
    // The audio transcoder that openInput started is closed on its own, after the input.
    stream.closeAudioTranscoder();
}

TEST_F(FFStreamInputTest, OneMjpegPictureOfTheRequestedSize) {
    const std::string source = file("clip.mp4");
    ASSERT_TRUE(relaytest::runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "1", "-c:v", "libx264",
                                      "-preset", "ultrafast", source}));
    FFStream stream(resolver_);
    // The profile is filled in before openInput, and the check right after opening expects video
    // transcoding to be on: an MJPEG picture of 160x90 from a 320x240 H.264 source.
    stream.profile().vTransfer = true;
    stream.profile().videoCodecName = "MJPEG";
    stream.profile().width = 160;
    stream.profile().height = 90;
    stream.profile().frameRate = 25;
    stream.profile().gop = 50;
    stream.profile().vBitRate = 1024000;
    AVFormatContext* input = stream.openInput(source, false);
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(stream.videoTranscoding());
    ffmpeg::Packet packet(av_packet_alloc());
    IoBuffer* picture = nullptr;
    // Reads until the encoder yields its first picture, because a null from encode means no output
    // yet. Packets of other streams are skipped, and each packet is unreferenced so that the one
    // AVPacket can be reused. The loop ends without a picture only if reading fails first.
    while (picture == nullptr && stream.readPacket(input, packet.get()) >= 0) {
        if (packet->stream_index == stream.videoStreamIndex()) {
            picture = stream.videoEncoder()->encode(stream.videoDecoder()->decode(packet.get()));
        }
        av_packet_unref(packet.get());
    }
    ASSERT_NE(picture, nullptr);
    const std::string jpeg = file("thumb.jpg");
    // The bytes from array() up to limit() are written out as a file so that ffprobe can check the
    // codec and size without going through FFStream.
    std::ofstream(jpeg, std::ios::binary).write(reinterpret_cast<const char*>(picture->array()), picture->limit());
    const std::vector<relaytest::StreamFacts> streams = relaytest::probeStreams(jpeg);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].codec, "mjpeg");
    EXPECT_EQ(streams[0].width, 160);
    EXPECT_EQ(streams[0].height, 90);
    stream.closeInput(input);
    stream.closeVideoTranscoder();
}

TEST_F(FFStreamInputTest, AnInputThatGoesSilentFailsAfterFiveSeconds) {
    // The stall is measured on the test's clock, which moves only when told to.
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    // An HTTP server that reads the request and then says nothing until the client gives up.
    std::atomic<bool> asked{false};
    // The peer answers nothing once it has read the request's blank line. Its second read returns
    // only when the client closes, so the connection stays open and silent.
    testsupport::LoopbackTcpPeer silent([&](int fd) {
        (void)testsupport::readUntil(fd, "\r\n\r\n");
        asked = true;
        (void)testsupport::readUntil(fd, "never sent");
    });
    FFStream stream(resolver_);
    stream.setUrlKind(7);
    testing::internal::CaptureStdout();
    // The URL carries credentials and a query. The line printed on failure, checked below, holds
    // neither: only the scheme, host, port and path.
    const std::string url = "http://user:pw@127.0.0.1:" + std::to_string(silent.port()) + "/live.flv?token=t";
    std::future<AVFormatContext*> opening =
        std::async(std::launch::async, [&] { return stream.openInput(url, false); });
    // The clock is advanced only after the server has read the request, so the time passes while
    // the request is outstanding and not before the connection exists.
    EXPECT_TRUE(testsupport::eventually([&] { return asked.load(); }));
    clock.advanceMs(FFStream::kStallLimitMs);
    // At exactly the limit the open must still be pending. The 300 ms real-time wait gives the
    // opening thread a chance to see the new clock reading.
    EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "still waiting at the stall limit";
    // One millisecond more makes the open give up, so the stall fails only once the elapsed time
    // exceeds kStallLimitMs, not when it equals it.
    clock.advanceMs(1);
    EXPECT_EQ(opening.get(), nullptr) << "given up past the limit";
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "avformat_open_input error http://127.0.0.1:" + std::to_string(silent.port()) + "/live.flv\n");
    // The reason is given in words rather than as an FFmpeg error code.
    EXPECT_EQ(stream.openFailure().reason, "no answer within 5 s");
}

// A source that cannot be opened says why in words, whichever protocol FFmpeg reaches it by: a port
// where nothing listens, a host name that does not resolve (a reserved name, which never does), data
// that is no media.
TEST_F(FFStreamInputTest, ASourceThatCannotBeOpenedSaysWhyInWords) {
    // Nothing is expected to listen on this port, so every connection attempt to it falls into the
    // refused case.
    const std::string refused = "127.0.0.1:" + std::to_string(testsupport::freeTcpPort());
    const std::string unknown = "viewer:secret@camera.invalid";
    testsupport::writeWholeFile(file("notes.txt"), "this is not a media file\n");
    struct Case {
        std::string url;
        const char* reason;
    };
    // The same two network failures are tried through three protocols, plus a local text file, so
    // the reason must depend on the cause and not on the protocol.
    for (const Case& c : {Case{"rtmp://" + refused + "/live/cam", "connection refused"},
                          Case{"rtsp://" + refused + "/live/cam", "connection refused"},
                          Case{"http://" + refused + "/cam.flv", "connection refused"},
                          Case{"rtmp://" + unknown + "/live/cam", "host name not found"},
                          Case{"rtsp://" + unknown + "/live/cam", "host name not found"},
                          Case{"http://" + unknown + "/cam.flv", "host name not found"},
                          Case{file("notes.txt"), "not a stream it can read"}}) {
        std::string url = c.url;
        FFStream stream(resolver_);
        // Each case gets a new FFStream whose URL kind comes from classifyUrl, so nothing from an
        // earlier failure carries over.
        stream.setUrlKind(classifyUrl(url));
        testing::internal::CaptureStdout();
        EXPECT_EQ(stream.openInput(url, false), nullptr) << c.url;
        // The captured text is thrown away; calling GetCapturedStdout ends this capture so that
        // the next case can start its own.
        testing::internal::GetCapturedStdout();
        // On a mismatch the full failure from forLog() is printed next to the URL.
        EXPECT_EQ(stream.openFailure().reason, c.reason) << c.url << ": " << stream.openFailure().forLog();
    }
}

TEST_F(FFStreamInputTest, BrokenInputsEndCleanly) {
    const std::string text = file("notes.txt");
    testsupport::writeWholeFile(text, "this is not a media file\n");
    const std::string whole = file("whole.mp4");
    ASSERT_TRUE(relaytest::runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "2", "-c:v", "libx264",
                                      "-preset", "ultrafast", whole}));
    // ffmpeg writes the movie box last: half the file has media data and no movie box.
    const std::string content = testsupport::readWholeFile(whole);
    const std::string truncated = file("truncated.mp4");
    testsupport::writeWholeFile(truncated, content.substr(0, content.size() / 2));

    // Three inputs no demuxer can use: plain text, half an MP4 with no movie box, and a path that
    // does not exist.
    for (const std::string& path : {text, truncated, file("absent.flv")}) {
        FFStream stream(resolver_);
        testing::internal::CaptureStdout();
        AVFormatContext* input = stream.openInput(path, false);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(input, nullptr) << path;
        // Which of the two calls fails depends on the file, so either message is accepted, as long
        // as it names the path.
        EXPECT_TRUE(printed == "avformat_open_input error " + path + "\n" ||
                    printed == "avformat_find_stream_info error " + path + "\n")
            << printed;
    }

    // An FLV cut short plays up to where it ends.
    const std::string flv = file("whole.flv");
    // Remuxed with -c copy, the FLV holds the same 50 pictures (2 s at 25 fps) as the MP4.
    ASSERT_TRUE(relaytest::runFfmpeg({"-i", whole, "-c", "copy", flv}));
    const std::string flvContent = testsupport::readWholeFile(flv);
    const std::string cut = file("cut.flv");
    // Cut to two thirds of its bytes, the file ends in the middle of the stream. Opening it must
    // still succeed, and reading must end with a negative result at the cut.
    testsupport::writeWholeFile(cut, flvContent.substr(0, flvContent.size() * 2 / 3));
    FFStream stream(resolver_);
    AVFormatContext* input = stream.openInput(cut, false);
    ASSERT_NE(input, nullptr);
    ffmpeg::Packet packet(av_packet_alloc());
    int packets = 0;
    while (stream.readPacket(input, packet.get()) >= 0) {
        ++packets;
        av_packet_unref(packet.get());
    }
    // Ten is well below the 50 pictures of the whole file, which leaves room for the uneven spread
    // of bytes across packets.
    EXPECT_GT(packets, 10);
    stream.closeInput(input);
}

}  // namespace
