#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <string>
#include <vector>

// The addresses of a host for an outgoing TCP connection, found within a time limit: a literal IPv4 or
// IPv6 address is taken as it is, without any lookup; a name goes to the system resolver on a helper
// thread, which the caller stops waiting for at the time limit (a lookup cannot be cancelled: it ends on
// its own later and its result is then dropped). Safe from any thread.
struct HostAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// The host's addresses, in the resolver's order, each with the port; empty when the port is outside
// 1..65535, the name does not resolve, or the lookup takes longer than timeoutMs.
std::vector<HostAddress> lookUpHost(const std::string& host, int port, int timeoutMs);

// The resolver behind lookUpHost's name lookups (getaddrinfo unless replaced; results are released
// with freeaddrinfo). Tests put in a slow one; it must stay callable for the rest of the process, since
// a lookup may outlive its caller.
using HostResolver = int (*)(const char* name, const char* service, const addrinfo* hints, addrinfo** result);
void setHostResolver(HostResolver resolver);
