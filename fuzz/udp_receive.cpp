// Datagrams through a bound UDP server to the rendezvous handler: the server's receive filter (empty and
// oversized datagrams skipped, one at a time in arrival order), the sender's address as the handler
// reads it, and the replies sent back, on loopback. One server, bound once on a free port, takes the
// datagrams of every input: each input sends its datagrams from three senders (127.0.0.1 to 127.0.0.3),
// then a query from a fourth, whose answer means that everything sent before has been handled. Then the
// target's clock moves past the peers' time-out and the table drops them, so that each input starts from
// an empty table without a server, and a thread, of its own.
//
// Input: records of a sender byte, a 16-bit big-endian length (up to 1100, so that the size filter is
// crossed) and that many bytes (fewer when the input ends first).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/MovableClock.h"
#include "netlib/UdpSocketServer.h"
#include "platform/Clock.h"
#include "server/p2p/P2PPeerTable.h"
#include "server/p2p/P2PServerHandler.h"

namespace {

constexpr int kSenders = 3;
constexpr int kMaxDatagrams = 16;
constexpr size_t kLongest = 1100;
// A generous bound on the wait for the last answer; a loaded machine answers in far less.
constexpr int kAnswerWaitMs = 10000;

sockaddr_in loopback(int last, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(last));
    address.sin_port = htons(port);
    return address;
}

// A UDP socket bound to 127.0.0.<last> on a free port; the process ends if loopback cannot be used.
int boundSocket(int last) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(last, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) std::abort();
    return fd;
}

// A QUERY datagram for a file that no sender can hold.
std::string lastQuery() {
    const std::string type = "QUERY";
    const std::string body = "{\"app\":\"end\",\"file\":\"end.ts\",\"live\":\"end\"}";
    std::string datagram;
    for (const std::string* text : {&type, &body}) {
        datagram += static_cast<char>(text->size() >> 8);
        datagram += static_cast<char>(text->size() & 0xFF);
        datagram += *text;
    }
    return datagram;
}

struct Senders {
    Senders() {
        for (int i = 0; i < kSenders; ++i) fds[i] = boundSocket(i + 1);
        last = boundSocket(4);
    }
    int fds[kSenders];
    int last;
};

// The rendezvous port, under the target's clock. Made once and never destroyed: the server's thread
// serves to the end.
struct Port {
    Port() : clockInstalled(clock), handler(peers) {
        server.setHandler(&handler);
        if (!server.bind(0)) std::abort();
        sockaddr_in bound{};
        socklen_t boundLength = sizeof(bound);
        if (::getsockname(server.socketFd(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) std::abort();
        address = loopback(1, ntohs(bound.sin_port));
    }
    fuzzsupport::MovableClock clock;
    platform::ScopedClockOverride clockInstalled;
    P2PPeerTable peers;
    P2PServerHandler handler;
    UdpSocketServer server;
    sockaddr_in address{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Senders senders;
    static const std::string query = lastQuery();
    static Port& port = *new Port;
    const auto* target = reinterpret_cast<const sockaddr*>(&port.address);
    const socklen_t targetLength = sizeof(port.address);

    size_t offset = 0;
    for (int count = 0; count < kMaxDatagrams && offset + 3 <= size; ++count) {
        const int sender = data[offset] % kSenders;
        const size_t wanted = (static_cast<size_t>(data[offset + 1]) << 8 | data[offset + 2]) % (kLongest + 1);
        offset += 3;
        const size_t length = std::min(wanted, size - offset);
        (void)::sendto(senders.fds[sender], data + offset, length, 0, target, targetLength);
        offset += length;
    }
    (void)::sendto(senders.last, query.data(), query.size(), 0, target, targetLength);
    // A signal (libFuzzer's timer) may cut the wait short: it goes on for the time left.
    const int64_t deadline = platform::nowMs() + kAnswerWaitMs;
    pollfd answer = {senders.last, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&answer, 1, static_cast<int>(std::max<int64_t>(0, deadline - platform::nowMs())))) < 0 &&
           errno == EINTR) {
    }
    if (ready != 1) std::abort();
    char drained[2048];
    while (::recv(senders.last, drained, sizeof(drained), MSG_DONTWAIT) > 0) {
    }
    // The replies to the senders are read and dropped, so that no input sees those of another.
    for (int fd : senders.fds) {
        while (::recv(fd, drained, sizeof(drained), MSG_DONTWAIT) > 0) {
        }
    }
    // The peers the input entered go: the next input finds an empty table.
    port.clock.move(P2PPeerTable::kPeerTimeoutMs + 1);
    port.peers.removeSilentPeers();
    return 0;
}
