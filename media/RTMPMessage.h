#pragma once

#include "media/Message.h"

#include <memory>

// The envelope that streams hand to their consumers: it owns exactly one message body.
class RTMPMessage : public BaseMessage {
public:
    RTMPMessage();
    ~RTMPMessage() override;

    const char* getClassName() const override { return "RTMPMessage"; }
    MessageKind kind() const override { return MessageKind::kEnvelope; }
    uint8_t getDataType() const override { return 0; }

    BaseMessage* getBody() const { return body_.get(); }
    // Takes ownership of the body; a different body held before is deleted.
    void setBody(BaseMessage* body);

private:
    std::unique_ptr<BaseMessage> body_;
};
