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

    void write(BaseObject* message);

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
