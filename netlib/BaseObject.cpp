#include "netlib/BaseObject.h"

#include "platform/Clock.h"

BaseObject::BaseObject() : m_time(static_cast<uint64_t>(platform::nowMs())) {}

void BaseObject::resetTime() { m_time = static_cast<uint64_t>(platform::nowMs()); }
