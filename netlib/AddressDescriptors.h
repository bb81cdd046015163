#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The descriptors that the connections of each address group (common/AddressGroup.h: an IPv4 address, an
// IPv6 /64) hold on all the ports of a set of loops: their sockets, from their listing until they are
// closed to make room or end, and the files of a disk their clients hold (ClientFiles).
// While descriptors run short, a group over its share gives back what it holds beyond it, the group that
// holds the most gives way to the newcomers of others, and none takes more than its share
// (DescriptorShortage). Kept at every change, so that a shortage finds it
// ready: a change costs a look-up under a lock of its own, taken last (under a registry's or a session's
// lock, never the other way), and the group that holds the most is the head of an ordered index.
// Safe from any thread.
class AddressDescriptors {
public:
    struct Holder {
        std::string group;
        int held = 0;
    };

    // The group holds `count` more descriptors (fewer, when negative).
    void add(const std::string& group, int count);
    int heldBy(const std::string& group) const;
    // The group that holds the most but `except` (one of them, on a tie); nothing when no other group
    // holds any.
    std::optional<Holder> most(const std::string& except) const;
    // The groups that hold more than `share`, the one that holds the most first.
    std::vector<Holder> over(int share) const;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, int> m_held;      // m_mutex; groups holding none are forgotten
    std::set<std::pair<int, std::string>> m_byHeld;  // m_mutex; the same, by what they hold
};
