#pragma once

#include "media/Message.h"
#include "media/MessageTypes.h"

#include <memory>
#include <vector>

// An aggregate message (22): a sequence of FLV tags, split into audio and video messages.
//
// Each split message is timed as the aggregate's own timestamp plus its tag's time relative to the
// first tag of this aggregate, so that every publisher's aggregates stay on that publisher's own
// timeline. The split messages follow setTimestamp until they are taken, so the decoder may stamp the
// aggregate before or after splitting it.
//
// The split messages belong to the aggregate until getMessages hands them over; whatever has not been
// taken (after a failed split, for one) is deleted with the aggregate.
class AggregateMessage : public BaseMessage {
public:
    AggregateMessage();
    ~AggregateMessage() override;

    const char* getClassName() const override { return "AggregateMessage"; }
    uint8_t getDataType() const override { return MessageType::kAggregate; }
    void setTimestamp(int timestamp) override;

    using BaseMessage::decode;
    // Splits the body. Fails on a tag header cut short, a tag whose data runs past the body or a missing
    // previous-tag size; the messages split before the failure stay with the aggregate.
    [[nodiscard]] bool decode(IoBuffer* body);
    // Appends the split messages to `messages`; the caller owns them from then on.
    void getMessages(std::vector<BaseMessage*>& messages);

private:
    struct Split {
        std::unique_ptr<BaseMessage> message;
        uint32_t offset;  // tag time minus the first tag time of this aggregate
    };
    std::vector<Split> splits_;
};
