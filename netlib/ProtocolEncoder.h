#pragma once

class BaseObject;
class IoBuffer;
class IoSession;

// Where an encoder puts each encoded buffer: the session's send queue. Made for one encode call by
// IoSession::write.
class ProtocolEncoderOutput {
public:
    explicit ProtocolEncoderOutput(IoSession* session) : m_session(session) {}
    virtual ~ProtocolEncoderOutput() = default;

    // The session takes the buffer (IoSession::enqueueWrite); null is ignored.
    void write(IoBuffer* buffer);

private:
    IoSession* m_session;
};

// Turns a message into bytes. encode runs on whichever thread writes to the session, outside every
// library lock; a protocol whose encoder keeps per-session state serialises its own writers.
class ProtocolEncoder {
public:
    virtual ~ProtocolEncoder() = default;
    virtual void encode(IoSession* session, BaseObject* message, ProtocolEncoderOutput* output) = 0;
};
