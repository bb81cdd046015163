#pragma once

#include <string>

class IoBuffer;

// Watches the audio bodies (FLV audio tag bodies) of one stream and keeps the decoder configuration
// that late joiners, recorders and muxers need. Codec objects belong to their factory.
class IAudioStreamCodec {
public:
    virtual ~IAudioStreamCodec() = default;
    virtual std::string getName() const = 0;
    // Forgets the stored decoder configuration.
    virtual void reset() = 0;
    // Whether this codec handles the body (from its position on).
    virtual bool canHandleData(const IoBuffer* body) = 0;
    // Watches one body from its position on. The body is read only: a live stream's payload is shared
    // with its consumers, which read it meanwhile on other threads.
    virtual bool addData(const IoBuffer* body) = 0;
    // A new buffer, owned by the caller.
    virtual IoBuffer* getDecoderConfiguration() = 0;
};
