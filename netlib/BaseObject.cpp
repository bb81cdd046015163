#include "netlib/BaseObject.h"

#include "netlib/EventLoops.h"

// Nothing reads the stamp before resetTime has set it (deferred deletion stamps what it is given), so
// construction reads no clock: messages and buffers are made by the thousand per second.
BaseObject::BaseObject() : m_time(0) {}

// On a loop the tick of its round (at most a round old, which ages of seconds do not see): a live
// message stamps each of its players.
void BaseObject::resetTime() { m_time = static_cast<uint64_t>(EventLoops::tickOfRound()); }
