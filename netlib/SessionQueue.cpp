/*
 * Lists each session twice, in one order of all sessions and in one order per share, and remembers
 * its list iterators in m_places. This lets renew and remove reach its nodes directly, with no
 * search of either list. An empty share list is erased, so inOrderOf returns null for a share with
 * no listed sessions.
 */
#include "netlib/SessionQueue.h"

#include <chrono>
#include <iterator>

int64_t SessionQueue::now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SessionQueue::add(IoSession* session, const std::string& share) {
    // A duplicate add does nothing: the session keeps its place and its time.
    if (contains(session)) return;
    // operator[] creates the share's list for its first session.
    Order& ofShare = m_byShare[share];
    m_all.push_back(session);
    ofShare.push_back(session);
    // Taken right after push_back, so both iterators name the new nodes.
    m_places.emplace(session, Place{share, now(), std::prev(m_all.end()), std::prev(ofShare.end())});
}

bool SessionQueue::renew(IoSession* session) {
    const auto found = m_places.find(session);
    if (found == m_places.end()) return false;
    Place& place = found->second;
    // Splicing moves the list node itself: the iterators kept stay valid.
    m_all.splice(m_all.end(), m_all, place.inAll);
    // Always found: a listed session's share list is not empty, so it was not erased.
    Order& ofShare = m_byShare.at(place.share);
    ofShare.splice(ofShare.end(), ofShare, place.inShare);
    place.addedAt = now();
    return true;
}

bool SessionQueue::remove(IoSession* session) {
    const auto found = m_places.find(session);
    if (found == m_places.end()) return false;
    const Place& place = found->second;
    m_all.erase(place.inAll);
    const auto ofShare = m_byShare.find(place.share);
    ofShare->second.erase(place.inShare);
    // Keeps inOrderOf null and countOf 0 for shares with no sessions left.
    if (ofShare->second.empty()) m_byShare.erase(ofShare);
    m_places.erase(found);
    return true;
}

size_t SessionQueue::countOf(const std::string& share) const {
    const Order* ofShare = inOrderOf(share);
    return ofShare == nullptr ? 0 : ofShare->size();
}

const SessionQueue::Order* SessionQueue::inOrderOf(const std::string& share) const {
    const auto found = m_byShare.find(share);
    return found == m_byShare.end() ? nullptr : &found->second;
}
