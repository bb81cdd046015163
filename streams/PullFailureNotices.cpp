/*
 * Keeps the callbacks of the players waiting for a pulled channel's first media, by channel key
 * and then by a rising id. listen stores a callback and returns a Listening whose destructor
 * removes it through leave. failed takes all of a key's callbacks out under the lock, then runs
 * them after the lock is released and counts them by protocol.
 */
#include "streams/PullFailureNotices.h"

#include <utility>

PullFailureNotices::Listening::Listening(PullFailureNotices& notices, std::string key, uint64_t id)
    : m_notices(notices), m_key(std::move(key)), m_id(id) {}

PullFailureNotices::Listening::~Listening() { m_notices.leave(m_key, m_id); }

PullFailureNotices& PullFailureNotices::getInstance() {
    static PullFailureNotices notices;
    return notices;
}

std::unique_ptr<PullFailureNotices::Listening> PullFailureNotices::listen(const std::string& key,
                                                                          const std::string& protocol, Told told) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t id = ++m_lastId;
    m_listeners[key].emplace(id, Listener{protocol, std::move(told)});
    // This uses new rather than make_unique because the Listening constructor is private and only
    // this class is its friend.
    return std::unique_ptr<Listening>(new Listening(*this, key, id));
}

pulledchannelfailures::Refusals PullFailureNotices::failed(const std::string& key) {
    std::map<uint64_t, Listener> told;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_listeners.find(key);
        // With no one waiting, this returns an empty map, which adds no refusals to a run's
        // counts.
        if (found == m_listeners.end()) return {};
        // The key's listeners are moved out and erased under the lock, so a second failure or a
        // racing leave cannot reach them and each runs once.
        told = std::move(found->second);
        m_listeners.erase(found);
    }
    pulledchannelfailures::Refusals byProtocol;
    for (auto& listener : told) {
        // This runs with no lock held, so a callback can listen again or end a Listening without
        // deadlocking on the non-recursive mutex.
        listener.second.told();
        ++byProtocol[listener.second.protocol];
    }
    return byProtocol;
}

size_t PullFailureNotices::listeners() {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t count = 0;
    for (const auto& key : m_listeners) count += key.second.size();
    return count;
}

void PullFailureNotices::leave(const std::string& key, uint64_t id) {
    Listener gone;  // let go of outside the lock: it may hold a player
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_listeners.find(key);
    if (found == m_listeners.end()) return;
    auto listener = found->second.find(id);
    if (listener == found->second.end()) return;
    gone = std::move(listener->second);
    found->second.erase(listener);
    // An emptied key is dropped, so that failed's early return applies to it and the map holds
    // only keys with waiting players.
    if (found->second.empty()) m_listeners.erase(found);
}
