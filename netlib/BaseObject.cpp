#include "netlib/BaseObject.h"

#include "platform/Clock.h"

// Nothing reads the stamp before resetTime has set it (deferred deletion stamps what it is given), so
// construction reads no clock: messages and buffers are made by the thousand per second.
BaseObject::BaseObject() : m_time(0) {}

void BaseObject::resetTime() { m_time = static_cast<uint64_t>(platform::nowMs()); }
