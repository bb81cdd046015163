#include "streams/RecordingHold.h"

#include "media/RTMPMessage.h"

void RecordingHold::add(std::shared_ptr<RTMPMessage> envelope, bool video, bool keyFrame, int64_t payloadBytes) {
    videoSeen_ = videoSeen_ || video;
    messages_.push_back(std::move(envelope));
    entries_.push_back({payloadBytes, keyFrame});
    bytes_ += payloadBytes + kMessageBytes;
    if (bytes_ <= maxBytes_) return;
    const int64_t firstMs = messages_.front()->getBody()->getTimestamp();
    dropFront();
    // A stream with video goes on from a key frame: the frames before it would not decode.
    while (!messages_.empty() && (bytes_ > maxBytes_ || (videoSeen_ && !entries_.front().keyFrame))) dropFront();
    const int64_t nextMs = messages_.empty() ? firstMs : messages_.front()->getBody()->getTimestamp();
    if (nextMs > firstMs) dropped_.mediaMs += nextMs - firstMs;
}

void RecordingHold::dropFront() {
    ++dropped_.messages;
    dropped_.bytes += entries_.front().bytes;
    bytes_ -= entries_.front().bytes + kMessageBytes;
    entries_.pop_front();
    messages_.pop_front();
}
