/*
 * Checks the text a socket address is logged as: IPv4 dotted, IPv6 in its shortest form, an
 * IPv4-mapped IPv6 address as plain IPv4, and an empty string for any other family. addressOf
 * tries the text as IPv4 first and falls back to IPv6.
 */
#include "common/AddressForLog.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace {

// A socket address of the family the text is written in.
sockaddr_storage addressOf(const char* text) {
    sockaddr_storage address{};
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    if (inet_pton(AF_INET, text, &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &in6.sin6_addr), 1) << text;
        in6.sin6_family = AF_INET6;
    }
    return address;
}

TEST(AddressForLog, StandardShortFormsAndMappedIPv4AsIPv4) {
    EXPECT_EQ(addressForLog(addressOf("127.0.0.1")), "127.0.0.1");
    EXPECT_EQ(addressForLog(addressOf("192.0.2.10")), "192.0.2.10");
    EXPECT_EQ(addressForLog(addressOf("::1")), "::1");
    EXPECT_EQ(addressForLog(addressOf("2001:0db8:0000:0000:0000:0000:0000:0001")), "2001:db8::1");
    // The run of three zero groups after fe80 is compressed; the shorter run of two is written
    // out.
    EXPECT_EQ(addressForLog(addressOf("fe80::1:0:0:2")), "fe80::1:0:0:2");
    EXPECT_EQ(addressForLog(addressOf("::ffff:192.0.2.10")), "192.0.2.10");
    sockaddr_storage unknown{};
    unknown.ss_family = AF_UNIX;
    EXPECT_EQ(addressForLog(unknown), "");
}

}  // namespace
