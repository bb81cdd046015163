#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

class IoSession;

// Sessions of one port in the order they were listed (or renewed), in all and by the share of the
// address space their peer holds (common/AddressGroup.h: an IPv4 address, an IPv6 /64). The session
// registry keeps two: those that have not handed the protocol a whole first message yet, in the order
// they were taken on, and those past it, in the order of their last request, so that whichever bound they
// meet, the oldest (the longest idle) are found first. Adding, renewing, removing and finding the oldest,
// of all or of one share, take constant time however many are listed. Not thread-safe: the session
// registry's mutex guards it. The sessions are not owned.
class SessionQueue {
public:
    using Order = std::list<IoSession*>;

    // Lists the session as the newest, of all and of its share.
    void add(IoSession* session, const std::string& share);
    // Makes the listed session the newest again, of all and of its share; false when it is not listed.
    bool renew(IoSession* session);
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
    // When the listed session was added or last renewed, on the steady clock in nanoseconds: the order of
    // sessions of several ports (a millisecond tick would make many of them equal).
    int64_t addedAt(const IoSession* session) const { return m_places.at(session).addedAt; }

private:
    struct Place {
        std::string share;
        int64_t addedAt;
        Order::iterator inAll;
        Order::iterator inShare;
    };

    static int64_t now();

    Order m_all;
    std::unordered_map<std::string, Order> m_byShare;
    std::unordered_map<const IoSession*, Place> m_places;
};
