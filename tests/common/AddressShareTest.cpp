#include "common/AddressShare.h"

#include <gtest/gtest.h>

namespace {

// An IPv4 address is its own share; an IPv6 address shares its /64 with every other address of it.
TEST(AddressShare, IPv4AloneAndIPv6ByItsSlash64) {
    struct Case {
        const char* address;
        const char* share;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1:0:0:2", "fe80::/64"},
        {"not an address", "not an address"},
        {"", ""},
    };
    for (const Case& each : cases) EXPECT_EQ(addressShare(each.address), each.share) << each.address;
}

}  // namespace
