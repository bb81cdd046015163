// Fuzz target of aggregate-message splitting: splits the input as an aggregate body and checks the
// split messages against the body they came from.
#include "media/AggregateMessage.h"
#include "media/MediaMessages.h"
#include "netlib/IoBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    IoBuffer body(static_cast<int>(size));
    body.putBytes(data, static_cast<int>(size));
    AggregateMessage aggregate;
    bool ok = aggregate.decode(&body);
    aggregate.setTimestamp(static_cast<int>(size) * 1000);
    if (body.position() > body.limit()) __builtin_trap();
    if (ok && body.hasRemaining()) __builtin_trap();
    std::vector<BaseMessage*> messages;
    aggregate.getMessages(messages);
    size_t payloadBytes = 0;
    for (BaseMessage* message : messages) {
        std::unique_ptr<BaseMessage> owned(message);
        auto* streamData = dynamic_cast<IStreamData*>(message);
        if (streamData == nullptr) __builtin_trap();
        payloadBytes += static_cast<size_t>(streamData->getData()->limit());
    }
    // Each split message has 11 header bytes and at least one byte of its previous-tag size in the body
    // (all four when the split succeeded).
    size_t overhead = ok ? 15 : 12;
    if (payloadBytes + messages.size() * overhead > size) __builtin_trap();
    return 0;
}
