#pragma once

#include "netlib/ProtocolEncoder.h"
#include "rtmp/ChunkFormat.h"

class BaseMessage;
class BaseObject;
class Header;
class IoBuffer;
class IoSession;
class Packet;
class RtmpContext;
class SharedEncodings;

// Encoder of the RTMP port: handshake buffers pass unchanged, each Packet becomes one RTMP message cut
// into chunks, with its header compressed against the last header written on the same chunk stream.
// Stateless; the session's state lives in its RtmpContext. Safe from any thread: every write of one
// session (encoding and enqueueing) runs under the context's write lock.
class RtmpProtocolEncoder : public ProtocolEncoder {
public:
    // Largest body a message header can describe (24-bit length).
    static constexpr int kMaxMessageSize = 0xFFFFFF;

    void encode(IoSession* session, BaseObject* message, ProtocolEncoderOutput* output) override;

    // All chunks of the packet's message in a new buffer, or null when there is nothing to send.
    // Call under the context's write lock.
    static IoBuffer* encodePacket(RtmpContext* context, Packet* packet);
    // The body by the header's data type; null for types that are not sent.
    static IoBuffer* encodeMessage(RtmpContext* context, const Header& header, BaseMessage* message);

    // Writes a media message (type 8, 9 or 18: header gives channel, stream id, type and time) whose
    // payload, from index 0 to its limit, many sessions send. After the first chunk's header, the
    // chunks are the same bytes for every session with the same chunk size and chunk stream, so they
    // are encoded once into shared bytes kept in `encodings` (the message's), and the session queues
    // only its own first header in front of them. A header that needs the extended timestamp, which
    // every continuation chunk repeats, gets an encoding of its own. The session's bytes and its header
    // compression are those encodePacket would give. Live media: queued to wait for the port's write
    // merging when the writer is not the session's loop. Call under the context's write lock.
    static void writeSharedMedia(IoSession* session, RtmpContext* context, Header& header, IoBuffer* payload,
                                 SharedEncodings& encodings);

    // Format 0 to 3 for header against the last header written on its channel (null when none).
    // Format 3 is chosen only when the peer, repeating the last timestamp field as the delta, arrives
    // at the right time; a repeated time is sent as format 2 with delta 0.
    static int chooseFormat(RtmpContext* context, const Header& header, const Header* last);
    // Basic plus message header bytes of the chosen format, without the extended field.
    static int calculateHeaderSize(RtmpContext* context, const Header& header, const Header* last);
    // Writes the header in the given format and completes header's timestampField and
    // extendedTimestamp as written.
    static void encodeHeader(RtmpContext* context, Header& header, const Header* last, int format,
                             chunkformat::HeaderBytes& out);
};
