#pragma once

#include "media/Message.h"

#include <memory>

// An in-band marker without content; consumers recognise it by its kind.
class ResetMessage : public BaseMessage {
public:
    const char* getClassName() const override { return "ResetMessage"; }
    MessageKind kind() const override { return MessageKind::kReset; }
    uint8_t getDataType() const override { return 0; }
};

// A message of a type the server does not model: the type code and a copy of the body.
class UnknownMessage : public BaseMessage {
public:
    // Copies the body's remaining bytes; the body's position moves to its limit.
    UnknownMessage(uint8_t dataType, IoBuffer* body);
    ~UnknownMessage() override;

    const char* getClassName() const override { return "UnknownMessage"; }
    uint8_t getDataType() const override { return dataType_; }
    IoBuffer* getBody() const { return body_.get(); }

private:
    uint8_t dataType_;
    std::unique_ptr<IoBuffer> body_;
};
