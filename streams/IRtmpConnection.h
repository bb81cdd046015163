#pragma once

#include "netlib/CountedRef.h"

class BaseMessage;
class Channel;

// What the broadcast streams, their registry and the connection consumer need of one client's RTMP
// connection. The RTMP session layer implements it over its connection object.
class IRtmpConnection {
public:
    virtual ~IRtmpConnection() = default;
    // The connection's chunk stream of that id, created on first use; lives as long as the connection.
    virtual Channel* getChannel(int channelId) = 0;
    // Writes the message (ownership passes) on chunk stream 2 with stream id 0.
    virtual void writeControlMessage(BaseMessage* message) = 0;
    // The data, video and audio chunk stream ids of the stream with that message stream id; false (and
    // nothing written) when the connection did not hand that stream id out.
    [[nodiscard]] virtual bool getOutputChannelIds(int streamId, int* data, int* video, int* audio) = 0;
    // Drops the connection from the server's tables, closes its stream and its user record.
    virtual void cleanup() = 0;
    // Closes the network session; its close handling removes the published stream from the registry.
    virtual void close() = 0;
    // Counted holders (RtmpConnectionRef): whatever may use the connection from another thread than its
    // session's (the stream it publishes, a play engine's step on a pool) holds it, and deferred deletion
    // keeps the connection until the last holder has let go. Any thread.
    virtual void retain() {}
    virtual void release() {}
};

using RtmpConnectionRef = CountedRef<IRtmpConnection>;
