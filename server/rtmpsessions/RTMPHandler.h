#pragma once

#include "media/StatusObjectService.h"

#include <memory>
#include <mutex>
#include <string>

class BaseMessage;
class Call;
class Channel;
class Header;
class InvokeMessage;
class Packet;
class PingMessage;
class RTMPConnection;
class RtmpContext;
class StatusObject;

// Executes what RTMP clients send, once decoded: control messages, media for a published stream and the
// commands (connect with the optional encoder login, createStream, publish, play, seek, pause,
// closeStream, ...). One instance serves every session; its only mutable state is the publish lock, under
// which the publishes look in the stream registry and register their streams one at a time (never
// across a file-system call: see RTMPConnection::Publish).
class RTMPHandler {
public:
    RTMPHandler();
    virtual ~RTMPHandler();
    RTMPHandler(const RTMPHandler&) = delete;
    RTMPHandler& operator=(const RTMPHandler&) = delete;

    // The end of a session: the context is marked closed and the connection cleaned up.
    virtual void connectionClosed(RTMPConnection* connection, RtmpContext* context);
    virtual void onStreamData(RTMPConnection* connection, Header* header, BaseMessage* message);
    virtual void invoke(RTMPConnection* connection, Channel* channel, Header* header, InvokeMessage* invoke,
                        RtmpContext* context);

    // One decoded message (still owned by the decoder).
    void messageReceived(RTMPConnection* connection, RtmpContext* context, Packet* packet);
    StatusObject* getStatusObject(const std::string& code) const;

private:
    void onPing(RTMPConnection* connection, PingMessage* ping);
    void onNotify(RTMPConnection* connection, BaseMessage* message);
    // Handles connect; false when it was dropped without a reply.
    bool connect(RTMPConnection* connection, InvokeMessage* invoke, Call* call, bool* rejected);
    // Handles a command of a connected client; false when it gets no reply now (a play waiting for the
    // sign-on service or for its stream is answered later).
    bool connectedCommand(RTMPConnection* connection, InvokeMessage* invoke, Call* call, Header* header);
    // The answer to a play that was not played: "NetStream.Play.StreamNotFound" as an error.
    static void refusePlay(Call& call, const std::string& name);
    void reply(Channel* channel, int streamId, int transactionId, Call& call);

    StatusObjectService m_statusObjects;
    // The answer to an accepted connect: the table's entry with the server's version and capabilities.
    std::unique_ptr<StatusObject> m_connectSuccess;
    std::mutex m_publishMutex;
};
