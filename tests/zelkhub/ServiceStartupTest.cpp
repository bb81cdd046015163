/*
 * Tests that opening a service binds its port and logs either success or the bind's error text,
 * and that a failed start-up ends the process with status 255. A UDP socket bound on every IPv4
 * address gives a port that a second bind finds taken. The death test holds the port before the
 * process runs openOrEnd, so its bind fails.
 */
#include "zelkhub/ServiceStartup.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A UDP port on IPv4, as the rendezvous service binds it: enough to meet a port that is taken.
class UdpPortService : public PortService {
public:
    ~UdpPortService() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool bind(int port) override {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            // The text from strerror follows "because of" in the failure log, as in "Address
            // already in use" when the port is taken.
            error_ = std::strerror(errno);
            return false;
        }
        return true;
    }
    std::string errorText() const override { return error_; }
    void stopAccepting(std::chrono::steady_clock::time_point) override {}
    // The test opens no sessions, so there are none to close.
    int closeSessions(const std::shared_ptr<void>&) override { return 0; }

private:
    int fd_ = -1;
    std::string error_;
};

// What start-up does with each service.
void openOrEnd(int port) {
    ServiceSlot slot{"P2P", port, std::make_unique<UdpPortService>()};
    if (!openService(slot)) {
        endAfterFailedStartup();
    }
    // Status 0 here means the process was not ended, so the death test's wait for 255 fails.
    std::exit(0);
}

}  // namespace

TEST(OpenService, LogsSuccessFailureAndServicesNotBuiltYet) {
    testsupport::LogCapture log;
    const int port = testsupport::freeUdpPort();
    ServiceSlot first{"P2P", port, std::make_unique<UdpPortService>()};
    ASSERT_TRUE(openService(first));
    EXPECT_TRUE(log.contains("INFO main: start up P2P service at " + std::to_string(port) + "\n"));

    // The first slot still holds its socket, so this bind of the same port fails.
    ServiceSlot second{"P2P", port, std::make_unique<UdpPortService>()};
    EXPECT_FALSE(openService(second));
    EXPECT_TRUE(log.contains("ERROR main: start up P2P port " + std::to_string(port) +
                             " error because of Address already in use\n"));
}

TEST(OpenServiceDeathTest, FailedStartupEndsTheProcessWithStatus255) {
    const int port = testsupport::freeUdpPort();
    UdpPortService holder;
    // The holder stays bound until the test ends, so the port is still taken while openOrEnd runs.
    ASSERT_TRUE(holder.bind(port));
    EXPECT_EXIT(openOrEnd(port), ::testing::ExitedWithCode(255), "");
}
