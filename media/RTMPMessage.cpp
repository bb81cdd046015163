/*
 * The envelope owns its body, so replacing the body deletes the old one.
 */
#include "media/RTMPMessage.h"

RTMPMessage::RTMPMessage() = default;
RTMPMessage::~RTMPMessage() = default;

void RTMPMessage::setBody(BaseMessage* body) {
    // Setting the body it already holds again must not delete that body.
    if (body != body_.get()) body_.reset(body);
}
