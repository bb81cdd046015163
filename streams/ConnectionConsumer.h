#pragma once

class BaseMessage;
class Channel;
class IRtmpConnection;

// Sends the messages that a play engine or a stream wants to give one RTMP client onto the right chunk
// streams of the client's connection: video, audio and data on the three chunk streams of the client's
// stream, control messages on chunk stream 2. It is not an IConsumer: it is reached through
// MessageOutput. Used by the one thread that drives its play engine or stream.
class ConnectionConsumer {
public:
    static const int kChunkSize = 1024;

    // The connection is not owned; its channels live as long as it does.
    ConnectionConsumer(IRtmpConnection* connection, int videoChannelId, int audioChannelId, int dataChannelId);
    virtual ~ConnectionConsumer() = default;

    // Sends one message; the object stays the caller's and is not changed. The payload of an audio,
    // video or data envelope is not copied: the connection sends the message itself
    // (Channel::writeShared), so its chunks are encoded once for all the players. It goes out at the
    // body's time, or at `timestamp`.
    void pushMessage(BaseMessage* message);
    void pushMessage(BaseMessage* message, int timestamp);

private:
    Channel* m_video;
    Channel* m_audio;
    Channel* m_data;
    IRtmpConnection* m_connection;
    bool m_chunkSizeSent = false;
    int m_chunkSize = kChunkSize;
};
