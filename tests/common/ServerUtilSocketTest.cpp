/*
 * Tests ServerUtil's socket helpers on an AF_UNIX stream pair: recvFully appends an exact length,
 * or keeps a short result when the peer closes, and sendFully and sendBuffer deliver everything or
 * report failure. The fixture opens the pair in SetUp; fds_[0] is the end under test and fds_[1]
 * the peer. closeEnd marks an end -1 so that TearDown never closes it twice, and readAll reads
 * until end of file, which needs the other end closed first.
 */
#include "common/ServerUtil.h"

#include "tests/common/ByteVector.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

class SocketPair : public ::testing::Test {
protected:
    // A failed socketpair stops the test before any descriptor is used.
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
    void TearDown() override {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int end) {
        if (fds_[end] >= 0) close(fds_[end]);
        fds_[end] = -1;
    }
    std::string readAll(int fd) {
        std::string all;
        char piece[4096];
        ssize_t got;
        while ((got = read(fd, piece, sizeof(piece))) > 0) all.append(piece, static_cast<size_t>(got));
        return all;
    }
    int fds_[2] = {-1, -1};
};

}  // namespace

TEST_F(SocketPair, RecvFullyCollectsPiecesUntilTheLengthIsThere) {
    std::string payload(3000, '\0');
    // The i * 7 pattern, truncated to a char, makes misplaced or repeated bytes show up in the
    // comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    std::thread sender([&] {
        // Single bytes then a large block, so that the receiver sees short reads.
        for (size_t i = 0; i < 5; ++i) ASSERT_EQ(write(fds_[1], &payload[i], 1), 1);
        ASSERT_EQ(write(fds_[1], payload.data() + 5, payload.size() - 5), static_cast<ssize_t>(payload.size() - 5));
    });
    ByteVector buffer;
    // The buffer already holds "x", and the expected result keeps it in front, so received bytes
    // are appended.
    buffer.bytes = "x";
    EXPECT_TRUE(ServerUtil::recvFully(fds_[0], 3000, &buffer));
    sender.join();
    EXPECT_EQ(buffer.bytes, "x" + payload);
}

TEST_F(SocketPair, RecvFullyKeepsWhatCameWhenThePeerClosesEarly) {
    std::string payload(2500, 'p');
    ASSERT_EQ(write(fds_[1], payload.data(), payload.size()), 2500);
    closeEnd(1);
    ByteVector buffer;
    // Only 2500 of 3000 bytes arrive before end of file: the call fails, but the 2500 bytes stay
    // in the buffer.
    EXPECT_FALSE(ServerUtil::recvFully(fds_[0], 3000, &buffer));
    EXPECT_EQ(buffer.bytes, payload);
}

TEST_F(SocketPair, RecvFullyOfNothingSucceedsWithoutReading) {
    ByteVector buffer;
    EXPECT_TRUE(ServerUtil::recvFully(fds_[0], 0, &buffer));
    // A negative length is treated like zero: success and nothing read.
    EXPECT_TRUE(ServerUtil::recvFully(fds_[0], -4, &buffer));
    EXPECT_TRUE(buffer.bytes.empty());
}

TEST_F(SocketPair, SendBufferSendsFromTheFirstByteWhateverTheReadPosition) {
    ByteVector buffer;
    buffer.bytes = "0123456789";
    // The read position 6 must not shift the send; all ten bytes go out.
    buffer.readPosition = 6;
    EXPECT_TRUE(ServerUtil::sendBuffer(fds_[0], &buffer));
    // Closing the sender's end gives readAll its end of file.
    closeEnd(0);
    EXPECT_EQ(readAll(fds_[1]), "0123456789");
}

TEST_F(SocketPair, SendFullyRefusesEmptyInputAndReportsAGonePeer) {
    EXPECT_FALSE(ServerUtil::sendFully(fds_[0], nullptr, 5));
    EXPECT_FALSE(ServerUtil::sendFully(fds_[0], "abc", 0));
    // The template argument is written out because a bare nullptr cannot deduce the buffer type.
    EXPECT_FALSE(ServerUtil::sendBuffer<ByteVector>(fds_[0], nullptr));
    closeEnd(1);
    // No SIGPIPE: the send reports the failure.
    EXPECT_FALSE(ServerUtil::sendFully(fds_[0], "abc", 3));
}

TEST_F(SocketPair, SendFullyDeliversALargeBlockInOrder) {
    // One megabyte is more than a socket buffer holds, so the reader thread must drain while
    // sendFully is still writing; period 251 does not line up with power-of-two chunk sizes.
    std::string payload(1 << 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
    std::string received;
    std::thread reader([&] { received = readAll(fds_[1]); });
    // The length parameter is an int, hence the cast.
    EXPECT_TRUE(ServerUtil::sendFully(fds_[0], payload.data(), static_cast<int>(payload.size())));
    closeEnd(0);
    reader.join();
    EXPECT_EQ(received, payload);
}
