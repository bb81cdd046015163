#pragma once

#include <mutex>

class ClientBroadcastStream;
class IConsumer;

// The one record of which broadcast stream lists each consumer, so that a consumer of any kind (play
// engine, recorder, push engine, ...) is subscribed to at most one stream: ClientBroadcastStream's
// subscribe first takes the consumer off the stream recorded for it, and leaving takes it off whatever
// stream that is. Only ClientBroadcastStream reads and writes the record, always under mutex().
//
// A stream's entries are dropped when it is destroyed, so a stream found here is still allocated for as
// long as the mutex is held. Lock order: the mutex comes after the stream registry's stream-list mutex, a
// play engine's own subscription mutex and a stream's recording, timeline, TS and output locks (see
// ClientBroadcastStream), and before the fan-out's join lock and the codec set-up lock; under it a
// joining consumer gets the catch-up and its subscriber's beforeFirst runs, which take only the
// consumer's own locks and its connection's send queue. A consumer's pushMessage must not subscribe or
// unsubscribe anywhere (live deliveries run under no stream lock, the catch-up under this mutex and the
// join lock). It is recursive because a stream that hands its players over to another stream subscribes
// them there while it holds it.
class ConsumerSubscriptions {
public:
    static std::recursive_mutex& mutex();
    // The stream that lists the consumer, or null.
    static ClientBroadcastStream* streamOf(IConsumer* consumer);
    static void record(IConsumer* consumer, ClientBroadcastStream* stream);
    static void forget(IConsumer* consumer);
    // Drops every entry that names the stream (its destructor).
    static void forgetStream(ClientBroadcastStream* stream);
};
