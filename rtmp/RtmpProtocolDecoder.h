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
// one, in a Packet, to the RTMP handler. Stateless; every session's state lives in its RtmpContext. Runs
// on the event loop that received the bytes; one session's calls never overlap. A message's body is made
// when its first chunk comes, for kFirstBodyBytes or as much of the message as that receive carries, and
// grows as its chunks come (to twice its size, or to what the receive carries, up to the size the header
// gives), each chunk copied straight into it; so what a session holds follows what it has sent, not what
// its headers declare, and a message of the header's size ends in a body of exactly that size. An audio or
// video message takes that body as its payload, which the stream then shares with every consumer. No chunk
// costs a lock or a look-up by name, and only a chunk that does not fit costs an allocation (a few per
// large message).
//
// Bad input costs at most the session that sent it: message sizes, the peer's chunk size, the bytes made
// for partly received messages and the number of chunk streams are capped, and any violation sets the
// context to the failed state and closes that session. The budget of all the port's sessions bounds their
// sum (the context's budgetHolder, common/MemoryBudget.h): what a session holds in partly received
// messages and in input held while a play waits, beyond the first kUnbudgetedBytes, is charged to it. When
// the budget, or the share of the session's address, has no room, the session that gives way is not simply
// the one whose chunk found it full but the one that has gone longest without completing a message while
// holding unfinished ones (each chunk stream's unfinishedSinceMs, the earliest of which the holder is
// told); it is closed with an error line. The share each session keeps outside the budget is what players
// and most publishers' messages need, so that they keep their service while others fill the budget, and a
// message within it costs no lock and no atomic read-modify-write.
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
    // The body made for a message's first chunk, when the message is larger.
    static constexpr int kFirstBodyBytes = 64 * 1024;

    enum class MessageResult { kMessage, kDropped, kFailed };

    void decode(IoSession* session, IoBuffer* received, ProtocolDecoderOutput* output) override;

    // The connection has its answer: the input it held is decoded and handed to the output (in runs,
    // as a receive is, so that it may be held again) and the session is read again. On the session's own
    // callbacks.
    static void releaseHeldInput(IoSession* session, ProtocolDecoderOutput* output);
    // The session has ended: the partly received messages, the held input and the handshake bytes are
    // let go of (the context itself may wait for deferred deletion), and what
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
    // Brings what the session is charged in line with `partial` bytes of unfinished messages and `held`
    // bytes of held input; false, with nothing more charged, when the budget has no room and the session
    // is the one to give way, or was chosen to before (never when it holds less).
    static bool settleBudget(RtmpContext* context, int64_t partial, int64_t held);
    // Counts `bytes` more made for unfinished messages; false when the session would pass its own bound
    // (logged here) or has no room in the budget.
    static bool holdMore(RtmpContext* context, int64_t bytes);
    // Makes the body of the channel's message room for more: twice its size, or `arrived` bytes (what
    // it holds and what the receive still carries, which are all its chunks' bytes at most), up to the
    // message's size.
    static bool growBody(RtmpContext* context, RtmpContext::ReadChannel& channel, int arrived);
    // The channel's message is not complete after its chunk's bytes: the channel counts as stalled from
    // now, unless it was already, and the holder learns when the session's earliest stall began.
    static void noteUnfinished(RtmpContext* context, RtmpContext::ReadChannel& channel);
    // The earliest stall of the session's unfinished messages again, after one completed or was given up.
    static void recountStalled(RtmpContext* context);
    // Takes the bytes of the chunk in progress; completes the message when it is whole.
    static bool readChunkPayload(RtmpContext* context, IoBuffer* buffer, BaseObject*& decoded);
    static void discardPartial(RtmpContext* context, RtmpContext::ReadChannel& channel);
    static void deliverTimestamp(RtmpContext::ReadChannel& channel, const Header& header, BaseMessage* message);
    // The peer's new chunk size applies to the chunks after its message; false when out of range.
    static bool applyChunkSize(RtmpContext* context, ChunkSizeMessage* message);
};
