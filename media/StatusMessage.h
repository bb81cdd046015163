#pragma once

#include "media/Message.h"
#include "media/Status.h"

#include <memory>

// Carries one Status through a stream's consumers; a consumer that writes to an RTMP connection turns
// it into an "onStatus" command.
class StatusMessage : public BaseMessage {
public:
    // Takes ownership of the status.
    explicit StatusMessage(Status* status) : status_(status) {}

    const char* getClassName() const override { return "StatusMessage"; }
    MessageKind kind() const override { return MessageKind::kStatus; }
    uint8_t getDataType() const override { return 0; }

    // Still owned by the message.
    Status* getStatus() const { return status_.get(); }

private:
    std::unique_ptr<Status> status_;
};
