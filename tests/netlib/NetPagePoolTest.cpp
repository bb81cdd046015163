#include "netlib/NetPagePool.h"

#include <gtest/gtest.h>

#include <cstring>

#include "netlib/IoBuffer.h"
#include "netlib/NetMemory.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(NetPagePool, FirstFitAcrossPages) {
    NetPagePool pool(2, 1024);
    void* first = pool.alloc(600);
    void* second = pool.alloc(600);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(pool.page(0).owns(first));
    EXPECT_TRUE(pool.page(1).owns(second));
    EXPECT_TRUE(pool.free(first));
    void* third = pool.alloc(500);
    EXPECT_TRUE(pool.page(0).owns(third));
    EXPECT_EQ(third, first);  // the lowest free address of the first page
    pool.free(second);
    pool.free(third);
}

TEST(NetPagePool, FreedNeighboursMergeBackIntoOneSegment) {
    NetPagePool pool(1, 1024);
    void* first = pool.alloc(100);
    void* middle = pool.alloc(100);
    void* last = pool.alloc(100);
    void* tail = pool.alloc(100);
    const NetPage& page = pool.page(0);

    pool.free(middle);
    pool.free(first);
    auto segments = page.freeSegments();
    ASSERT_EQ(segments.size(), 2u);  // first+middle merged, and the untouched end of the page
    EXPECT_EQ(segments[0].start, static_cast<uint8_t*>(first));
    EXPECT_EQ(segments[0].start + segments[0].length, static_cast<uint8_t*>(last));

    pool.free(last);  // joins the block below and stays apart from the end (tail is still used)
    segments = page.freeSegments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].start + segments[0].length, static_cast<uint8_t*>(tail));

    pool.free(tail);  // bridges the two free segments
    segments = page.freeSegments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].length, 1024);
    EXPECT_EQ(page.usedCount(), 0);
}

TEST(NetPagePool, MiddleFirstLastOrderLeavesTheWholePageFree) {
    NetPagePool pool(1, 480);
    void* first = pool.alloc(160);
    void* middle = pool.alloc(160);
    void* last = pool.alloc(160);
    EXPECT_TRUE(pool.page(0).freeSegments().empty());
    pool.free(middle);
    pool.free(first);
    pool.free(last);
    auto segments = pool.page(0).freeSegments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].start, static_cast<uint8_t*>(first));
    EXPECT_EQ(segments[0].length, 480);
}

TEST(NetPagePool, ZeroSizeAndNoRoomGiveNull) {
    NetPagePool pool(1, 1024);
    EXPECT_EQ(pool.alloc(0), nullptr);
    CaptureStdout();
    EXPECT_EQ(pool.alloc(2048), nullptr);
    EXPECT_EQ(GetCapturedStdout(), "new page current size 1\n");
}

TEST(NetPagePool, DoubleFreeIsReportedAndChangesNothing) {
    NetPagePool pool(1, 1024);
    void* block = pool.alloc(64);
    void* other = pool.alloc(64);
    EXPECT_TRUE(pool.free(block));
    auto before = pool.page(0).freeSegments();
    CaptureStdout();
    EXPECT_TRUE(pool.free(block));
    EXPECT_NE(GetCapturedStdout().find("free error"), std::string::npos);
    auto after = pool.page(0).freeSegments();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(pool.page(0).usedCount(), 1);
    int outside = 0;
    EXPECT_FALSE(pool.free(&outside));  // not pool memory: the caller gives it to the heap
    pool.free(other);
}

// The process's pool: heap blocks from before the pool and requests that no page holds both go to the
// heap, and netFree gives each block back where it came from (AddressSanitizer checks the heap frees).
TEST(NetMemory, ProcessPoolFallsBackToTheHeap) {
    void* early = netAlloc(100);
    EXPECT_EQ(netAlloc(0), nullptr);
    initNetPagePool(1, 4096);
    NetPagePool* pool = netPagePool();
    ASSERT_NE(pool, nullptr);
    initNetPagePool(3, 100);
    EXPECT_EQ(netPagePool(), pool);
    EXPECT_EQ(pool->pageCount(), 1);

    netFree(early);
    void* pooled = netAlloc(1000);
    EXPECT_TRUE(pool->page(0).owns(pooled));
    EXPECT_EQ(netAlloc(0), nullptr);

    CaptureStdout();
    void* large = netAlloc(8192);
    GetCapturedStdout();
    ASSERT_NE(large, nullptr);
    EXPECT_FALSE(pool->page(0).owns(large));
    std::memset(large, 1, 8192);
    netFree(large);
    netFree(pooled);
    EXPECT_EQ(pool->page(0).usedCount(), 0);

    // A buffer that outgrows the pool keeps working.
    IoBuffer buffer(16);
    std::string text(10000, 'z');
    CaptureStdout();
    buffer.putBytes(text.data(), static_cast<int>(text.size()));
    GetCapturedStdout();
    EXPECT_EQ(buffer.limit(), 10000);
}

}  // namespace
