/*
 * Runs one creation per key for every caller that asks meanwhile: join queues each callback under
 * the mutex and tells only the first caller to start the work, and finish takes the whole queue
 * out and calls it with the outcome.
 */
#include "streams/StreamCreationGate.h"

#include <utility>

StreamCreationGate& StreamCreationGate::getInstance() {
    static StreamCreationGate gate;
    return gate;
}

bool StreamCreationGate::join(const std::string& key, Done done) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_inFlight.find(key);
    if (found != m_inFlight.end()) {
        found->second.push_back(std::move(done));
        return false;
    }
    m_inFlight[key].push_back(std::move(done));
    return true;
}

void StreamCreationGate::finish(const std::string& key, bool created) {
    std::vector<Done> askers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_inFlight.find(key);
        // A key with no creation in flight, or one already finished, is ignored.
        if (found == m_inFlight.end()) return;
        askers = std::move(found->second);
        m_inFlight.erase(found);
    }
    // Called outside the lock, so a callback may join the same key again and start a new creation.
    for (Done& done : askers) done(created);
}
