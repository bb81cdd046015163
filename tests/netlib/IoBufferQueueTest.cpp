#include "netlib/IoBufferQueue.h"

#include <gtest/gtest.h>

#include "netlib/IoBuffer.h"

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

}  // namespace
