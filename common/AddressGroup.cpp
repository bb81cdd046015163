/*
 * Text that inet_pton rejects as IPv6, IPv4 included, is returned as its own group.
 */
#include "common/AddressGroup.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

std::string addressGroup(const std::string& address) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
    // Keeps the first 64 bits: 2001:db8:1:2:a:b:c:d becomes 2001:db8:1:2::/64.
    std::memset(&v6.s6_addr[8], 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, &v6, text, sizeof(text)) == nullptr) return address;
    return std::string(text) + "/64";
}
