#include "common/HostLookup.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

std::atomic<HostResolver> g_resolver{&::getaddrinfo};

// One lookup, shared by the caller and the helper thread; whichever lets go last frees it.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;     // mutex
    addrinfo* found = nullptr;  // mutex
    ~Lookup() {
        if (found != nullptr) ::freeaddrinfo(found);
    }
};

addrinfo hintsFor(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

std::vector<HostAddress> addressesOf(const addrinfo* found, int port) {
    std::vector<HostAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        HostAddress address;
        std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        const uint16_t networkPort = htons(static_cast<uint16_t>(port));
        if (entry->ai_family == AF_INET) {
            reinterpret_cast<sockaddr_in*>(&address.address)->sin_port = networkPort;
        } else {
            reinterpret_cast<sockaddr_in6*>(&address.address)->sin6_port = networkPort;
        }
        addresses.push_back(address);
    }
    return addresses;
}

}  // namespace

void setHostResolver(HostResolver resolver) { g_resolver = resolver != nullptr ? resolver : &::getaddrinfo; }

std::vector<HostAddress> lookUpHost(const std::string& host, int port, int timeoutMs) {
    if (port < 1 || port > 65535 || host.empty()) return {};
    // A literal address needs no resolver and no wait.
    const addrinfo numeric = hintsFor(AI_NUMERICHOST);
    addrinfo* literal = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &numeric, &literal) == 0) {
        std::vector<HostAddress> addresses = addressesOf(literal, port);
        ::freeaddrinfo(literal);
        return addresses;
    }

    auto lookup = std::make_shared<Lookup>();
    const HostResolver resolver = g_resolver.load();
    try {
        std::thread([lookup, host, resolver] {
            const addrinfo hints = hintsFor(AI_ADDRCONFIG);
            addrinfo* found = nullptr;
            if (resolver(host.c_str(), nullptr, &hints, &found) != 0) found = nullptr;
            try {
                std::lock_guard<std::mutex> lock(lookup->mutex);
                lookup->found = found;
                lookup->finished = true;
            } catch (const std::exception&) {
                if (found != nullptr) ::freeaddrinfo(found);  // the caller then waits until its time limit
                return;
            }
            lookup->done.notify_all();
        }).detach();
    } catch (const std::exception&) {
        return {};  // no thread to be had: no lookup
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->done.wait_for(lock, std::chrono::milliseconds(timeoutMs < 1 ? 1 : timeoutMs),
                               [&] { return lookup->finished; })) {
        return {};
    }
    return addressesOf(lookup->found, port);
}
