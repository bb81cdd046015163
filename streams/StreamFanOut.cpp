#include "streams/StreamFanOut.h"

#include <algorithm>

#include "common/Log.h"
#include "media/MediaMessages.h"
#include "media/RTMPMessage.h"
#include "netlib/IoBuffer.h"
#include "netlib/NetLog.h"

namespace {

// From here on the envelope's payload is read by every consumer and by joiners that the cache hands it
// to, on their own threads: debug and sanitizer builds mark it, so that whoever would still change it
// (the producer, a consumer, another stream it is pushed into) fails at once instead of racing with
// them. Nothing in release builds.
void markPayloadShared([[maybe_unused]] RTMPMessage& envelope) {
#ifndef NDEBUG
    auto* data = dynamic_cast<IStreamData*>(envelope.getBody());
    if (IoBuffer* payload = data != nullptr ? data->getData() : nullptr) payload->markShared();
#endif
}

}  // namespace

std::vector<IConsumer*> StreamFanOut::deliver(const std::shared_ptr<RTMPMessage>& envelope, int liveId,
                                               const Caching& caching, bool toPushEngines) {
    markPayloadShared(*envelope);
    std::shared_ptr<const Members> members;
    {
        std::lock_guard<std::mutex> lock(m_joinMutex);
        if (caching.keep) m_cache.add(envelope, caching.video, caching.keyFrame, caching.payloadBytes);
        if (m_hold) m_hold->add(envelope, caching.video, caching.keyFrame, caching.payloadBytes);
        members = m_members;
        ++m_started;
    }
    std::vector<IConsumer*> failed;
    // The list keeps the push engines first: backwards, the players (and the other consumers) get a
    // message before the engines that re-publish it, the last to join first.
    for (auto it = members->rbegin(); it != members->rend(); ++it) {
        const Member& member = *it;
        if (!toPushEngines && member.kind == ConsumerKind::kPushEngine) continue;
        try {
            member.consumer->pushMessage(envelope.get(), liveId);
        } catch (...) {
            // The stream's delivery serves every consumer: only the one that failed is let go.
            logWarn("a stream drops its consumer %s, which failed: %s", member.consumer->getClassName(),
                    currentExceptionText());
            failed.push_back(member.consumer);
        }
    }
    m_ended.fetch_add(1);  // sequentially consistent with the waiter count read next, as the waiter pairs them
    if (m_waiters.load() > 0) {
        std::lock_guard<std::mutex> lock(m_endMutex);
        m_deliveryEnded.notify_all();
    }
    return failed;
}

bool StreamFanOut::join(IConsumer* consumer, int liveId) {
    std::lock_guard<std::mutex> lock(m_joinMutex);
    const Members& members = *m_members;
    if (std::any_of(members.begin(), members.end(), [consumer](const Member& m) { return m.consumer == consumer; })) {
        return false;
    }
    // Under the join lock: no delivery takes the list meanwhile, so the consumer gets each message either
    // from the cache or live, and the cache's messages before the live ones.
    for (const std::shared_ptr<RTMPMessage>& cached : m_cache.messages()) consumer->pushMessage(cached.get(), liveId);
    auto grown = std::make_shared<Members>(members);
    const Member joining{consumer, consumer->consumerKind()};
    if (joining.kind == ConsumerKind::kPushEngine) {
        auto firstOther = std::find_if(grown->begin(), grown->end(),
                                       [](const Member& m) { return m.kind != ConsumerKind::kPushEngine; });
        grown->insert(firstOther, joining);
    } else {
        grown->push_back(joining);
    }
    m_members = std::move(grown);
    return true;
}

void StreamFanOut::holdForRecording(int64_t maxBytes, int64_t sinceMs, const std::string& name,
                                    const std::string& address) {
    std::shared_ptr<RecordingHold> hold =
        std::make_shared<RecordingHold>(m_holdBudget, name, address, maxBytes, sinceMs);
    std::lock_guard<std::mutex> lock(m_joinMutex);
    hold.swap(m_hold);  // an earlier hold goes once the lock is let go
}

int64_t StreamFanOut::holdingSinceMs() const {
    std::lock_guard<std::mutex> lock(m_joinMutex);
    return m_hold ? m_hold->sinceMs() : 0;
}

