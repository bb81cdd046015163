/*
 * Builds a message of an unmodelled type, keeping its type code and its own copy of the body's
 * remaining bytes.
 */
#include "media/OtherMessages.h"

#include "media/PayloadMessage.h"
#include "netlib/IoBuffer.h"

UnknownMessage::UnknownMessage(uint8_t dataType, IoBuffer* body)
    : dataType_(dataType), body_(takeRemainingBytes(body)) {}

UnknownMessage::~UnknownMessage() = default;
