#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/IConsumer.h"
#include "streams/CatchUpCache.h"
#include "streams/RecordingHold.h"

class RTMPMessage;

// The consumers of one live stream, each with the kind it told when it joined, the catch-up cache that a
// consumer joining midway gets first, and the hand-off of each message to all of them.
//
// The list is copied on write: a delivery takes the list as it stands and hands the message to each
// consumer without holding any lock, so that consumers coming and going hold up neither the producer nor
// the other consumers. One short lock (the join lock) orders the two sides: a delivery takes the list
// and adds its message to the cache under it, a join hands the consumer the cache and lists it under
// it, so a consumer that joins gets every message exactly once, from the cache or live, in order. A
// consumer that leaves is taken off the list, and leave returns only once the delivery in progress,
// which may still hand it a message, has ended: after that nothing reaches it.
//
// The messages are shared, never changed: every consumer gets the same envelope (consumers send it at
// times of their own, IConsumer::timelineTimestamp), and the cache keeps it by a counted reference. Nor
// is its payload changed afterwards by whoever made it or passes it on to another stream: debug and
// sanitizer builds mark the payload shared as a delivery begins (IoBuffer::markShared), so that any
// change after that fails at once.
//
// Threads: deliver from the stream's producer, one delivery at a time; everything else from any thread,
// but never from a consumer's pushMessage, which would wait for the delivery it runs in.
class StreamFanOut {
public:
    // Its recording holds are charged to the recordings' budget of the process, or to `holdBudget`.
    StreamFanOut() : StreamFanOut(RecordingHoldBudget::shared()) {}
    explicit StreamFanOut(RecordingHoldBudget& holdBudget) : m_holdBudget(holdBudget) {}
    StreamFanOut(const StreamFanOut&) = delete;
    StreamFanOut& operator=(const StreamFanOut&) = delete;

    // What a delivery keeps in the catch-up cache: nothing, or the message as an audio or video message
    // (a video key frame starts the cache again) of that payload size.
    struct Caching {
        bool keep = false;
        bool video = false;
        bool keyFrame = false;
        int64_t payloadBytes = 0;
    };

    // Hands the envelope to every consumer (the push engines only with `toPushEngines`), after keeping
    // it in the cache as `caching` says. A consumer whose pushMessage throws is logged and returned, still
    // listed: the caller takes it off once the delivery has ended.
    std::vector<IConsumer*> deliver(const std::shared_ptr<RTMPMessage>& envelope, int liveId, const Caching& caching,
                                    bool toPushEngines = true);
    // Lists the consumer (once), after handing it the cached messages. False when it was listed already.
    bool join(IConsumer* consumer, int liveId);
    // From here on every delivered message is kept for the recording about to begin (RecordingHold), up
    // to `maxBytes` of payload, until joinFromHold or endHold. `sinceMs` is the time it began; `name` the
    // stream's, for the lines of the hold; `address` who feeds the stream, whose share of the recordings'
    // budget the hold counts in.
    void holdForRecording(int64_t maxBytes, int64_t sinceMs, const std::string& name, const std::string& address);
    // Whether messages are held for a recording, and since when (0: none).
    int64_t holdingSinceMs() const;
    // join, but the consumer is handed the held messages in place of the cache, and the hold ends: what it
    // dropped for its bound, with its bound and its start (none when nothing was held). Also on a stream
    // whose close has begun: its recording then holds what was published before.
    struct HoldHandedOver {
        RecordingHold::Dropped dropped;
        int64_t maxBytes = 0;
        int64_t sinceMs = 0;
    };
    std::optional<HoldHandedOver> joinFromHold(IConsumer* consumer, int liveId);
    // Ends the hold, its messages let go (the recording does not begin).
    void endHold();
    // Takes the consumer off; false when it was not listed.
    bool leave(IConsumer* consumer);
    // Takes off the consumers that `which` chooses by kind and returns them, in the order they joined.
    std::vector<IConsumer*> takeOff(const std::function<bool(ConsumerKind kind)>& which);
    // The consumers of that kind listed now, in the order they joined.
    std::vector<IConsumer*> listed(ConsumerKind kind) const;
    // How many are listed that are not push engines.
    size_t countWithoutPushEngines() const;

    // The catch-up cache: its size, its bytes, emptied, and the payload of its first message (a copy;
    // empty when there is none).
    size_t cacheSize() const;
    int64_t cacheBytes() const;
    void clearCache();
    std::vector<uint8_t> firstCachedPayload() const;

private:
    struct Member {
        IConsumer* consumer;  // not owned
        ConsumerKind kind;
    };
    using Members = std::vector<Member>;

    // Publishes a new list without the members `drop` chooses and returns them; then waits for the
    // delivery in progress. The caller holds no lock.
    std::vector<IConsumer*> removeWhere(const std::function<bool(const Member&)>& drop);
    // Returns once the deliveries started before `started` was read have ended.
    void waitForDeliveries(uint64_t started);

    mutable std::mutex m_joinMutex;
    std::shared_ptr<const Members> m_members = std::make_shared<const Members>();  // m_joinMutex
    CatchUpCache m_cache;                                                           // m_joinMutex
    RecordingHoldBudget& m_holdBudget;
    std::shared_ptr<RecordingHold> m_hold;                                          // m_joinMutex
    uint64_t m_started = 0;  // m_joinMutex: deliveries that have taken the list
    std::atomic<uint64_t> m_ended{0};
    std::atomic<int> m_waiters{0};
    std::mutex m_endMutex;
    std::condition_variable m_deliveryEnded;  // with m_endMutex
};