std::optional<StreamFanOut::HoldHandedOver> StreamFanOut::joinFromHold(IConsumer* consumer, int liveId) {
    std::shared_ptr<RecordingHold> hold;
    {
        std::lock_guard<std::mutex> lock(m_joinMutex);
        if (!m_hold) return std::nullopt;
        hold = std::move(m_hold);
        const Members& members = *m_members;
        if (std::any_of(members.begin(), members.end(), [consumer](const Member& m) { return m.consumer == consumer; })) {
            return std::nullopt;
        }
        // Under the join lock, as join hands the cache: every message once, the held ones first.
        while (const std::shared_ptr<RTMPMessage> held = hold->takeOldest()) consumer->pushMessage(held.get(), liveId);
        auto grown = std::make_shared<Members>(members);
        grown->push_back({consumer, consumer->consumerKind()});
        m_members = std::move(grown);
    }
    return HoldHandedOver{hold->dropped(), hold->maxBytes(), hold->sinceMs()};
}

void StreamFanOut::endHold() {
    std::shared_ptr<RecordingHold> hold;
    std::lock_guard<std::mutex> lock(m_joinMutex);
    hold = std::move(m_hold);
}

bool StreamFanOut::leave(IConsumer* consumer) {
    return !removeWhere([consumer](const Member& member) { return member.consumer == consumer; }).empty();
}

std::vector<IConsumer*> StreamFanOut::takeOff(const std::function<bool(ConsumerKind kind)>& which) {
    return removeWhere([&which](const Member& member) { return which(member.kind); });
}

std::vector<IConsumer*> StreamFanOut::removeWhere(const std::function<bool(const Member&)>& drop) {
    std::vector<IConsumer*> removed;
    uint64_t started = 0;
    {
        std::lock_guard<std::mutex> lock(m_joinMutex);
        auto kept = std::make_shared<Members>();
        for (const Member& member : *m_members) {
            if (drop(member)) {
                removed.push_back(member.consumer);
            } else {
                kept->push_back(member);
            }
        }
        if (removed.empty()) return removed;
        m_members = std::move(kept);
        started = m_started;
    }
    waitForDeliveries(started);
    return removed;
}

void StreamFanOut::waitForDeliveries(uint64_t started) {
    if (m_ended.load() >= started) return;
    // Sequentially consistent, as deliver's count of the ended deliveries and its read of the waiters:
    // either the delivery sees this waiter and wakes it, or this wait sees the delivery ended.
    m_waiters.fetch_add(1);
    {
        std::unique_lock<std::mutex> lock(m_endMutex);
        m_deliveryEnded.wait(lock, [&] { return m_ended.load() >= started; });
    }
    m_waiters.fetch_sub(1);
}

std::vector<IConsumer*> StreamFanOut::listed(ConsumerKind kind) const {
    std::vector<IConsumer*> found;
    std::lock_guard<std::mutex> lock(m_joinMutex);
    for (const Member& member : *m_members) {
        if (member.kind == kind) found.push_back(member.consumer);
    }
    return found;
}

size_t StreamFanOut::countWithoutPushEngines() const {
    std::lock_guard<std::mutex> lock(m_joinMutex);
    return static_cast<size_t>(std::count_if(m_members->begin(), m_members->end(), [](const Member& member) {
        return member.kind != ConsumerKind::kPushEngine;
    }));
}

size_t StreamFanOut::cacheSize() const {
    std::lock_guard<std::mutex> lock(m_joinMutex);
    return m_cache.size();
}

int64_t StreamFanOut::cacheBytes() const {
    std::lock_guard<std::mutex> lock(m_joinMutex);
    return m_cache.bytes();
}

void StreamFanOut::clearCache() {
    std::lock_guard<std::mutex> lock(m_joinMutex);
    m_cache.clear();
}

std::vector<uint8_t> StreamFanOut::firstCachedPayload() const {
    std::lock_guard<std::mutex> lock(m_joinMutex);
    if (m_cache.messages().empty()) return {};
    auto* body = dynamic_cast<PayloadMessage*>(m_cache.messages().front()->getBody());
    if (body == nullptr) return {};
    const IoBuffer* payload = body->getData();
    return std::vector<uint8_t>(payload->array(), payload->array() + payload->limit());
}
