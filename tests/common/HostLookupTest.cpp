#include "common/HostLookup.h"

#include "tests/support/Eventually.h"
#include "tests/support/ThreadCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_released{false};
std::atomic<int> g_started{0};

// A resolver that answers nothing until the test lets it go (or a minute has passed), as a name server
// that does not answer.
int heldResolver(const char*, const char*, const addrinfo*, addrinfo** result) {
    ++g_started;
    for (int i = 0; i < 6000 && !g_released.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    *result = nullptr;
    return EAI_AGAIN;
}

// Callers of held lookups, let go and waited for however the test ends.
struct HeldCallers {
    std::vector<std::thread> threads;
    void release() {
        g_released = true;
        for (std::thread& thread : threads) thread.join();
        threads.clear();
    }
    ~HeldCallers() { release(); }
};

}  // namespace

// Lookups that never get an answer hold the few resolver threads and then wait in the bounded queue
// (their callers give up after a moment); beyond the queue a lookup fails at once instead of costing a
// thread or a wait. Once the resolver answers again, lookups work again.
TEST(HostLookup, SlowLookupsUseTheFixedThreadsAndAFullQueueFailsAtOnce) {
    constexpr int kGiveUpMs = 20;
    const int threadsBefore = testsupport::threadCount();
    setHostResolver(&heldResolver);
    // The lookups that take the resolver threads have callers that wait for them: a lookup whose caller
    // gave up before a thread took it is skipped, and on a crowded machine a thread may take longer than
    // a short give-up to come.
    HeldCallers waitingCallers;
    for (int i = 0; i < HostLookupLimits::kResolverThreads; ++i) {
        waitingCallers.threads.emplace_back(
            [] { EXPECT_TRUE(lookUpHost("held.example.invalid", 80, 120000).empty()); });
    }
    ASSERT_TRUE(testsupport::eventually([] { return g_started.load() == HostLookupLimits::kResolverThreads; }));
    for (size_t i = 0; i < HostLookupLimits::kMaxQueuedLookups; ++i) {
        EXPECT_TRUE(lookUpHost("held.example.invalid", 80, kGiveUpMs).empty());
    }
    EXPECT_EQ(g_started.load(), HostLookupLimits::kResolverThreads) << "queued lookups wait for a free thread";
    EXPECT_LE(testsupport::threadCount(), threadsBefore + 2 * HostLookupLimits::kResolverThreads)
        << "the resolver threads and the waiting callers, none for a queued lookup";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(lookUpHost("held.example.invalid", 80, 10000).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
        << "a full queue fails the lookup at once, not at its time limit";

    waitingCallers.release();
    setHostResolver(nullptr);
    // The abandoned lookups are skipped once a thread takes them; then a name resolves again.
    EXPECT_TRUE(testsupport::eventually([] { return !lookUpHost("localhost", 80, 2000).empty(); }));
    EXPECT_LE(testsupport::threadCount(), threadsBefore + HostLookupLimits::kResolverThreads);
}
