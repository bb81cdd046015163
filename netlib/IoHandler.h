#pragma once

class BaseObject;
class IoSession;
class ProtocolDecoder;
class ProtocolEncoder;

// A protocol's reaction to the events of its sessions. The handler does not own its decoder and
// encoder: start-up creates one of each per handler and keeps them for the life of the process.
//
// Threads: sessionCreated on the loop that watches the port's listener, before the session is listed and
// before its first receive, so it must not block; messageReceived on the session's loop (callbacks of one
// session never overlap);
// messageSent on the thread that called IoSession::write; sessionClosed once per session on the thread
// that ends it. No library lock is held during any callback. exceptionCaught is not called by the
// library; protocols use it for their own failure paths. An exception that a callback (or the decoder
// or encoder) lets out ends that session only: the library logs the peer and the reason and closes it.
class IoHandler {
public:
    virtual void exceptionCaught(IoSession* session) = 0;
    virtual void sessionCreated(IoSession* session) = 0;
    virtual void sessionClosed(IoSession* session) = 0;
    // The message belongs to the handler (the library never deletes decoded messages), except the
    // received IoBuffer handed over directly when there is no decoder, which the library deletes when
    // the call returns.
    virtual void messageReceived(IoSession* session, BaseObject* message) = 0;
    // Called right after the message was encoded. A message that is itself an IoBuffer belongs to the
    // send queue by then and may already be sent and deleted: compare the pointer, never dereference it.
    virtual void messageSent(IoSession* session, BaseObject* message) = 0;
    // Whether a decoded message is a step of the protocol's opening handshake, which the peer sends before
    // its first message proper: it does not count as the session's first whole message (the acceptor's
    // first-message limit and slots), so that a peer cannot hold a connection by a handshake alone. On the
    // session's loop.
    virtual bool isHandshake(const BaseObject& /*message*/) const { return false; }
    virtual ~IoHandler() = default;

    void setDecoder(ProtocolDecoder* decoder) { m_decoder = decoder; }
    void setEncoder(ProtocolEncoder* encoder) { m_encoder = encoder; }
    ProtocolDecoder* getDecoder() const { return m_decoder; }
    ProtocolEncoder* getEncoder() const { return m_encoder; }

private:
    ProtocolDecoder* m_decoder = nullptr;  // not owned
    ProtocolEncoder* m_encoder = nullptr;  // not owned
};
