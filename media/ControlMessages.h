/*
 * Declares one message class per control type, each reporting its class name and MessageType code
 * and exposing getters for its decoded fields. All but PingMessage take their fields in the
 * constructor, defaulting to 0, so a message can be built directly as well as decoded. PingMessage
 * instead offers setters and defaulted copy operations. The context and header arguments of decode
 * are not used by the shown decoders.
 */
#pragma once

#include "media/Message.h"
#include "media/MessageTypes.h"

// The protocol control messages of an RTMP connection: chunk size (1), bytes read (3), user control
// "ping" (4), window acknowledgement size (5) and peer bandwidth (6). Each decode fails on a body too
// short for its fields.

class ChunkSizeMessage : public BaseMessage {
public:
    explicit ChunkSizeMessage(int chunkSize = 0) : chunkSize_(chunkSize) {}
    const char* getClassName() const override { return "ChunkSizeMessage"; }
    uint8_t getDataType() const override { return MessageType::kChunkSize; }
    bool decode(RtmpContext* context, Header* header, IoBuffer* body) override;
    int getChunkSize() const { return chunkSize_; }

private:
    // The signed value as read from the first four body bytes, or 0 when the message is
    // constructed without one.
    int chunkSize_;
};

class BytesReadMessage : public BaseMessage {
public:
    explicit BytesReadMessage(int bytesRead = 0) : bytesRead_(bytesRead) {}
    const char* getClassName() const override { return "BytesReadMessage"; }
    // Reported under the acknowledgement type code.
    uint8_t getDataType() const override { return MessageType::kAcknowledgement; }
    bool decode(RtmpContext* context, Header* header, IoBuffer* body) override;
    int getBytesRead() const { return bytesRead_; }

private:
    int bytesRead_;
};

// User control message: event type, then one to three values; value 2 and value 3 are -1 when absent
// and are then neither read nor written.
class PingMessage : public BaseMessage {
public:
    PingMessage() = default;
    PingMessage(const PingMessage& other) = default;
    PingMessage& operator=(const PingMessage& other) = default;

    const char* getClassName() const override { return "PingMessage"; }
    uint8_t getDataType() const override { return MessageType::kUserControl; }
    bool decode(RtmpContext* context, Header* header, IoBuffer* body) override;

    uint16_t getEventType() const { return eventType_; }
    int getValue1() const { return value1_; }
    int getValue2() const { return value2_; }
    int getValue3() const { return value3_; }
    void setEventType(uint16_t eventType) { eventType_ = eventType; }
    void setValue1(int value) { value1_ = value; }
    void setValue2(int value) { value2_ = value; }
    void setValue3(int value) { value3_ = value; }

private:
    uint16_t eventType_ = 0;
    int value1_ = 0;
    // -1 marks value 2 as absent; decode replaces it only when bytes remain after value 1, so a
    // 10-byte body fills it.
    int value2_ = -1;
    // Filled only when bytes remain past value 2: a 10-byte body leaves it at -1, and a 14-byte
    // body sets it.
    int value3_ = -1;
};

class ServerBWMessage : public BaseMessage {
public:
    explicit ServerBWMessage(int windowSize = 0) : windowSize_(windowSize) {}
    const char* getClassName() const override { return "ServerBWMessage"; }
    // Reported as the window acknowledgement size type; getBandwidth returns this window field.
    uint8_t getDataType() const override { return MessageType::kWindowSize; }
    bool decode(RtmpContext* context, Header* header, IoBuffer* body) override;
    int getBandwidth() const { return windowSize_; }

private:
    int windowSize_;
};

class ClientBWMessage : public BaseMessage {
public:
    explicit ClientBWMessage(int windowSize = 0, uint8_t limitType = 0)
        : windowSize_(windowSize), limitType_(limitType) {}
    const char* getClassName() const override { return "ClientBWMessage"; }
    uint8_t getDataType() const override { return MessageType::kPeerBandwidth; }
    bool decode(RtmpContext* context, Header* header, IoBuffer* body) override;
    int getBandwidth() const { return windowSize_; }
    uint8_t getLimitType() const { return limitType_; }

private:
    int windowSize_;
    // The one byte after the window, read unsigned; decode fails on a body shorter than five
    // bytes.
    uint8_t limitType_;
};
