#include "common/MemoryBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/AddressGroup.h"
#include "platform/Clock.h"

namespace {

// Holders of one budget under names; an evicted holder's name and why are recorded (its "client" is
// closed by recording it). Time runs on a clock of the test's own.
class Clients {
public:
    Clients(int64_t limit, int64_t share, int64_t free) : budget(limit, share, free), m_override(clock) {}

    // A holder of the address; by default, of an address of its own.
    MemoryBudget::Holder& add(const std::string& name, std::string address = "") {
        if (address.empty()) address = "198.51.100." + std::to_string(holders.size() + 1);
        auto evict = [this, name](const MemoryBudget::Eviction& why) -> std::function<void()> {
            return [this, name, why] {
                std::lock_guard<std::mutex> lock(m_mutex);
                closed.emplace_back(name, why);
            };
        };
        holders[name] = std::make_unique<MemoryBudget::Holder>(budget, std::move(address), evict);
        return *holders[name];
    }
    // The holder holds `bytes`, with unfinished input since `since` (0: none).
    bool hold(const std::string& name, int64_t bytes, int64_t since) {
        MemoryBudget::Holder& holder = *holders.at(name);
        holder.setStalledSince(since);
        return holder.hold(bytes);
    }
    std::vector<std::string> closedNames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> names;
        for (const auto& entry : closed) names.push_back(entry.first);
        return names;
    }

    platform::ManualClock clock;
    MemoryBudget budget;
    std::map<std::string, std::unique_ptr<MemoryBudget::Holder>> holders;
    std::vector<std::pair<std::string, MemoryBudget::Eviction>> closed;

private:
    platform::ScopedClockOverride m_override;
    std::mutex m_mutex;
};

using Names = std::vector<std::string>;

}  // namespace

TEST(AddressGroup, AnIpv4AddressIsItsOwnGroupAndAnIpv6AddressCountsWithItsSlash64) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"fe80::1:2", "fe80::/64"},
        {"no address", "no address"},
    };
    for (const auto& [address, group] : cases) EXPECT_EQ(group, addressGroup(address)) << address;
}

// Within its free bytes a holder is charged nothing; beyond them, for what it holds beyond them, and as
// it holds less it gives that back, down to nothing.
TEST(MemoryBudget, AHolderIsChargedForWhatItHoldsBeyondItsFreeBytes) {
    Clients clients(1000, 1000, 100);
    clients.add("a");
    const std::pair<int64_t, int64_t> steps[] = {{60, 0}, {100, 0}, {350, 250}, {900, 800}, {400, 300}, {0, 0}};
    for (const auto& [held, charged] : steps) {
        EXPECT_TRUE(clients.hold("a", held, 0)) << held;
        EXPECT_EQ(charged, clients.holders["a"]->charged()) << held;
        EXPECT_EQ(charged, clients.budget.used()) << held;
    }
    EXPECT_TRUE(clients.closed.empty());
}

// When the budget is full, the holder that gives way is the one that has held unfinished input longest
// without completing a message, then among those stalled as long the one holding the most; a holder
// completing messages (nothing stalled) goes after every stalled one. Those chosen are closed until the
// asking holder fits, and what they were charged counts as free at once.
TEST(MemoryBudget, WhenFullTheHolderStalledLongestGivesWayThenTheOneHoldingMost) {
    Clients clients(1000, 1000, 100);
    const int64_t t = clients.clock.monotonicMs();
    for (const char* name : {"old-small", "old-large", "newer", "publisher", "asking"}) clients.add(name);
    ASSERT_TRUE(clients.hold("old-small", 200, t));     // charged 100
    ASSERT_TRUE(clients.hold("old-large", 300, t));     // charged 200
    ASSERT_TRUE(clients.hold("newer", 400, t + 5000));  // charged 300
    ASSERT_TRUE(clients.hold("publisher", 400, 0));     // charged 300, completes its messages
    EXPECT_EQ(900, clients.budget.used());
    clients.clock.advanceMs(12000);

    // 400 more: the two oldest give way, the one holding the most first, and free 300.
    EXPECT_TRUE(clients.hold("asking", 500, clients.clock.monotonicMs()));
    EXPECT_EQ((Names{"old-large", "old-small"}), clients.closedNames());
    EXPECT_EQ(900 - 300 + 400, clients.budget.used());
    const MemoryBudget::Eviction& why = clients.closed[0].second;
    EXPECT_FALSE(why.shareFull);
    EXPECT_EQ(300, why.heldBytes);
    EXPECT_EQ(12000, why.stalledMs);
    EXPECT_EQ(1000, why.limitBytes);

    // A closed holder is charged for nothing more, and its giving back changes nothing.
    EXPECT_TRUE(clients.holders["old-large"]->evicted());
    EXPECT_FALSE(clients.hold("old-large", 500, t));
    EXPECT_TRUE(clients.hold("old-large", 0, 0));
    EXPECT_EQ(1000, clients.budget.used());

    // Next the stalled one, before the publisher, which holds as much.
    EXPECT_TRUE(clients.hold("publisher", 600, 0));
    EXPECT_EQ((Names{"old-large", "old-small", "newer"}), clients.closedNames());
    EXPECT_EQ(1000 - 300 + 200, clients.budget.used());
}

