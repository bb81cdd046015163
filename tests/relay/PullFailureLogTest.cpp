// The log of a pulled source that stays down: its first failure, then its reopening with the count.
#include "relay/PullFailureLog.h"

#include <gtest/gtest.h>

namespace {

TEST(PullFailureLogTest, OnlyTheFirstFailureOfARunIsLoggedAndTheReopeningCountsThem) {
    const std::string camera = "rtsp://camera-a/stream";
    const std::string other = "rtsp://camera-b/stream";
    EXPECT_EQ(pullfailurelog::opened(camera), 0) << "a source that never failed";
    EXPECT_TRUE(pullfailurelog::failed(camera));
    EXPECT_FALSE(pullfailurelog::failed(camera));
    EXPECT_FALSE(pullfailurelog::failed(camera));
    EXPECT_TRUE(pullfailurelog::failed(other)) << "each source has its own run";
    EXPECT_EQ(pullfailurelog::opened(camera), 3);
    EXPECT_TRUE(pullfailurelog::failed(camera)) << "a new run after it opened";
    EXPECT_EQ(pullfailurelog::opened(camera), 1);
    EXPECT_EQ(pullfailurelog::opened(other), 1);
}

}  // namespace
