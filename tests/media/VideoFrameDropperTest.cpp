/*
 * Checks VideoFrameDropper's state machine, which decides from the frame type whether a video
 * message wrapped in an RTMPMessage envelope may be sent. The first byte's high nibble gives the
 * frame type: 0x17 is a key frame, 0x27 an inter frame and 0x37 a disposable frame. The pending
 * count passed with each message decides whether a key frame moves the dropper back toward state
 * 0.
 */
#include "media/MediaMessages.h"
#include "media/RTMPMessage.h"
#include "media/VideoFrameDropper.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

RTMPMessage* envelope(BaseMessage* body) {
    RTMPMessage* message = new RTMPMessage();
    message->setBody(body);
    return message;
}

// A two-byte video body with the given first byte, wrapped in an envelope that owns it.
RTMPMessage* video(uint8_t firstByte) {
    const uint8_t bytes[] = {firstByte, 0x01};
    return envelope(new VideoMessage(bytes, sizeof(bytes)));
}

TEST(VideoFrameDropperTest, StateTable) {
    const int key = 0x17, inter = 0x27, disposable = 0x37;
    struct Case {
        int state;
        int frame;
        int pending;
        bool passes;
        int next;
    };
    // Cases follow state, frame, pending, passes, next. State 0 passes everything. State 1 drops
    // only disposable frames. States 2 and 3 drop every non-key frame. A key frame always passes
    // in states 1 to 3, but it moves the state only when nothing is pending: 1 goes to 0, 2 goes
    // to 3, and 3 goes to 1. States 4 and -1 drop even key frames and stay where they are.
    const Case cases[] = {
        {0, key, 0, true, 0},         {0, inter, 5, true, 0},       {0, disposable, 5, true, 0},
        {1, inter, 0, true, 1},       {1, disposable, 0, false, 1}, {1, key, 2, true, 1},
        {1, key, 0, true, 0},         {2, inter, 0, false, 2},      {2, disposable, 0, false, 2},
        {2, key, 3, true, 2},         {2, key, 0, true, 3},         {3, inter, 0, false, 3},
        {3, key, 1, true, 3},         {3, key, 0, true, 1},         {4, key, 0, false, 4},
        {-1, inter, 0, false, -1},
    };
    for (const Case& c : cases) {
        VideoFrameDropper dropper;
        dropper.resetToState(c.state);
        std::unique_ptr<RTMPMessage> message(video(static_cast<uint8_t>(c.frame)));
        EXPECT_EQ(dropper.canSendPacket(message.get(), c.pending), c.passes)
            << "state " << c.state << " frame " << std::hex << c.frame << " pending " << c.pending;
        EXPECT_EQ(dropper.state(), c.next) << "state " << c.state << " frame " << std::hex << c.frame;
    }
}

TEST(VideoFrameDropperTest, ClimbsBackOneKeyFrameAtATimeAndLetsOtherMessagesPass) {
    VideoFrameDropper dropper;
    dropper.resetToState(2);
    std::unique_ptr<RTMPMessage> key(video(0x17));
    const uint8_t audioBytes[] = {0xAF, 0x01};
    std::unique_ptr<RTMPMessage> audio(envelope(new AudioMessage(audioBytes, sizeof(audioBytes))));
    // Audio passes and leaves the state alone, even with 9 pending.
    EXPECT_TRUE(dropper.canSendPacket(audio.get(), 9));
    EXPECT_EQ(dropper.state(), 2);
    dropper.canSendPacket(key.get(), 0);
    dropper.canSendPacket(key.get(), 0);
    dropper.canSendPacket(key.get(), 0);
    // Three key frames with nothing pending walk the state from 2 to 3, then to 1, then to 0.
    EXPECT_EQ(dropper.state(), 0);
    RTMPMessage empty;
    // An envelope with no body is let through.
    EXPECT_TRUE(dropper.canSendPacket(&empty, 0));
    dropper.resetToState(3);
    dropper.reset();
    EXPECT_EQ(dropper.state(), 0);
}

}  // namespace
