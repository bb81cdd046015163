#include "streams/StreamCreationGate.h"

StreamCreationGate& StreamCreationGate::getInstance() {
    static StreamCreationGate gate;
    return gate;
}

bool StreamCreationGate::begin(const std::string& key, const std::function<bool()>& exists) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_finished.wait(lock, [&] { return m_inFlight.count(key) == 0; });
    if (exists()) return false;
    m_inFlight.insert(key);
    return true;
}

void StreamCreationGate::finish(const std::string& key) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inFlight.erase(key);
    }
    m_finished.notify_all();
}
