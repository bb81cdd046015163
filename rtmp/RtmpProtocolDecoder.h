#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "netlib/ProtocolDecoder.h"
#include "rtmp/RtmpContext.h"

class BaseMessage;
class BaseObject;
class ChunkSizeMessage;
class Header;
class IoBuffer;
class IoSession;

// Decoder of the RTMP port: frames the handshake, then reassembles chunks into messages and hands each
// one, in a Packet, to the RTMP handler. Stateless; every session's state lives in its RtmpContext.
// Runs on the event loop that received the bytes; one session's calls never overlap. A message's body is
// made when its first chunk comes, at the size its header gives, and each chunk is copied once,
// straight into it; an audio or video message takes that body as its payload, which the stream then
// shares with every consumer. No chunk costs an allocation, a lock or a look-up by name.
//
// Bad input costs at most the session that sent it: message sizes, the peer's chunk size, the bytes
// made for partly received messages and the number of chunk streams are capped, and any violation sets
// the context to the failed state and closes that session.
class RtmpProtocolDecoder : public ProtocolDecoder {
public:
    static constexpr int kMaxMessageSize = 0x500000;
    static constexpr int kMaxChunkSize = 16 * 1024 * 1024;
    static constexpr int64_t kMaxPartialBytes = 16 * 1024 * 1024;
    static constexpr int kMaxChunkStreams = 256;

    enum class MessageResult { kMessage, kDropped, kFailed };

    void decode(IoSession* session, IoBuffer* received, ProtocolDecoderOutput* output) override;

    // Decodes what the buffer holds into objects (handshake IoBuffers and Packets, owned by the caller).
    // False when the session must be closed; objects decoded before the failure are deleted.
    [[nodiscard]] static bool decodeBuffer(RtmpContext* context, IoBuffer* buffer, std::vector<BaseObject*>& decoded);

    // One decoding step each; false on failure, decoded set when an object is complete.
    [[nodiscard]] static bool decodeHandshake(RtmpContext* context, IoBuffer* buffer, BaseObject*& decoded);
    [[nodiscard]] static bool decodePacket(RtmpContext* context, IoBuffer* buffer, BaseObject*& decoded);

    // Reads the message header of a chunk (bytes after the basic header). previous is the channel's last
    // read header or null; continued is the header of the message this chunk continues (format 3 with a
    // message in progress) or null. Returns the bytes consumed, 0 when more bytes are needed (needed
    // then holds how many in all), -1 when the header is malformed.
    static int decodeHeader(const uint8_t* bytes, int available, int format, int channelId, const Header* previous,
                            const Header* continued, Header& header, int& needed);

    // Decodes a whole message of that header and body; an audio or video message takes the body as its
    // payload.
    static MessageResult decodeMessage(RtmpContext* context, const Header& header,
                                       const std::shared_ptr<IoBuffer>& body, BaseMessage*& message);
    // Type-18 data message on a media stream; null when it cannot be read.
    static BaseMessage* DecodeStreamMetadata(IoBuffer* body);

private:
    // Takes the bytes of the chunk in progress; completes the message when it is whole.
    static bool readChunkPayload(RtmpContext* context, IoBuffer* buffer, BaseObject*& decoded);
    static void discardPartial(RtmpContext* context, RtmpContext::ReadChannel& channel);
    static void deliverTimestamp(RtmpContext::ReadChannel& channel, const Header& header, BaseMessage* message);
    // The peer's new chunk size applies to the chunks after its message; false when out of range.
    static bool applyChunkSize(RtmpContext* context, ChunkSizeMessage* message);
};
