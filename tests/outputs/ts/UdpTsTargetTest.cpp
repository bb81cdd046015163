// UDP targets: what a `tsAddress` must look like, and the datagrams reaching a receiver.
#include "outputs/ts/UdpTsTarget.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(UdpTsTarget, AnAddressWithoutPortOrValidIpv4HostIsRefusedWithALogLine) {
    // These inputs cover a missing port, an empty port, port 0, a port above 65535, a port with
    // non-digits, a negative port, an octet above 255, a host name, an empty host and an empty
    // string.
    for (const char* target : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:12a",
                               "127.0.0.1:-5", "999.1.1.1:5000", "example.invalid:5000", ":5000", ""}) {
        testsupport::LogCapture log;
        EXPECT_EQ(nullptr, UdpTsTarget::open(target)) << target;
        EXPECT_TRUE(log.contains("ts address")) << target;
    }
}

TEST(UdpTsTarget, SendsEachDatagramToTheReceiver) {
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, so bind picks a free loopback port, and getsockname reads it back for the
    // target's address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    socklen_t length = sizeof(address);
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
    std::unique_ptr<UdpTsTarget> target = UdpTsTarget::open("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    ASSERT_NE(nullptr, target);
    const std::vector<uint8_t> datagram(7 * 188, 0x47);
    target->send(datagram.data(), datagram.size());
    std::vector<uint8_t> received(2000);
    // The 2000-byte buffer holds all 1316 bytes, so a single recv that returns the full size shows
    // the datagram arrived whole.
    EXPECT_EQ(static_cast<ssize_t>(datagram.size()), ::recv(receiver, received.data(), received.size(), 0));
    ::close(receiver);
}

}  // namespace
