/*
 * Hands each message to the owned connection consumer. With a null consumer, every push is dropped
 * silently.
 */
#include "streams/MessageOutput.h"

#include "streams/ConnectionConsumer.h"

MessageOutput::MessageOutput(ConnectionConsumer* consumer) : m_consumer(consumer) {}

MessageOutput::~MessageOutput() = default;

void MessageOutput::pushMessage(BaseMessage* message) {
    if (m_consumer) m_consumer->pushMessage(message);
}

void MessageOutput::pushMessage(BaseMessage* message, int timestamp) {
    if (m_consumer) m_consumer->pushMessage(message, timestamp);
}
