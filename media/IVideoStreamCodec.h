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
    // Whether this codec handles the body; the body's position is unchanged.
    virtual bool canHandleData(IoBuffer* body) = 0;
    // Watches one body (may move its position: callers save and restore it).
    virtual bool addData(IoBuffer* body) = 0;
    // New buffers owned by the caller, or null when nothing is stored.
    virtual IoBuffer* getKeyframe() = 0;
    virtual IoBuffer* getDecoderConfiguration() = 0;
};
