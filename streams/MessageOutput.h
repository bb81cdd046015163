#pragma once

#include <memory>

class BaseMessage;
class ConnectionConsumer;

// The pipe from a play engine or a stream to one RTMP client: forwards every message to its connection
// consumer, which it owns.
class MessageOutput {
public:
    explicit MessageOutput(ConnectionConsumer* consumer);
    virtual ~MessageOutput();

    // An envelope or a status message; the object stays the caller's.
    void pushMessage(BaseMessage* message);
    // An envelope whose media goes out at `timestamp` instead of its own; the message is not changed.
    void pushMessage(BaseMessage* message, int timestamp);

private:
    std::unique_ptr<ConnectionConsumer> m_consumer;
};
