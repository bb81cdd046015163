#pragma once

class IoBuffer;
class IoSession;
class NioSocketAcceptor;
class SessionRegistry;

// The receive side of one port's sessions, run by each session's loop when its socket is readable: hands
// what arrived to the protocol's decoder (or to the handler), and ends the session at the peer's end or
// once it was closed. The handler is the acceptor's.
class SessionReceiver {
public:
    // Neither is owned; the acceptor owns both.
    SessionReceiver(NioSocketAcceptor& acceptor, SessionRegistry& registry);
    SessionReceiver(const SessionReceiver&) = delete;
    SessionReceiver& operator=(const SessionReceiver&) = delete;

    // Receives at most `chunk` bytes (less when the session's read limit is lower) into the loop's buffer
    // `received` (emptied first) and hands it to the decoder, which reads it during the call only. On the
    // session's loop. Whether bytes came (and more may follow); false when none were there or the session
    // ended.
    bool handleReceive(IoSession* session, IoBuffer& received, int chunk);

private:
    NioSocketAcceptor& m_acceptor;
    SessionRegistry& m_registry;
};
