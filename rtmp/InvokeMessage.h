#pragma once

#include <map>
#include <string>

#include "media/AmfInput.h"
#include "media/AmfOutput.h"
#include "media/Message.h"
#include "media/MessageTypes.h"
#include "rtmp/Call.h"

class Header;
class IoBuffer;
class RtmpContext;

// An RTMP command (type 20): name and arguments decoded into a Call, the transaction id and the
// command-object map (owned values). The call owns its arguments and result (Call).
class InvokeMessage : public BaseMessage {
public:
    InvokeMessage() = default;
    ~InvokeMessage() override;
    const char* getClassName() const override { return "InvokeMessage"; }
    uint8_t getDataType() const override { return MessageType::kCommand; }
    bool decode(RtmpContext* context, Header* header, IoBuffer* body) override;

    Call* getCall() { return &call_; }
    // Copies the call in (Call::copyFrom).
    void setCall(const Call& call) { call_.copyFrom(call); }
    int getTransactionId() const { return transactionId_; }
    void setTransactionId(int id) { transactionId_ = id; }
    PropertyMap& getParams() { return params_; }

protected:
    // Reads the command; flex selects the AMF3-command variant (transaction id read regardless of the
    // header, only the markers it knows are taken, the others skipped silently).
    bool decodeCommand(Header* header, IoBuffer* body, bool flex);

private:
    PropertyMap params_;
    int transactionId_ = 0;
    Call call_;
};

// The same command sent as an AMF3 command message (type 17): one format byte, then AMF0.
class FlexMessage : public InvokeMessage {
public:
    const char* getClassName() const override { return "FlexMessage"; }
    uint8_t getDataType() const override { return MessageType::kAmf3Command; }
    bool decode(RtmpContext* context, Header* header, IoBuffer* body) override;
};
