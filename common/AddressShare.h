#pragma once

#include <string>

// The part of the address space one peer is taken to hold, by which per-address bounds count: an IPv4
// address alone, and for IPv6 its /64, since a single subscriber or host is handed a whole /64 and may
// take any address in it. `address` is the text log lines show (addressForLog): IPv4 in dotted decimal,
// IPv6 in its standard form. The share reads "192.0.2.7" or "2001:db8:1:2::/64", so that it can name the
// peer in a log line; text that is neither form is its own share.
std::string addressShare(const std::string& address);
