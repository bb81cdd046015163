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
// the context to the failed state and closes that session. The budget of all the port's sessions (the
// context's inputBudget) bounds their sum: what a session holds in partly received messages and in input
// held while a play waits, beyond the first kUnbudgetedBytes, it takes from the budget, and one that
// would pass it is closed in the same way, with an error line naming the budget. The share each session
// keeps outside the budget is what players and most publishers' messages need, so that they keep their
// service while others have taken the whole budget, and a message within it costs no atomic operation.
//
// Held input: a command may make the connection wait for an answer (a play, whose stream is being made
// or whose token is being checked), and what the session sends after it must be handled after that
// answer. So the objects of one receive are handed over in runs that end after each command; once the
// connection holds its input (the context's inputHeld), the rest of the receive and whatever arrives
// later is kept undecoded, as bytes, up to kMaxHeldInput, and then the socket is not read until
// releaseHeldInput. Until a session publishes, its reads are no larger than that either (the handler
// sets its read limit), so that the read that carries the play brings no more.
class RtmpProtocolDecoder : public ProtocolDecoder {
public:
    static constexpr int kMaxMessageSize = 0x500000;
    static constexpr int kMaxChunkSize = 16 * 1024 * 1024;
    static constexpr int64_t kMaxPartialBytes = 16 * 1024 * 1024;
    static constexpr int kMaxChunkStreams = 256;
    static constexpr int kMaxHeldInput = 64 * 1024;
    static constexpr int64_t kUnbudgetedBytes = 64 * 1024;

    enum class MessageResult { kMessage, kDropped, kFailed };

    void decode(IoSession* session, IoBuffer* received, ProtocolDecoderOutput* output) override;

    // The connection has its answer: the input it held is decoded and handed to the output (in runs,
    // as a receive is, so that it may be held again) and the session is read again. On the session's own
    // callbacks.
    static void releaseHeldInput(IoSession* session, ProtocolDecoderOutput* output);
    // The session has ended: the partly received messages and the held input are let go of, and what
    // they took from the budget is given back. On the loop that ends the session.
    static void endSession(RtmpContext* context);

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
    // Where a run of decoding stopped: for want of bytes, after a command, or at a failure.
    enum class RunEnd { kNeedsBytes, kAfterCommand, kFailed };
    static RunEnd decodeRun(RtmpContext* context, IoBuffer* buffer, std::vector<BaseObject*>& decoded);
    // Decodes the session's undecoded bytes and `received` (null: nothing new) in runs, handing each
    // run's objects to the output outside the read lock, until the bytes run out or the input is held.
    static void decodeAndDeliver(IoSession* session, RtmpContext* context, IoBuffer* received,
                                 ProtocolDecoderOutput* output);
    // Counts the undecoded bytes as held input and limits the session's reading to what may still be
    // held; false when the budget has no room for them. The read lock is held.
    static bool holdUndecoded(IoSession* session, RtmpContext* context);
    // Brings what the session has taken from the budget in line with `partial` bytes of unfinished
    // messages and `held` bytes of held input; false, with nothing changed, when the budget has no room
    // for more (never when it is less).
    static bool settleBudget(RtmpContext* context, int64_t partial, int64_t held);
    // Takes the bytes of the chunk in progress; completes the message when it is whole.
    static bool readChunkPayload(RtmpContext* context, IoBuffer* buffer, BaseObject*& decoded);
    static void discardPartial(RtmpContext* context, RtmpContext::ReadChannel& channel);
    static void deliverTimestamp(RtmpContext::ReadChannel& channel, const Header& header, BaseMessage* message);
    // The peer's new chunk size applies to the chunks after its message; false when out of range.
    static bool applyChunkSize(RtmpContext* context, ChunkSizeMessage* message);
};
