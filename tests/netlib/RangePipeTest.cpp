// The pipe that hands a range held in memory to a socket: every byte arrives once and in order through a
// socket that fills again and again, with what the pipe held at a full socket sent first next time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "netlib/RangePipe.h"

namespace {

TEST(RangePipeTest, EveryByteArrivesOnceAndInOrderThroughAFullSocket) {
    std::string bytes(3 * 1024 * 1024 + 123, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    const int small = 16 * 1024;
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::unique_ptr<RangePipe> pipe = RangePipe::open();
    ASSERT_NE(pipe, nullptr);

    std::string received;
    size_t next = 0;
    int fullSocket = 0;
    char buffer[65536];
    while (received.size() < bytes.size()) {
        if (next < bytes.size()) {
            int64_t offered = 0;
            const int64_t sent = pipe->send(ends[0], bytes.data() + next, static_cast<int64_t>(bytes.size() - next), offered);
            if (sent > 0) {
                ASSERT_LE(sent, offered);
                next += static_cast<size_t>(sent);
                if (sent < offered) ++fullSocket;  // the pipe keeps the rest for the next call
            } else {
                ASSERT_EQ(sent, -1);
                ASSERT_EQ(errno, EAGAIN);
                ++fullSocket;
            }
        }
        const ssize_t got = ::recv(ends[1], buffer, sizeof buffer, 0);
        if (got > 0) received.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_EQ(next, bytes.size());
    EXPECT_TRUE(received == bytes) << "the bytes arrived out of order, twice or not at all";
    EXPECT_GT(fullSocket, 0) << "the socket never filled: the test did not test the held bytes";
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
