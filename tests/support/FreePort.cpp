#include "tests/support/FreePort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <string>

namespace testsupport {
namespace {

// Ports are handed out below the kernel's ephemeral range: a port taken from that range is free only
// until some client's outgoing connection happens to be given it, which made servers of parallel tests
// fail to bind now and then. Each port handed out is also claimed by a lock file that this process holds
// until it ends, so test programs running side by side (ctest -j, other checkouts) never pick the same one.
constexpr uint16_t kLowestPort = 10000;
const char* const kClaimFolder = "/tmp/zelk-test-ports";

uint16_t ephemeralRangeStart() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    if (!(range >> low) || low <= kLowestPort + 1000u || low > 65535u) return 32768;
    return static_cast<uint16_t>(low);
}

bool portBindable(uint16_t port, int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return free;
}

// Claims the port for the rest of this process; the descriptor is deliberately never closed.
bool claim(uint16_t port) {
    mkdir(kClaimFolder, 0777);
    const std::string path = std::string(kClaimFolder) + "/" + std::to_string(port);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true;
}

// `count` consecutive ports, free for TCP and UDP alike and claimed; 0 if none was found.
uint16_t claimFreePorts(int count) {
    static std::mutex mutex;
    static std::mt19937 random(std::random_device{}());
    std::lock_guard<std::mutex> lock(mutex);
    const uint16_t end = ephemeralRangeStart();
    std::uniform_int_distribution<int> pick(kLowestPort, end - count);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto first = static_cast<uint16_t>(pick(random));
        bool usable = true;
        for (int i = 0; i < count && usable; ++i) {
            const auto port = static_cast<uint16_t>(first + i);
            usable = portBindable(port, SOCK_STREAM) && portBindable(port, SOCK_DGRAM);
        }
        if (!usable) continue;
        bool claimed = true;
        for (int i = 0; i < count && claimed; ++i) claimed = claim(static_cast<uint16_t>(first + i));
        if (claimed) return first;
    }
    return 0;
}

}  // namespace

uint16_t freeTcpPortPair() { return claimFreePorts(2); }
uint16_t freeTcpPort() { return claimFreePorts(1); }
uint16_t freeUdpPort() { return claimFreePorts(1); }

}  // namespace testsupport
