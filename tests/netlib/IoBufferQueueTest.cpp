#include "netlib/IoBufferQueue.h"

#include <gtest/gtest.h>

#include "netlib/IoBuffer.h"
#include "tests/support/Eventually.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace {

TEST(IoBufferQueue, FirstInFirstOut) {
    IoBufferQueue queue;
    EXPECT_EQ(queue.pop(), nullptr);
    auto* first = new IoBuffer(1);
    auto* second = new IoBuffer(2);
    queue.push(first);
    queue.push(nullptr);
    queue.push(second);
    EXPECT_EQ(queue.size(), 2);
    IoBuffer* popped = queue.pop();
    EXPECT_EQ(popped, first);
    delete popped;
    EXPECT_EQ(queue.size(), 1);
    popped = queue.pop();
    EXPECT_EQ(popped, second);
    delete popped;
    EXPECT_EQ(queue.pop(), nullptr);
}

TEST(IoBufferQueue, ClearAndDestructionDeleteWhatIsQueued) {
    // LeakSanitizer checks that the queued buffers are deleted.
    IoBufferQueue queue;
    queue.push(new IoBuffer());
    queue.push(new IoBuffer());
    queue.clear();
    EXPECT_EQ(queue.size(), 0);
    queue.push(new IoBuffer());
}

// A consumer that waits for buffers instead of looking again and again: it gets what another thread
// pushes, its owner's stop wakes it, and after the stop it still gets what was queued before it returns
// empty-handed.
TEST(IoBufferQueue, AWaiterGetsWhatIsPushedAndEndsWhenItsOwnerStops) {
    IoBufferQueue queue;
    std::atomic<bool> stop{false};
    std::atomic<int> looks{0};
    auto stopped = [&] {
        ++looks;
        return stop.load();
    };
    auto waiter = [&] { return std::unique_ptr<IoBuffer>(queue.waitPop(stopped)); };

    auto first = std::async(std::launch::async, waiter);
    auto* pushed = new IoBuffer(1);
    queue.push(pushed);
    EXPECT_EQ(first.get().get(), pushed);

    // Once the waiter has looked at its stop it sleeps (it holds the queue's lock until it does): only
    // the wake can end its wait.
    looks = 0;
    auto second = std::async(std::launch::async, waiter);
    ASSERT_TRUE(testsupport::eventually([&] { return looks > 0; }));
    stop = true;
    queue.wakeWaiters();
    if (second.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        queue.push(new IoBuffer(1));  // lets the waiter go, so that the test ends
        FAIL() << "the stop did not wake the waiter";
    }
    EXPECT_EQ(second.get(), nullptr) << "woken by the stop with nothing queued";

    auto* left = new IoBuffer(2);
    queue.push(left);
    std::unique_ptr<IoBuffer> drained(queue.waitPop(stopped));
    EXPECT_EQ(drained.get(), left) << "what was queued still comes out after the stop";
    EXPECT_EQ(queue.waitPop(stopped), nullptr);
}

}  // namespace
