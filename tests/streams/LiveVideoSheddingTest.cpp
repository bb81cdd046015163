// Which video a live player gets while its send queue is too full: shed from half the byte limit (or a
// frame that would not fit, or a lag beyond the lag limit) until the queue is below a quarter of it and
// a key frame comes; codec headers always go.
#include "streams/LiveVideoShedding.h"

#include "media/MediaMessages.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The three kinds of video message videoOf builds, each telling the shedding a different thing:
// key frames can end shedding, inter frames cannot, and headers always pass.
enum class Frame { kKey, kInter, kHeader };

// A video message of `bytes` payload bytes (at least 5): an AVC key frame, inter frame or sequence header.
VideoMessage videoOf(Frame frame, int bytes) {
    std::vector<uint8_t> body(static_cast<size_t>(bytes), 0);
    // FLV video tag bytes: 0x17 is an AVC key frame and 0x27 an AVC inter frame; byte 1 is the AVC
    // packet type, 0 for the sequence header and 1 for coded frames.
    body[0] = frame == Frame::kInter ? 0x27 : 0x17;
    body[1] = frame == Frame::kHeader ? 0x00 : 0x01;
    return VideoMessage(body.data(), bytes);
}

// One message, the queue it meets, and the verdict expected; why is printed when the verdict
// differs.
struct Step {
    Frame frame;
    int frameBytes;
    int64_t queuedBytes;
    uint64_t lagMs;
    bool passes;
    const char* why;
};

// Each step gets a fresh Queue with a byte limit of 1000, so "half" is 500 and "a quarter" 250.
// The shedding object keeps its state across steps, so the order of steps is part of each case.
void run(LiveVideoShedding& shedding, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        VideoMessage video = videoOf(step.frame, step.frameBytes);
        LiveVideoShedding::Queue queue;
        queue.bytes = step.queuedBytes;
        queue.byteLimit = 1000;
        queue.limitSetting = "max_buffer_size";
        queue.lagMs = step.lagMs;
        EXPECT_EQ(step.passes, shedding.passes(video, queue)) << "step " << i << ": " << step.why;
    }
}

size_t count(const std::string& text, const std::string& needle) {
    size_t found = 0;
    // Searching again from at + 1 counts overlapping matches too.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
    return found;
}

// Trace: the frame at 501 starts an episode. Then 501, 100 and the key frame at 250 are dropped,
// while the header passes uncounted, giving 3. At 450 a 600-byte frame overflows 1000 and starts a
// second episode. The 850-byte key frame at 200 is dropped too, though it is below a quarter. Then
// 700 fits, giving 2.
TEST(LiveVideoShedding, ShedsFromHalfTheByteLimitUntilAKeyFrameBelowAQuarterAndNeverTheCodecHeaders) {
    LiveVideoShedding shedding;
    shedding.setPlayer("RTSP player 192.0.2.7 of live/hd");
    testsupport::LogCapture log;
    run(shedding, {
                      {Frame::kKey, 100, 0, 0, true, "an empty queue"},
                      {Frame::kInter, 100, 500, 0, true, "half the limit is not more than half"},
                      {Frame::kInter, 100, 501, 0, false, "more than half: shedding starts"},
                      {Frame::kInter, 100, 100, 0, false, "below a quarter, but no key frame yet"},
                      {Frame::kHeader, 100, 900, 0, true, "a codec header goes whatever the queue holds"},
                      {Frame::kKey, 100, 250, 0, false, "a key frame, but not below a quarter"},
                      {Frame::kKey, 100, 249, 0, true, "a key frame below a quarter: shedding ends"},
                      {Frame::kInter, 100, 480, 0, true, "every frame again"},
                      {Frame::kInter, 600, 450, 0, false, "a frame that would take the queue past the limit"},
                      {Frame::kKey, 850, 200, 0, false, "a key frame that would not fit either"},
                      {Frame::kKey, 700, 200, 0, true, "one that fits"},
                  });
    const std::string text = log.text();
    // One start line for each of the two episodes, not one for each dropped message.
    EXPECT_EQ(2u, count(text, "INFO RTSP player 192.0.2.7 of live/hd falls behind: ")) << text;
    EXPECT_NE(text.find("falls behind: 501 bytes wait for it and a video frame of 100 bytes comes, of a limit of 1000 "
                        "(max_buffer_size); its video is dropped until its queue is below a quarter of the limit and "
                        "a key frame comes"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("INFO RTSP player 192.0.2.7 of live/hd has caught up: its video goes on from a key frame after 3 "
                        "dropped video messages"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("after 2 dropped video messages"), std::string::npos) << "counted again for each episode: " << text;
}

TEST(LiveVideoShedding, ALagBeyondTheLagLimitShedsUntilTheLagIsBackWithinIt) {
    // The argument is a lag limit in milliseconds. A lag equal to it passes and only a greater one
    // sheds.
    LiveVideoShedding shedding(30000);
    shedding.setPlayer("RTMP player 192.0.2.7 of live/stream");
    testsupport::LogCapture log;
    run(shedding, {
                      {Frame::kInter, 100, 0, 30000, true, "at the lag limit"},
                      {Frame::kInter, 100, 0, 30001, false, "beyond it"},
                      {Frame::kKey, 100, 0, 30001, false, "a key frame while still beyond it"},
                      {Frame::kKey, 100, 0, 30000, true, "back within it"},
                  });
    EXPECT_TRUE(log.contains("RTMP player 192.0.2.7 of live/stream is 30001 ms behind: its video is dropped until it has "
                             "caught up and a key frame comes"))
        << log.text();

    // Constructed without a lag limit, only the byte checks apply, so even a lag of 1000000 ms
    // passes.
    LiveVideoShedding bytesOnly;
    run(bytesOnly, {{Frame::kInter, 100, 0, 1000000, true, "without a lag limit the lag does not count"}});
}

}  // namespace
