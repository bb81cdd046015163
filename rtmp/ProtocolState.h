#pragma once

// Where a stream decoder stands: an object decoded, a chunk consumed, or waiting for bytesNeeded bytes.
class ProtocolState {
public:
    enum DecoderState { kOk = 0, kContinue = 1, kBuffer = 2 };

    virtual ~ProtocolState() = default;

    bool canStartDecoding(int remaining) const { return remaining >= bytesNeeded; }
    void startDecoding() {
        decoderState = kOk;
        bytesNeeded = 0;
    }
    void bufferDecoding(int needed) {
        decoderState = kBuffer;
        bytesNeeded = needed;
    }
    void continueDecoding() { decoderState = kContinue; }
    bool hasDecodedObject() const { return decoderState == kOk; }
    bool canContinueDecoding() const { return decoderState != kBuffer; }

    int bytesNeeded = 0;
    int decoderState = kOk;
};
