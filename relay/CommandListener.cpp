/*
 * Tries ports upward from firstPort with a fresh socket each time. The UniqueSocket of a failed
 * attempt closes as it leaves scope.
 */
#include "relay/CommandListener.h"

#include "common/Log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

constexpr int kBacklog = 64;

}  // namespace

std::optional<CommandListener> openCommandListener(const std::string& bindAddress, int firstPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Text that is not dotted IPv4 fails before any socket is made.
    if (::inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr) != 1) return std::nullopt;
    // A firstPort above 65535 makes no attempt and returns nullopt.
    for (int port = firstPort; port <= 65535; ++port) {
        UniqueSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Failing to create a socket ends the search instead of trying the next port.
        if (!socket.isOpen()) return std::nullopt;
        const int on = 1;
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        address.sin_port = htons(static_cast<uint16_t>(port));
        // Any bind failure moves on to the next port.
        if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) continue;
        if (::listen(socket.fd(), kBacklog) != 0) {
            // With SO_REUSEADDR a second socket may bind a port until the first one listens.
            if (errno == EADDRINUSE) continue;
            logDebug("error when starting to listen");
            return std::nullopt;
        }
        return CommandListener{std::move(socket), port};
    }
    return std::nullopt;
}
