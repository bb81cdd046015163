// The recordings' budget of what they hold for their disks: who pays when it is full, and what its figure
// and its line say.
#include "common/RecordingHoldBudget.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogLines.h"

namespace {

// A holder of frames of given sizes, the oldest first; a key frame is where it may go on after a drop. One
// that `keeps` has nothing it may drop (as a writer whose frames are all being written).
class Frames : public RecordingHoldBudget::Holder {
public:
    Frames(RecordingHoldBudget& budget, bool waiting, const std::string& address = "198.51.100.1",
           bool keeps = false)
        : Holder(budget, address), keeps_(keeps) {
        if (waiting) setWaitingSince(platform::realMonotonicMs() - RecordingHoldBudget::kWaitingMs);
    }
    void add(int64_t bytes, bool key) {
        grow(bytes);
        frames.push_back({bytes, key});
    }
    // What it holds, as the sizes of its frames.
    std::vector<int64_t> sizes() const {
        std::vector<int64_t> all;
        for (const Frame& frame : frames) all.push_back(frame.bytes);
        return all;
    }

    struct Frame {
        int64_t bytes;
        bool key;
    };
    std::deque<Frame> frames;
    std::vector<RecordingHoldBudget::Shedding> asked;

protected:
    int64_t shed(const RecordingHoldBudget::Shedding& why) override {
        asked.push_back(why);
        if (keeps_) return 0;
        int64_t freed = 0;
        while (!frames.empty() && (freed < why.wantedBytes || !frames.front().key)) {
            freed += frames.front().bytes;
            frames.pop_front();
        }
        shrink(freed);
        return freed;
    }

private:
    const bool keeps_;
};

}  // namespace

// Of the holders waiting for their disks, the one holding the most drops its oldest frames, up to a key
// frame, until the newcomer's frame fits: the newcomer keeps all it sent, and the figure stays within the
// bound.
TEST(RecordingHoldBudget, TheWaitingHolderHoldingTheMostPaysNotTheNewcomer) {
    RecordingHoldBudget budget(1000);
    auto large = std::make_shared<Frames>(budget, true);
    auto small = std::make_shared<Frames>(budget, true);
    auto newcomer = std::make_shared<Frames>(budget, true);
    for (const int64_t bytes : {200, 100, 100, 200, 100}) large->add(bytes, bytes == 200);
    for (const int64_t bytes : {100, 100}) small->add(bytes, bytes == 100);
    EXPECT_EQ(budget.used(), 900);
    newcomer->add(250, true);

    EXPECT_EQ(large->sizes(), (std::vector<int64_t>{200, 100})) << "up to its next key frame";
    EXPECT_EQ(small->sizes(), (std::vector<int64_t>{100, 100}));
    EXPECT_EQ(newcomer->sizes(), (std::vector<int64_t>{250}));
    EXPECT_EQ(budget.used(), 750);
    EXPECT_LE(budget.used(), budget.limit());
    ASSERT_EQ(large->asked.size(), 1u);
    EXPECT_EQ(large->asked[0].wantedBytes, 150);
    EXPECT_EQ(large->asked[0].heldBytes, 700);
    EXPECT_TRUE(large->asked[0].waiting);
    EXPECT_NE(large->asked[0].reason().find("this one holds the most without getting to its disk"), std::string::npos)
        << large->asked[0].reason();
}

