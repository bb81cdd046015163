/*
 * The default decode for messages with only a timestamp: it reads nothing from the body and
 * reports success.
 */
#include "media/Message.h"

bool BaseMessage::decode(RtmpContext*, Header*, IoBuffer*) {
    return true;
}
