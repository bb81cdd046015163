#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <vector>

// The addresses of a host for an outgoing TCP connection, found within a time limit: a literal IPv4 or
// IPv6 address is taken as it is, without any lookup; a name goes to the system resolver on one of a
// few resolver threads of the process, and the caller waits for the answer up to its time limit (the
// callers are jobs of a blocking pool, where waiting is fine). A lookup cannot be cancelled: one that
// the caller gave up on ends on its own later and its result is dropped, and one that no thread has
// taken yet is skipped. However many lookups are asked for, the process has kResolverThreads threads
// for them and at most kMaxQueuedLookups waiting; a lookup beyond that fails at once. Safe from any
// thread.
struct HostAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};

struct HostLookupLimits {
    static constexpr int kResolverThreads = 4;
    static constexpr size_t kMaxQueuedLookups = 64;
};

// The host's addresses, in the resolver's order, each with the port; empty when the port is outside
// 1..65535, the name does not resolve, the lookup takes longer than timeoutMs or the queue of lookups
// is full.
std::vector<HostAddress> lookUpHost(const std::string& host, int port, int timeoutMs);

// The resolver behind lookUpHost's name lookups (getaddrinfo unless replaced; results are released
// with freeaddrinfo). Tests put in a slow one; it must stay callable for the rest of the process, since
// a lookup may outlive its caller.
using HostResolver = int (*)(const char* name, const char* service, const addrinfo* hints, addrinfo** result);
void setHostResolver(HostResolver resolver);