// Who pays, by what the holders hold and whether their disks take it: a holder whose disk takes its writes
// is passed over while one that waits holds anything, however much more it holds; among holders that all
// get to their disks, the one holding the most; a holder with nothing it may drop is passed over.
TEST(RecordingHoldBudget, WhoPaysIsTheLargestOfThoseWaitingThenOfAll) {
    struct Holding {
        int64_t bytes;  // one frame of these bytes (none for 0)
        bool waiting;
    };
    struct Case {
        const char* name;
        std::vector<Holding> holders;
        size_t pays;  // index of the holder that drops
    };
    const Case cases[] = {
        {"the waiting one, not the larger one whose disk takes its writes", {{600, false}, {300, true}}, 1},
        {"the largest of the waiting ones", {{200, true}, {500, true}, {100, false}}, 1},
        {"the largest when every disk takes its writes", {{200, false}, {600, false}}, 1},
        {"one that holds nothing is passed over", {{0, true}, {800, false}}, 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        RecordingHoldBudget budget(1000);
        std::vector<std::shared_ptr<Frames>> holders;
        for (const Holding& holding : test.holders) {
            holders.push_back(std::make_shared<Frames>(budget, holding.waiting));
            if (holding.bytes > 0) holders.back()->add(holding.bytes, true);
        }
        auto newcomer = std::make_shared<Frames>(budget, false);
        newcomer->add(400, true);
        for (size_t i = 0; i < holders.size(); ++i) {
            EXPECT_EQ(holders[i]->asked.empty(), i != test.pays) << "holder " << i;
        }
        EXPECT_EQ(newcomer->sizes(), (std::vector<int64_t>{400}));
        EXPECT_LE(budget.used(), budget.limit());
    }
}

// A holder that has nothing it may drop is passed over, and when no holder has anything, what comes is
// charged all the same: it is never refused.
TEST(RecordingHoldBudget, WhenNoneHasAnythingToDropTheChargeIsMadeAllTheSame) {
    // Holds one frame it may not drop (as a writer's frame being written).
    class Kept : public RecordingHoldBudget::Holder {
    public:
        using Holder::Holder;
        int asked = 0;

    protected:
        int64_t shed(const RecordingHoldBudget::Shedding&) override {
            ++asked;
            return 0;
        }
    };
    RecordingHoldBudget budget(1000);
    auto kept = std::make_shared<Kept>(budget, "198.51.100.1");
    kept->grow(900);
    auto newcomer = std::make_shared<Frames>(budget, false);
    newcomer->add(300, true);
    EXPECT_EQ(kept->asked, 1);
    EXPECT_EQ(budget.used(), 1200);
    newcomer.reset();
    EXPECT_EQ(budget.used(), 900) << "a holder gives back what it is charged as it goes";
}

// Once the bound has been reached, one line says when the recordings hold nothing more, with the most they
// held and what was dropped meanwhile; a holder let go of gives back its charge.
TEST(RecordingHoldBudget, OnceEmptyAgainAfterTheBoundWasReachedOneLineSaysSo) {
    constexpr int64_t kK = 1024;
    testsupport::LogCapture log;
    RecordingHoldBudget budget(1024 * kK);
    auto older = std::make_shared<Frames>(budget, true);
    auto newer = std::make_shared<Frames>(budget, true);
    older->add(600 * kK, true);
    older->add(300 * kK, true);
    newer->add(500 * kK, true);
    EXPECT_EQ(older->sizes(), (std::vector<int64_t>{300 * kK}));
    EXPECT_EQ(budget.used(), 800 * kK);
    older->shrink(300 * kK);  // written
    EXPECT_EQ(log.text().find("recordings hold nothing more"), std::string::npos) << log.text();
    newer.reset();
    EXPECT_EQ(budget.used(), 0);
    EXPECT_TRUE(log.contains("recordings hold nothing more in memory for their disks: they held at most 900.00 K "
                             "(921600 bytes) of their bound of 1 MB (recording_hold_memory_mb in conf/startup.xml), "
                             "and 600.00 K of their oldest media was dropped to stay within it"))
        << log.text();
}

// A group's share: a quarter of the budget, never less than what one recording may hold, never more than
// the budget.
TEST(RecordingHoldBudget, TheShareIsAQuarterButNeverBelowOneRecordingsBoundNorAboveTheBudget) {
    constexpr int64_t kMb = int64_t{1} << 20;
    const std::pair<int64_t, int64_t> cases[] = {{256 * kMb, 64 * kMb}, {1024 * kMb, 256 * kMb},
                                                 {100 * kMb, 32 * kMb}, {64 * kMb, 32 * kMb},
                                                 {20 * kMb, 20 * kMb},  {1000, 1000}};
    for (const auto& [limit, share] : cases) {
        RecordingHoldBudget budget(limit);
        EXPECT_EQ(budget.share(), share) << limit;
    }
}

// Who pays when the budget is full, by the addresses of the holders: the holders of the groups over their
// share are the only ones chosen from (the asking group counted with what it asks), in the usual order;
// only when no group is over its share are all. A group within its share never drops for another's charge,
// and the share limits no group while the budget has room.
TEST(RecordingHoldBudget, WhenFullTheGroupsOverTheirShareDropFirst) {
    constexpr int64_t kMb = int64_t{1} << 20;
    struct Holding {
        const char* address;
        int64_t mb;  // in frames of 1 MB, each a key frame
        bool waiting = true;
        bool keeps = false;  // it has nothing it may drop
    };
    struct Case {
        const char* name;
        int64_t budgetMb;
        std::vector<Holding> holders;
        const char* askerAddress;  // a newcomer of this address charges 2 MB
        int pays;                  // index of the holder that drops; -1: none
    };
    const Case cases[] = {
        {"one address's many channels drop, not the largest holder, of another address within its share",
         256,
         {{"127.0.0.2", 36}, {"127.0.0.2", 38}, {"127.0.0.2", 44}, {"127.0.0.2", 40}, {"127.0.0.2", 42},
          {"127.0.0.1", 56}},
         "192.0.2.1",
         2},
        {"among them, one waiting for its disk before a larger one whose disk takes its writes",
         256,
         {{"127.0.0.2", 100, false}, {"127.0.0.2", 40}, {"127.0.0.1", 60}, {"192.0.2.1", 56}},
         "192.0.2.9",
         1},
        {"the asking group pays once its own charge takes it past its share",
         256,
         {{"127.0.0.2", 64}, {"127.0.0.3", 64}, {"127.0.0.4", 64}, {"127.0.0.1", 63}},
         "127.0.0.1",
         3},
        {"no group over its share: the largest waiting holder of all, whatever its address",
         256,
         {{"127.0.0.2", 60}, {"127.0.0.3", 62}, {"127.0.0.4", 60, false}, {"127.0.0.5", 60}, {"127.0.0.6", 14}},
         "127.0.0.7",
         1},
        {"an IPv6 /64 is one group",
         256,
         {{"2001:db8:1:2::10", 40}, {"2001:db8:1:2::20", 30}, {"2001:db8:1:3::1", 62}, {"127.0.0.1", 62},
          {"10.0.0.1", 62}},
         "10.0.0.9",
         0},
        {"the server's own channels are a group of their own",
         256,
         {{"", 40}, {"", 30}, {"127.0.0.1", 62}, {"127.0.0.2", 62}, {"127.0.0.3", 62}},
         "127.0.0.4",
         0},
        {"a share is never below one recording's bound",
         64,
         {{"127.0.0.1", 30}, {"127.0.0.2", 16}, {"127.0.0.2", 18}},
         "127.0.0.3",
         2},
        {"a group over its share with nothing it may drop: the charge is made all the same",
         256,
         {{"127.0.0.2", 200, true, true}, {"127.0.0.1", 56}},
         "192.0.2.1",
         -1},
        {"while the budget has room, a group far over its share drops nothing",
         256,
         {{"127.0.0.2", 200}},
         "127.0.0.2",
         -1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        RecordingHoldBudget budget(test.budgetMb * kMb);
        std::vector<std::shared_ptr<Frames>> holders;
        for (const Holding& holding : test.holders) {
            holders.push_back(std::make_shared<Frames>(budget, holding.waiting, holding.address, holding.keeps));
            for (int64_t i = 0; i < holding.mb; ++i) holders.back()->add(kMb, true);
        }
        const int64_t before = budget.used();
        auto asker = std::make_shared<Frames>(budget, false, test.askerAddress);
        asker->add(2 * kMb, true);
        for (size_t i = 0; i < holders.size(); ++i) {
            const bool dropped = holders[i]->sizes().size() < static_cast<size_t>(test.holders[i].mb);
            EXPECT_EQ(dropped, static_cast<int>(i) == test.pays) << "holder " << i;
        }
        EXPECT_EQ(asker->sizes(), (std::vector<int64_t>{2 * kMb})) << "the newcomer keeps what it sent";
        if (test.pays < 0) {
            EXPECT_EQ(budget.used(), before + 2 * kMb);
        } else {
            EXPECT_LE(budget.used(), budget.limit());
        }
    }
}

// The line of a holder chosen among those of a group over its share names the group and its share; a share
// that is the whole budget is not named.
TEST(RecordingHoldBudget, TheLineOfAGroupOverItsShareNamesTheGroupAndItsShare) {
    constexpr int64_t kMb = int64_t{1} << 20;
    struct Case {
        int64_t budgetMb;
        const char* address;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {128, "2001:db8:1:2::10",
         {"has reached its bound of 128 MB (recording_hold_memory_mb in conf/startup.xml); the recordings of "
          "2001:db8:1:2::/64 hold more than their share of it, 32.00 MB, and of them this one holds the most "
          "without getting to its disk (127.00 MB)"}},
        {128, "",
         {"; the recordings of the server's own channels hold more than their share of it, 32.00 MB, and of them"}},
        {16, "127.0.0.2",
         {"has reached its bound of 16 MB (recording_hold_memory_mb in conf/startup.xml), and of them this one "
          "holds the most without getting to its disk (15.00 MB)"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.address);
        RecordingHoldBudget budget(test.budgetMb * kMb);
        auto many = std::make_shared<Frames>(budget, true, test.address);
        for (int64_t i = 0; i < test.budgetMb - 1; ++i) many->add(kMb, true);
        auto other = std::make_shared<Frames>(budget, false, "192.0.2.1");
        other->add(2 * kMb, true);
        ASSERT_EQ(many->asked.size(), 1u);
        EXPECT_TRUE(testsupport::hasLineWith(many->asked[0].reason(), test.said)) << many->asked[0].reason();
    }
}
