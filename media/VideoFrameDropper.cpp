/*
 * Decides for each outgoing video frame whether to send it, by frame type and state; non-video
 * messages always pass.
 */
#include "media/VideoFrameDropper.h"

#include "media/MediaMessages.h"
#include "media/RTMPMessage.h"

namespace {

const int kKeyFrame = 1;
const int kInterFrame = 2;

}  // namespace

bool VideoFrameDropper::canSendPacket(RTMPMessage* message, int pending) {
    BaseMessage* body = message ? message->getBody() : nullptr;
    // A missing body or a non-video body is always sent and leaves the state unchanged.
    if (body == nullptr || body->kind() != MessageKind::kVideo) return true;
    int frameType = static_cast<VideoMessage*>(body)->getFrameType();
    bool key = frameType == kKeyFrame;
    bool idle = pending == 0;
    switch (state_) {
    case 0:
        return true;
    case 1:
        // Only a key frame with nothing pending returns to state 0.
        if (key && idle) state_ = 0;
        return key || frameType == kInterFrame;
    case 2:
        // For example, in state 2 a key frame with pending 0 is sent and moves to state 3; with
        // pending 4 it is sent and stays in 2.
        if (key && idle) state_ = 3;
        return key;
    case 3:
        if (key && idle) state_ = 1;
        return key;
    default:
        // Any other state value drops every video frame.
        return false;
    }
}
