#pragma once

#include <cstdint>
#include <memory>

class IoBuffer;

// One media tag as a file reader returns it: an FLV tag body with its type and time.
class Tag {
public:
    Tag();
    // Takes ownership of the body. The previous tag size is accepted for the readers' convenience and
    // not kept.
    Tag(uint8_t dataType, int timestamp, int bodySize, IoBuffer* body, int previousTagSize);
    virtual ~Tag();

    Tag(const Tag&) = delete;
    Tag& operator=(const Tag&) = delete;

    virtual IoBuffer* getBody() const { return body_.get(); }
    virtual int getBodySize() const { return bodySize_; }
    virtual int getTimestamp() const { return timestamp_; }
    // 8 audio, 9 video, 18 data.
    virtual uint8_t getDataType() const { return dataType_; }

    void setBody(IoBuffer* body);
    // Hands the body over to the caller (a message that keeps it as its payload); the tag has none then.
    std::unique_ptr<IoBuffer> releaseBody();
    void setBodySize(int bodySize) { bodySize_ = bodySize; }
    void setTimestamp(int timestamp) { timestamp_ = timestamp; }
    void setDataType(uint8_t dataType) { dataType_ = dataType; }

private:
    std::unique_ptr<IoBuffer> body_;
    int bodySize_ = 0;
    int timestamp_ = 0;
    uint8_t dataType_ = 0;
};
