#pragma once

class BaseObject;
class IoBuffer;
class IoHandler;
class IoSession;

// Where a decoder delivers each complete message: straight to the handler's messageReceived. Made for
// one decode call by the event loop.
class ProtocolDecoderOutput {
public:
    ProtocolDecoderOutput(IoSession* session, IoHandler* handler) : m_session(session), m_handler(handler) {}
    virtual ~ProtocolDecoderOutput() = default;

    // Hands the message to the handler; false when it was not handed over, because the session's first
    // message found no room on the port or the session was closed before its first message (by the port's
    // limits, say, on another thread). The message is whoever's it is by the protocol's rule: the
    // handler's once handed over, where the handler takes it, and the decoder's otherwise.
    bool write(BaseObject* message);

private:
    IoSession* m_session;
    IoHandler* m_handler;
};

// Turns received bytes into messages. decode runs on the event loop that received the bytes,
// once per receive, with a buffer holding exactly those bytes; the library deletes the buffer when
// decode returns, so a decoder that waits for more bytes copies the rest into a buffer of its own
// (kept as a session attribute). It calls output->write once per complete message.
class ProtocolDecoder {
public:
    virtual ~ProtocolDecoder() = default;
    virtual void decode(IoSession* session, IoBuffer* received, ProtocolDecoderOutput* output) = 0;
};
