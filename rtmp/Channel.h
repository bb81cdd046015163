#pragma once

class BaseMessage;
class ChannelConnection;
class CustomSerializable;
class PayloadMessage;

// One chunk stream of an RTMP connection, through which outgoing messages are written. Created and
// kept by the connection (not owned here), one per id; lives as long as the connection.
class Channel {
public:
    Channel(ChannelConnection* connection, int id) : connection_(connection), id_(id) {}
    virtual ~Channel() = default;

    int getId() const { return id_; }

    // Takes ownership of the message: written with the stream id of the channel's stream, or deleted
    // when that stream is gone.
    void write(BaseMessage* message);
    // Takes ownership of the message and writes it as one packet at the message's timestamp.
    void writeWithStreamId(BaseMessage* message, int streamId);
    // Writes an audio, video or data message at `timestamp` without taking or changing it, as write
    // would a copy (ChannelConnection::writeSharedMedia): nothing is written when the channel's stream
    // is gone.
    void writeShared(PayloadMessage* message, int timestamp);
    // Sends an "onStatus" command (transaction id 1) carrying a copy of status.
    void sendStatus(CustomSerializable& status);

private:
    ChannelConnection* connection_;
    int id_;
};
