/*
 * Keeps one map from each consumer to the broadcast stream that lists it. None of these functions
 * lock, so callers hold mutex() around them.
 */
#include "streams/ConsumerSubscriptions.h"

#include <unordered_map>

namespace {

// Never destroyed: streams and consumers may still be let go of while the process exits.
std::unordered_map<IConsumer*, ClientBroadcastStream*>& entries() {
    static auto* map = new std::unordered_map<IConsumer*, ClientBroadcastStream*>();
    return *map;
}

}  // namespace

std::recursive_mutex& ConsumerSubscriptions::mutex() {
    static auto* lock = new std::recursive_mutex();
    return *lock;
}

ClientBroadcastStream* ConsumerSubscriptions::streamOf(IConsumer* consumer) {
    auto found = entries().find(consumer);
    return found == entries().end() ? nullptr : found->second;
}

// Overwrites any stream already recorded for the consumer.
void ConsumerSubscriptions::record(IConsumer* consumer, ClientBroadcastStream* stream) { entries()[consumer] = stream; }

void ConsumerSubscriptions::forget(IConsumer* consumer) { entries().erase(consumer); }

void ConsumerSubscriptions::forgetStream(ClientBroadcastStream* stream) {
    for (auto it = entries().begin(); it != entries().end();) {
        // erase returns the following element, so removal neither skips nor revisits an entry.
        it = it->second == stream ? entries().erase(it) : std::next(it);
    }
}
