#pragma once

#include <string>

// The group a peer's address counts in where what one peer may hold is shared out: an IPv4 address on
// its own, an IPv6 address with all of its /64 ("2001:db8:1:2::/64"), since one IPv6 host is usually
// given a whole /64 and can speak from any address in it. The address is the text log lines show
// (addressForLog: IPv4-mapped IPv6 addresses already read as IPv4); a text that is no address is its
// own group.
std::string addressGroup(const std::string& address);
