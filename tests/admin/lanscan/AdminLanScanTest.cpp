// The LAN encoder scan on its fixed UDP ports, with a fake encoder on 127.0.0.1 (the broadcast setting
// points there): it is listed by "ScanEncoders", leaves after falling silent, and receives the address
// change byte for byte.
#include "admin/AdminEScanEncoder.h"
#include "admin/AdminHandler.h"
#include "admin/AdminServices.h"
#include "common/JsonText.h"
#include "platform/Clock.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Answers each query on UDP 127.0.0.1:13000 with its answer to port 13001 while `answering` is set,
// counts the queries it leaves unanswered, and keeps every address change it receives.
class FakeEncoder {
public:
    FakeEncoder() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(13000);
        ::inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeEncoder() {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool bound() const { return bound_; }
    std::atomic<bool> answering{true};
    int unanswered() const { return unanswered_.load(); }
    std::vector<std::string> changes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return changes_;
    }

private:
    static std::string answer() {
        std::string bytes(80, '\0');
        const uint8_t head[] = {3, 0, 0, 0, 72, 0, 0, 0, 10, 1, 2, 3, 255, 255, 255, 0, 10, 1, 2, 1, 0, 80,
                                0xAA, 0xBB, 0xCC, 0x00, 0x11, 0x22};
        std::memcpy(&bytes[0], head, sizeof(head));
        std::memcpy(&bytes[28], "fake-1.0", 8);
        std::memcpy(&bytes[68], "detail", 6);
        return bytes;
    }
    void serve() {
        sockaddr_in scanner{};
        scanner.sin_family = AF_INET;
        scanner.sin_port = htons(13001);
        ::inet_pton(AF_INET, "127.0.0.1", &scanner.sin_addr);
        char buffer[512];
        while (!stopping_) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 50) != 1) continue;
            const ssize_t count = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (count == 8 && buffer[0] == 2 && answering) {
                const std::string bytes = answer();
                ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&scanner), sizeof(scanner));
            } else if (count == 8 && buffer[0] == 2) {
                ++unanswered_;
            } else if (count > 0 && buffer[0] == 4) {
                std::lock_guard<std::mutex> lock(mutex_);
                changes_.emplace_back(buffer, static_cast<size_t>(count));
            }
        }
    }

    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<int> unanswered_{0};
    std::mutex mutex_;
    std::vector<std::string> changes_;
    std::thread thread_;
};

std::string run(const std::string& command, const std::string& body = "") {
    return AdminHandler().dispatch(nullptr, command, body, false, true);
}

}  // namespace

TEST(AdminLanScan, AFakeEncoderIsListedLeavesWhenSilentAndGetsTheAddressChange) {
    // The list ages on the test's clock, which moves only when told to (the scanner's threads and its
    // first wait still run in real time).
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    FakeEncoder encoder;
    ASSERT_TRUE(encoder.bound()) << "UDP 127.0.0.1:13000 is taken";
    AdminEScanEncoder::Settings settings;
    settings.broadcastAddress = "127.0.0.1";
    settings.password = "246810";
    AdminEScanEncoder scanner(settings);
    const AdminServices previous = adminServices();
    AdminServices services;
    services.encoders = &scanner;
    installAdminServices(services);

    // The first scan waits for the first answers; the next one answers at once.
    const auto started = Clock::now();
    Json::Value list;
    ASSERT_TRUE(parseJsonText(run("ScanEncoders"), list));
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1900));
    ASSERT_EQ(list.size(), 1u) << list.toStyledString();
    EXPECT_EQ(list[0]["mac_addr"].asString(), "aa:bb:cc:00:11:22");
    EXPECT_EQ(list[0]["ip_addr"].asString(), "10.1.2.3");
    EXPECT_EQ(list[0]["ip_gateway"].asString(), "10.1.2.1");
    EXPECT_EQ(list[0]["version"].asString(), "fake-1.0");
    EXPECT_EQ(list[0]["web_port"].asInt(), 80);
    EXPECT_FALSE(list[0].isMember("detail"));
    const auto second = Clock::now();
    run("ScanEncoders");
    EXPECT_LT(Clock::now() - second, std::chrono::milliseconds(AdminEScanEncoder::kFirstScanWaitMs))
        << "without the first scan's wait";

    // Silent: dropped once its last answer is more than five whole seconds old, by the pass that looks every
    // second. Answers are not refreshed while the clock stands still, so the first one is the last.
    encoder.answering = false;
    ASSERT_TRUE(testsupport::eventually([&] { return encoder.unanswered() > 0; })) << "the answers sent are taken";
    clock.advanceMs(5999);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a pass of the scanner's monitor
    EXPECT_NE(run("ScanEncoders"), "[]\n") << "silent for five whole seconds: still listed";
    clock.advanceMs(1);
    ASSERT_TRUE(testsupport::eventually([&] { return run("ScanEncoders") == "[]\n"; }));

    // The address change goes out only with the configured user and password.
    const std::string body = "{\"mac_addr\":\"aa:bb:cc:00:11:22\",\"ip_addr\":\"10.1.2.50\",\"ip_mask\":\"255.255.255.0\","
                             "\"ip_gateway\":\"10.1.2.1\",\"username\":\"%s\",\"pass\":\"246810\"}";
    char refused[256];
    std::snprintf(refused, sizeof(refused), body.c_str(), "Admin");
    EXPECT_EQ(run("ModifyIp", refused), "-1");
    char accepted[256];
    std::snprintf(accepted, sizeof(accepted), body.c_str(), "admin");
    EXPECT_EQ(run("ModifyIp", accepted), "0");
    ASSERT_TRUE(testsupport::eventually([&] { return !encoder.changes().empty(); }));
    EXPECT_EQ(encoder.changes().size(), 1u);
    EXPECT_EQ(encoder.changes()[0], AdminEScanEncoder::modifyRequest("10.1.2.50", "255.255.255.0", "10.1.2.1",
                                                                     "aa:bb:cc:00:11:22", "admin", "246810"));
    installAdminServices(previous);
}
