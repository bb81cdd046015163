#pragma once

#include <string>

class IoBuffer;

// Watches the video bodies (FLV video tag bodies) of one stream and keeps the decoder configuration and
// the last key frame. Codec objects belong to their factory.
class IVideoStreamCodec {
public:
    virtual ~IVideoStreamCodec() = default;
    virtual std::string getName() const = 0;
    virtual void reset() = 0;
    virtual bool canDropFrames() const = 0;
    // Whether this codec handles the body (from its position on).
    virtual bool canHandleData(const IoBuffer* body) = 0;
    // Watches one body from its position on. The body is read only: a live stream's payload is shared
    // with its consumers, which read it meanwhile on other threads.
    virtual bool addData(const IoBuffer* body) = 0;
    // New buffers owned by the caller, or null when nothing is stored.
    virtual IoBuffer* getKeyframe() = 0;
    virtual IoBuffer* getDecoderConfiguration() = 0;
};
