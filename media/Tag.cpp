/*
 * Holds one reader tag, owning its body until it is released or replaced.
 */
#include "media/Tag.h"

#include "netlib/IoBuffer.h"

Tag::Tag() = default;

Tag::Tag(uint8_t dataType, int timestamp, int bodySize, IoBuffer* body, int)
    : body_(body), bodySize_(bodySize), timestamp_(timestamp), dataType_(dataType) {}

Tag::~Tag() = default;

void Tag::setBody(IoBuffer* body) {
    // Setting the same body again must not delete it.
    if (body != body_.get()) body_.reset(body);
}

// Moving out leaves the tag's body null, while the stored body size stays as it was.
std::unique_ptr<IoBuffer> Tag::releaseBody() { return std::move(body_); }
