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

namespace {

// A holder of frames of given sizes, the oldest first; a key frame is where it may go on after a drop.
class Frames : public RecordingHoldBudget::Holder {
public:
    Frames(RecordingHoldBudget& budget, bool waiting) : Holder(budget) {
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
        int64_t freed = 0;
        while (!frames.empty() && (freed < why.wantedBytes || !frames.front().key)) {
            freed += frames.front().bytes;
            frames.pop_front();
        }
        shrink(freed);
        return freed;
    }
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
    auto kept = std::make_shared<Kept>(budget);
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
