#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

class IoSession;

// The sessions of one port that have not handed the protocol a whole first message yet, in the order
// they were taken on, in all and by the share of the address space their peer holds (common/AddressGroup.h:
// an IPv4 address, an IPv6 /64). Whichever bound they meet (the limit of their first message, the port's
// slots for them, the process's descriptors), the oldest go first: adding, removing and finding the
// oldest, of all or of one share, take constant time however many wait. Not thread-safe: the session
// registry's mutex guards it. The sessions are not owned.
class FirstMessageQueue {
public:
    using Order = std::list<IoSession*>;

    // Lists the session as the newest, of all and of its share.
    void add(IoSession* session, const std::string& share);
    // Takes the session out; false when it was not listed.
    bool remove(IoSession* session);
    bool contains(const IoSession* session) const { return m_places.count(session) != 0; }
    size_t size() const { return m_all.size(); }
    size_t countOf(const std::string& share) const;
    // The listed sessions, oldest first: all of them, or those of one share (null when it has none).
    const Order& inOrder() const { return m_all; }
    const Order* inOrderOf(const std::string& share) const;
    // The share the listed session was added with.
    const std::string& shareOf(const IoSession* session) const { return m_places.at(session).share; }
    // When the listed session was added, on the steady clock in nanoseconds: the order of sessions of
    // several ports (a millisecond tick would make many of them equal).
    int64_t addedAt(const IoSession* session) const { return m_places.at(session).addedAt; }

private:
    struct Place {
        std::string share;
        int64_t addedAt;
        Order::iterator inAll;
        Order::iterator inShare;
    };

    Order m_all;
    std::unordered_map<std::string, Order> m_byShare;
    std::unordered_map<const IoSession*, Place> m_places;
};
