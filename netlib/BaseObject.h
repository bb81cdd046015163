#pragma once

#include <cstdint>

// Root of the server's polymorphic objects (buffers, sessions, messages, streams, consumers).
// getClassName() names the concrete class; the time stamp is the millisecond tick of the last
// resetTime() (0 before any), which deferred deletion uses to age objects. The stamp is written without a lock by the owner, and by LazyDeleteObjectManager under its
// own lock.
class BaseObject {
public:
    BaseObject();
    virtual ~BaseObject() = default;

    // The concrete class's name, a constant text ("IoBuffer", "IoSession", ...).
    virtual const char* getClassName() const = 0;
    // Whether something that may still use the object holds it by a counted reference: deferred
    // deletion keeps such an object until its last holder has let go.
    virtual bool isHeld() const { return false; }

    // Stamps the current tick again.
    void resetTime();
    // The low 32 bits of the stamp; compare two of them by difference so that the wrap of the tick
    // counter does not matter.
    int32_t getTime() const { return static_cast<int32_t>(static_cast<uint32_t>(m_time)); }

private:
    uint64_t m_time;
};
