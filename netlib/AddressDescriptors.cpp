/*
 * Keeps each group's count in a hash map and the same pairs in a set ordered by count, so the
 * largest holder is at the set's end; every change updates both under one lock.
 */
#include "netlib/AddressDescriptors.h"

void AddressDescriptors::add(const std::string& group, int count) {
    if (count == 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    int& held = m_held[group];
    // The set's key contains the count, so the old pair is removed before the count changes; a
    // group that falls to zero or below is dropped from both.
    if (held != 0) m_byHeld.erase({held, group});
    held += count;
    if (held > 0) {
        m_byHeld.emplace(held, group);
    } else {
        m_held.erase(group);
    }
}

int AddressDescriptors::heldBy(const std::string& group) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_held.find(group);
    return found == m_held.end() ? 0 : found->second;
}

std::optional<AddressDescriptors::Holder> AddressDescriptors::most(const std::string& except) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_byHeld.rbegin(); it != m_byHeld.rend(); ++it) {
        if (it->second != except) return Holder{it->second, it->first};
    }
    return std::nullopt;
}

std::vector<AddressDescriptors::Holder> AddressDescriptors::over(int share) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Holder> over;
    for (auto it = m_byHeld.rbegin(); it != m_byHeld.rend() && it->first > share; ++it) {
        over.push_back(Holder{it->second, it->first});
    }
    return over;
}
