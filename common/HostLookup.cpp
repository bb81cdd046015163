/*
 * Resolves host names to TCP socket addresses within a deadline: a literal address is parsed on
 * the spot, while a name becomes a shared Lookup queued to a fixed pool of resolver threads, and
 * the caller waits on the Lookup's condition variable. On timeout the caller marks the Lookup
 * abandoned and returns; a thread that has not started it skips it, and one already resolving
 * stores a result that the Lookup's destructor frees when the last owner lets go. The resolver
 * used is a process-wide atomic function pointer.
 */
#include "common/HostLookup.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "common/StartThread.h"

namespace {

// Loaded once per resolve call, so a replacement applies to the lookups that threads start
// afterwards.
std::atomic<HostResolver> g_resolver{&::getaddrinfo};

// One lookup, shared by the caller and the resolver thread; whichever lets go last frees it.
struct Lookup {
    explicit Lookup(std::string name) : host(std::move(name)) {}
    // found comes from the resolver, so it is released here with freeaddrinfo, also for a lookup
    // the caller had abandoned.
    ~Lookup() {
        if (found != nullptr) ::freeaddrinfo(found);
    }

    const std::string host;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;      // mutex
    bool abandoned = false;     // mutex: the caller stopped waiting
    addrinfo* found = nullptr;  // mutex
};

addrinfo hintsFor(int flags) {
    // Both address families, stream sockets only; the service stays null, so addressesOf fills in
    // the port afterwards.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

// The resolver threads and their queue. Never destroyed: a thread may be inside a resolver call that
// takes its time when the process exits.
class Resolvers {
public:
    static Resolvers& instance() {
        static Resolvers* resolvers = new Resolvers;
        return *resolvers;
    }

    // False when the queue is full or no thread could be started.
    bool submit(const std::shared_ptr<Lookup>& lookup) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // With no thread in m_threads nothing would ever take the lookup off the queue; the
            // cap bounds how many slow lookups can pile up.
            if (m_threads.empty() || m_queue.size() >= HostLookupLimits::kMaxQueuedLookups) return false;
            m_queue.push_back(lookup);
        }
        m_wake.notify_one();
        return true;
    }

private:
    Resolvers() { startThreads(m_threads, "HostLookup", HostLookupLimits::kResolverThreads, [this] { run(); }); }

    void run() {
        for (;;) {
            std::shared_ptr<Lookup> lookup;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // Each thread sleeps here until a lookup is queued; the queue lock is dropped
                // before the slow resolver call so the other threads keep taking work.
                m_wake.wait(lock, [this] { return !m_queue.empty(); });
                lookup = std::move(m_queue.front());
                m_queue.pop_front();
            }
            resolve(*lookup);
        }
    }

    static void resolve(Lookup& lookup) {
        {
            std::lock_guard<std::mutex> lock(lookup.mutex);
            if (lookup.abandoned) return;  // nobody waits for it any more
        }
        const addrinfo hints = hintsFor(AI_ADDRCONFIG);
        addrinfo* found = nullptr;
        // A failing resolver leaves found null, and the caller then gets an empty address list.
        if (g_resolver.load()(lookup.host.c_str(), nullptr, &hints, &found) != 0) found = nullptr;
        {
            std::lock_guard<std::mutex> lock(lookup.mutex);
            lookup.found = found;
            lookup.finished = true;
        }
        lookup.done.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Lookup>> m_queue;  // m_mutex
    std::vector<std::thread> m_threads;
};

std::vector<HostAddress> addressesOf(const addrinfo* found, int port) {
    std::vector<HostAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        HostAddress address;
        std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        // The port is stored in network byte order: 8080 (0x1F90) ends up with its two bytes
        // swapped on a little-endian host.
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

    auto lookup = std::make_shared<Lookup>(host);
    if (!Resolvers::instance().submit(lookup)) return {};
    std::unique_lock<std::mutex> lock(lookup->mutex);
    // A timeout below 1 ms is raised to 1 ms, so 0 still waits briefly; the predicate also covers
    // spurious wake-ups and a lookup that finished before the wait began.
    if (!lookup->done.wait_for(lock, std::chrono::milliseconds(timeoutMs < 1 ? 1 : timeoutMs),
                               [&] { return lookup->finished; })) {
        // Set under the lookup's mutex, so resolve either sees it before starting or completes
        // anyway, its result then being dropped with the Lookup.
        lookup->abandoned = true;
        return {};
    }
    return addressesOf(lookup->found, port);
}
