#pragma once

#include "media/IConsumer.h"

#include <string>

// A consumer that re-publishes a stream to another RTMP server (class name "PushEngine"). The stream
// keeps push engines in a list of their own; one it lets go (or that comes after it closed) is stopped
// and handed to deferred deletion, so that its work ends long before the stream is freed.
class IPushEngine : public IConsumer {
public:
    const char* getClassName() const override { return "PushEngine"; }
    ConsumerKind consumerKind() const override { return ConsumerKind::kPushEngine; }
    virtual std::string getUrl() const = 0;
    // True from the moment the connection and the headers went out until the engine closes.
    virtual bool isConnected() const = 0;
    // Ends the engine's connection and work at once; the stream calls it when it lets the engine go, so
    // that the engine no longer reaches the stream. Safe from any thread,
    // under the stream's locks too: it does not block.
    virtual void stop() {}
};
