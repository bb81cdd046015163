#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Keeps `perAddress` connections to 127.0.0.1:`port` open from each source address, each saying nothing,
// and opens a new one for each that the server closes, until destroyed, as an attacker keeps idle
// connections: a thread per address looks for closed ones every kRoundMs (the pace keeps the load within
// what a busy machine carries). Connections the server has not taken yet wait in its backlog, open to
// the attacker.
class SilentConnections {
public:
    static constexpr int kRoundMs = 100;

    SilentConnections(int port, const std::vector<std::string>& addresses, int perAddress);
    ~SilentConnections();
    SilentConnections(const SilentConnections&) = delete;
    SilentConnections& operator=(const SilentConnections&) = delete;

    // How many connections have been opened so far.
    int64_t opened() const { return opened_.load(); }

private:
    void keep(int port, const std::string& address, int perAddress);

    std::atomic<bool> stopping_{false};
    std::atomic<int64_t> opened_{0};
    std::vector<std::thread> threads_;
};

}  // namespace testsupport
