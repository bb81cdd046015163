#pragma once

#include <sys/socket.h>

#include <string>

// A peer's address as log lines show it: IPv4 in dotted decimal, IPv6 in its standard short form
// ("::1", "2001:db8::1"), and an IPv4-mapped IPv6 address as the IPv4 address it carries, so that one
// client reads the same in every line whichever socket it came in on. What replies and statistics
// carry is the session's own address text, which is not this.
std::string addressForLog(const sockaddr_storage& address);
