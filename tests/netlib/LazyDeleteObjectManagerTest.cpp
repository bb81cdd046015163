#include "netlib/LazyDeleteObjectManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "netlib/BaseObject.h"
#include "platform/Clock.h"
#include "tests/support/Eventually.h"

namespace {

// Records its own deletion.
class Tracked : public BaseObject {
public:
    Tracked(std::set<int>& deleted, int id) : m_deleted(deleted), m_id(id) {}
    ~Tracked() override { m_deleted.insert(m_id); }
    const char* getClassName() const override { return "Tracked"; }

private:
    std::set<int>& m_deleted;
    int m_id;
};

// A manager without its own thread, swept by hand on a manual clock.
class LazyDeleteTest : public testing::Test {
protected:
    platform::ManualClock clock;
    platform::ScopedClockOverride clockOverride{clock};
    LazyDeleteObjectManager manager{0};
    std::set<int> deleted;

    // Advances time in sweep periods and sweeps; returns the number of the sweep that deleted id.
    int sweepsUntilDeleted(int id) {
        for (int sweep = 1; sweep <= 10; ++sweep) {
            clock.advanceMs(LazyDeleteObjectManager::defaultSweepPeriodMs);
            manager.sweep();
            if (deleted.count(id) != 0) {
                return sweep;
            }
        }
        return 0;
    }
};

TEST_F(LazyDeleteTest, NullIsIgnoredAndARepeatedAddListsOnceAndRestartsTheWait) {
    manager.add(nullptr);
    EXPECT_EQ(manager.pendingCount(), 0u);
    auto* object = new Tracked(deleted, 1);
    manager.add(object);
    clock.advanceMs(25000);
    manager.add(object);
    EXPECT_EQ(manager.pendingCount(), 1u);
    clock.advanceMs(25000);  // 50 s after the first add, 25 s after the second
    manager.sweep();
    EXPECT_TRUE(deleted.empty());
    clock.advanceMs(5001);
    manager.sweep();
    EXPECT_EQ(deleted.count(1), 1u);
    EXPECT_EQ(manager.pendingCount(), 0u);
}

TEST_F(LazyDeleteTest, DeletedBetweenThirtyAndFortySecondsAfterTheAdd) {
    // Just after a sweep: exactly 30 s old at the third sweep is not "more than 30 s", the fourth deletes.
    manager.add(new Tracked(deleted, 1));
    EXPECT_EQ(sweepsUntilDeleted(1), 4);
    // Just before a sweep: older than 30 s at the third.
    clock.advanceMs(5000);
    manager.add(new Tracked(deleted, 2));
    clock.advanceMs(1);
    EXPECT_EQ(sweepsUntilDeleted(2), 3);
}

TEST_F(LazyDeleteTest, AgeStaysRightAcrossTheWrapOfTheTickCounter) {
    // Move the 32-bit tick to just before its wrap, and far beyond 24.8 days of uptime.
    clock.advanceMs((int64_t{1} << 32) * 3 - clock.monotonicMs() - 5000);
    manager.add(new Tracked(deleted, 1));
    clock.advanceMs(30000);
    manager.sweep();
    EXPECT_TRUE(deleted.empty());
    clock.advanceMs(1);
    manager.sweep();
    EXPECT_EQ(deleted.count(1), 1u);
}

TEST_F(LazyDeleteTest, OnlyTheOldObjectsGoAndTheOthersStay) {
    manager.add(new Tracked(deleted, 1));
    clock.advanceMs(20000);
    manager.add(new Tracked(deleted, 2));
    clock.advanceMs(10001);
    manager.sweep();
    EXPECT_EQ(deleted, std::set<int>{1});
    EXPECT_EQ(manager.pendingCount(), 1u);
    manager.deleteAllNow();
    EXPECT_EQ(deleted, (std::set<int>{1, 2}));
}

// Held by a counted reference (as a session is by a SessionRef) while `holders` is above 0.
class Held : public Tracked {
public:
    using Tracked::Tracked;
    bool isHeld() const override { return holders > 0; }
    int holders = 1;
};

TEST_F(LazyDeleteTest, AHeldObjectStaysUntilItsLastHolderLetGo) {
    auto* held = new Held(deleted, 3);
    manager.add(held);
    clock.advanceMs(120000);  // far beyond the minimum age: a reply may wait minutes for a piece
    manager.sweep();
    manager.deleteAllNow();
    EXPECT_TRUE(deleted.empty());
    EXPECT_EQ(manager.pendingCount(), 1u);
    held->holders = 0;
    manager.sweep();
    EXPECT_EQ(deleted.count(3), 1u);
}

TEST_F(LazyDeleteTest, AnObjectHandedOverAgainWhileHeldWaitsAgainFromThatHandOver) {
    auto* held = new Held(deleted, 5);
    manager.add(held);
    clock.advanceMs(30001);
    manager.sweep();  // old enough, but held: it waits apart
    manager.add(held);
    held->holders = 0;
    clock.advanceMs(20000);
    manager.sweep();
    EXPECT_TRUE(deleted.empty());
    EXPECT_EQ(manager.pendingCount(), 1u);
    clock.advanceMs(10001);
    manager.sweep();
    EXPECT_EQ(deleted, std::set<int>{5});
    EXPECT_EQ(manager.pendingCount(), 0u);
}

// Counts its deletions, so that an object deleted twice (or never) shows.
class Counted : public BaseObject {
public:
    Counted(std::vector<int>& deletions, int id) : m_deletions(deletions), m_id(id) {}
    ~Counted() override { ++m_deletions[static_cast<size_t>(m_id)]; }
    const char* getClassName() const override { return "Counted"; }

private:
    std::vector<int>& m_deletions;
    int m_id;
};

// A flood of ended connections: each hand-over must not look at the others pending (a search of the
// pending ones makes this case quadratic: minutes instead of well under a second), and an object handed
// over twice is still deleted once, by its latest hand-over.
TEST_F(LazyDeleteTest, ManyObjectsHandedOverTwiceAreEachDeletedOnceAfterTheirLatestHandOver) {
    constexpr int kObjects = 200000;
    std::vector<int> deletions(kObjects, 0);
    std::vector<Counted*> objects;
    objects.reserve(kObjects);
    for (int id = 0; id < kObjects; ++id) {
        objects.push_back(new Counted(deletions, id));
        manager.add(objects.back());
    }
    clock.advanceMs(20000);
    for (int id = 0; id < kObjects; id += 2) manager.add(objects[static_cast<size_t>(id)]);
    EXPECT_EQ(manager.pendingCount(), static_cast<size_t>(kObjects));
    clock.advanceMs(10001);
    manager.sweep();  // only those handed over once are old enough
    EXPECT_EQ(manager.pendingCount(), static_cast<size_t>(kObjects / 2));
    for (int id = 0; id < kObjects; ++id) ASSERT_EQ(deletions[static_cast<size_t>(id)], id % 2) << "object " << id;
    clock.advanceMs(20000);
    manager.sweep();
    EXPECT_EQ(manager.pendingCount(), 0u);
    for (int id = 0; id < kObjects; ++id) ASSERT_EQ(deletions[static_cast<size_t>(id)], 1) << "object " << id;
}

TEST_F(LazyDeleteTest, AShorterMinimumAgeDeletesSooner) {
    manager.setMinimumAgeMs(0);
    manager.add(new Tracked(deleted, 4));
    clock.advanceMs(1);
    manager.sweep();
    EXPECT_EQ(deleted.count(4), 1u);
}

// An object whose destructor hands another object over (a stream releasing its consumers).
class HandsOver : public BaseObject {
public:
    HandsOver(LazyDeleteObjectManager& manager, BaseObject* next) : m_manager(manager), m_next(next) {}
    ~HandsOver() override { m_manager.add(m_next); }
    const char* getClassName() const override { return "HandsOver"; }

private:
    LazyDeleteObjectManager& m_manager;
    BaseObject* m_next;
};

TEST_F(LazyDeleteTest, DestructorsMayHandObjectsOver) {
    manager.add(new HandsOver(manager, new Tracked(deleted, 7)));
    clock.advanceMs(30001);
    manager.sweep();
    EXPECT_EQ(manager.pendingCount(), 1u);
    manager.deleteAllNow();
    EXPECT_EQ(deleted.count(7), 1u);
}

TEST(LazyDeleteObjectManager, OwnThreadSweepsAndDestructionDeletesWhatIsLeft) {
    std::set<int> deleted;
    {
        LazyDeleteObjectManager manager(5, 0);
        manager.add(new Tracked(deleted, 1));
        EXPECT_TRUE(testsupport::eventually([&] { return manager.pendingCount() == 0; }));
    }
    {
        LazyDeleteObjectManager manager(60000, 60000);
        manager.add(new Tracked(deleted, 2));
    }
    EXPECT_EQ(deleted, (std::set<int>{1, 2}));
}

// The tests' hook: with the delay at zero what nothing holds goes as soon as it is handed over, by the
// sweep thread (the manual clock stands still: no minimum age has passed, and no sweep period either) or
// by the adding thread; what is held stays until its holder lets go.
TEST_F(LazyDeleteTest, WithTheDelayAtZeroWhatNothingHoldsGoesAtOnce) {
    manager.setDelay(LazyDeleteObjectManager::Delay::kZeroByTheAdder);
    manager.add(new Tracked(deleted, 1));
    EXPECT_EQ(deleted, std::set<int>{1});
    auto* held = new Held(deleted, 2);
    manager.add(held);
    EXPECT_EQ(manager.pendingCount(), 1u);
    held->holders = 0;
    manager.sweep();
    EXPECT_EQ(deleted, (std::set<int>{1, 2}));

    std::atomic<bool> gone{false};
    struct Flagged : BaseObject {
        explicit Flagged(std::atomic<bool>& flag) : deletedFlag(flag) {}
        ~Flagged() override { deletedFlag = true; }
        const char* getClassName() const override { return "Flagged"; }
        std::atomic<bool>& deletedFlag;
    };
    LazyDeleteObjectManager swept(60000, 60000);
    swept.setDelay(LazyDeleteObjectManager::Delay::kZero);
    swept.add(new Flagged(gone));
    EXPECT_TRUE(testsupport::eventually([&] { return gone.load(); }));
}

TEST(LazyDeleteObjectManager, ProcessInstanceIsOne) {
    EXPECT_EQ(LazyDeleteObjectManager::getInstance(), LazyDeleteObjectManager::getInstance());
}

}  // namespace