// The asking holder is one of those the order is taken over: when it comes first, it gives way itself,
// its charge fails and what it was charged is freed, and the others stay.
TEST(MemoryBudget, TheAskingHolderGivesWayWhenItHasStalledLongest) {
    Clients clients(1000, 1000, 100);
    const int64_t t = clients.clock.monotonicMs();
    clients.add("stalled");
    clients.add("publisher");
    ASSERT_TRUE(clients.hold("stalled", 500, t));  // charged 400
    ASSERT_TRUE(clients.hold("publisher", 600, 0));
    clients.clock.advanceMs(3000);
    EXPECT_FALSE(clients.hold("stalled", 900, t));
    EXPECT_EQ((Names{"stalled"}), clients.closedNames());
    EXPECT_EQ(500, clients.budget.used()) << "only the publisher's charge is left";
    EXPECT_EQ(0, clients.holders["stalled"]->charged());
    EXPECT_EQ(500, clients.closed[0].second.heldBytes) << "what it held, not what it asked for";
    EXPECT_EQ(3000, clients.closed[0].second.stalledMs);
    EXPECT_FALSE(clients.holders["publisher"]->evicted());
}

// An address group is charged at most its share: past it, the group's own holder stalled longest gives
// way, though another group's holder has stalled longer; an IPv6 /64 is one group.
TEST(MemoryBudget, PastItsShareAnAddressGroupsOwnHolderGivesWay) {
    Clients clients(10000, 1000, 100);
    const int64_t t = clients.clock.monotonicMs();
    clients.add("elsewhere", "192.0.2.1");
    clients.add("first", "2001:db8:1:2::5");
    clients.add("second", "2001:db8:1:2::6");
    clients.add("next-64", "2001:db8:1:3::5");
    ASSERT_TRUE(clients.hold("elsewhere", 900, t));        // the oldest of all
    ASSERT_TRUE(clients.hold("first", 700, t + 1000));     // charged 600 of the /64's 1000
    ASSERT_TRUE(clients.hold("next-64", 900, t + 1500));   // another /64: its own share
    ASSERT_TRUE(clients.hold("second", 400, t + 2000));    // 900 of 1000
    EXPECT_TRUE(clients.closed.empty());
    clients.clock.advanceMs(4000);

    EXPECT_TRUE(clients.hold("second", 600, t + 2000));  // 1100: past the share
    EXPECT_EQ((Names{"first"}), clients.closedNames());
    const MemoryBudget::Eviction& why = clients.closed[0].second;
    EXPECT_TRUE(why.shareFull);
    EXPECT_EQ("2001:db8:1:2::/64", why.group);
    EXPECT_EQ(1000, why.shareBytes);
    EXPECT_EQ(700, why.heldBytes);
    EXPECT_EQ(3000, why.stalledMs);
    EXPECT_EQ(800 + 800 + 500, clients.budget.used());

    // Alone in its group, a holder past the share gives way itself.
    EXPECT_FALSE(clients.hold("elsewhere", 1200, t));
    EXPECT_EQ((Names{"first", "elsewhere"}), clients.closedNames());
}

// Holders on many threads growing and shrinking at once on a budget that is mostly full, as loops do:
// each holder is closed at most once, what the budget counts is what its holders are charged, and once
// all are gone nothing is left charged.
TEST(MemoryBudget, HoldersOnManyThreadsAreCountedExactlyAndGiveEverythingBack) {
    constexpr int kThreads = 6;
    constexpr int kHoldersPerThread = 8;
    Clients clients(64 * 1024, 24 * 1024, 1024);
    for (int thread = 0; thread < kThreads; ++thread) {
        for (int i = 0; i < kHoldersPerThread; ++i) {
            clients.add("h" + std::to_string(thread) + "-" + std::to_string(i), "192.0.2." + std::to_string(thread));
        }
    }
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            std::mt19937 random(static_cast<unsigned>(thread));
            for (int round = 0; round < 4000; ++round) {
                const std::string name =
                    "h" + std::to_string(thread) + "-" + std::to_string(random() % kHoldersPerThread);
                MemoryBudget::Holder& holder = *clients.holders.at(name);
                holder.setStalledSince(1 + static_cast<int64_t>(random() % 100));
                (void)holder.hold(static_cast<int64_t>(random() % (8 * 1024)));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    int64_t charged = 0;
    for (const auto& entry : clients.holders) charged += entry.second->charged();
    EXPECT_EQ(charged, clients.budget.used());
    EXPECT_LE(charged, clients.budget.limit());
    Names closed = clients.closedNames();
    EXPECT_FALSE(closed.empty()) << "the budget was never full";
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed.end(), std::adjacent_find(closed.begin(), closed.end())) << "a holder closed twice";
    clients.holders.clear();
    EXPECT_EQ(0, clients.budget.used());
}
