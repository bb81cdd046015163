#pragma once

class Header;
class Packet;
class PayloadMessage;

// What a Channel needs of the RTMP connection it belongs to. The RTMP connection implements it; tests
// put a small fake behind it.
class ChannelConnection {
public:
    virtual ~ChannelConnection() = default;

    // The message stream id of the connection's stream that the chunk stream carries: 0 for the
    // control and command chunk streams (ids up to 3), -1 when that stream no longer exists.
    virtual int getStreamIdOfChannel(int channelId) = 0;
    // The message stream id that status events of the chunk stream are sent on.
    virtual int getStreamIdForChannel(int channelId) = 0;
    // Takes ownership of the packet and writes it to the session (which encodes and then deletes it).
    virtual void write(Packet* packet) = 0;
    // Writes an audio, video or data message that other connections send too, with the header's chunk
    // stream, stream id, type and time (the header is the caller's and may be changed: the encoder
    // completes it). The message stays the caller's and is not changed: its payload is sent whole, from
    // index 0 to its limit. This one writes a packet of a message over the same payload; a connection
    // on a network session shares the encoded bytes.
    virtual void writeSharedMedia(Header& header, PayloadMessage* message);
};
