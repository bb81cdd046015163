/*
 * Tests the single-sign-on check against a small HTTP server running inside the test process.
 * SsoService binds an ephemeral loopback port and serves one request per connection on its own
 * thread, counting complete request heads. Each test checks both the verdict of checkSsoToken and
 * how many requests reached the service, which shows when the check refuses before sending
 * anything. The overload that reads its settings is tested by pointing the global startup settings
 * at a local object and restoring the previous pointer afterwards.
 */
#include "server/remote/SsoCheck.h"

#include "server/config/ServerStartupInfo.h"

#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackTcpPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>

namespace {

// The single-sign-on service: an HTTP server on loopback that reads each request's head and answers
// 200 when the expected header (name matched ignoring case, as HTTP does) carries the expected token
// on a GET of the expected path, 401 otherwise. It counts the requests it was sent.
class SsoService {
public:
    SsoService(std::string header, std::string token, std::string path)
        : header_(std::move(header)), token_(std::move(token)), path_(std::move(path)) {
        // Binding without a port lets the kernel pick a free one, read back by getsockname; if any
        // step fails port_ stays 0, which each test catches with ASSERT_GT.
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(local);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 && ::listen(listenFd_, 8) == 0 &&
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            port_ = ntohs(local.sin_port);
        }
        thread_ = std::thread([this] {
            while (!stopping_) {
                pollfd entry{listenFd_, POLLIN, 0};
                // A 20 ms poll instead of a blocking accept lets the loop see stopping_ soon, so
                // the destructor's join returns.
                if (::poll(&entry, 1, 20) != 1) continue;
                const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                serve(fd);
                ::close(fd);
            }
        });
    }
    ~SsoService() {
        stopping_ = true;
        // The join comes before the close because the loop keeps polling listenFd_ until it sees
        // the flag.
        thread_.join();
        ::close(listenFd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }
    int requests() const { return requests_; }

private:
    void serve(int fd) {
        const std::string head = testsupport::readUntil(fd, "\r\n\r\n");
        // A connection closed before a full head is not counted in requests_.
        if (head.find("\r\n\r\n") == std::string::npos) return;
        ++requests_;
        // The request line must open the head exactly, so another query string such as app=live
        // fails.
        bool valid = head.rfind("GET " + path_ + " HTTP/1.1\r\n", 0) == 0;
        std::string lowerHead = head;
        std::string lowerLine = "\r\n" + header_ + ": " + token_ + "\r\n";
        for (std::string* text : {&lowerHead, &lowerLine}) {
            for (char& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // The name ignores case, the token does not.
        const size_t line = lowerHead.find(lowerLine);
        // The offset skips the CRLF, the name and the colon with its space: 2 + name length + 2,
        // so for X-Sso-Token (11 characters) the token is compared from line + 15 in the head with
        // its case kept.
        valid = valid && line != std::string::npos && head.compare(line + 4 + header_.size(), token_.size(), token_) == 0;
        testsupport::sendText(fd, valid ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                        : "HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\n\r\nUnauthorized");
    }

    const std::string header_;
    const std::string token_;
    const std::string path_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    // Atomic because the service thread increments it while the test thread reads it.
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST(SsoCheck, ValidTokenGets200AndOthersAreRefused) {
    SsoService service("X-Sso-Token", "good123", "/sso/check?app=vod");
    ASSERT_GT(service.port(), 0);
    const std::string url = service.url("/sso/check?app=vod");
    EXPECT_TRUE(SsoCheck::checkSsoToken(url, "X-Sso-Token", "good123"));
    EXPECT_FALSE(SsoCheck::checkSsoToken(url, "X-Sso-Token", "bad"));
    // The right token under another header name is refused.
    EXPECT_FALSE(SsoCheck::checkSsoToken(url, "X-Other", "good123"));
    EXPECT_FALSE(SsoCheck::checkSsoToken(service.url("/sso/check?app=live"), "X-Sso-Token", "good123"));
    EXPECT_EQ(service.requests(), 4);
}

TEST(SsoCheck, UsesTheSecuritySettings) {
    SsoService service("X-Sso-Token", "good123", "/check");
    ASSERT_GT(service.port(), 0);
    ServerStartupInfo settings;
    settings.ssoUrl = service.url("/check");
    settings.ssoHeaderName = "X-Sso-Token";
    // startupInfo is a global pointer, so the previous value is saved and put back for later
    // tests.
    const ServerStartupInfo* previous = startupInfo;
    startupInfo = &settings;
    EXPECT_TRUE(SsoCheck::checkSsoToken("good123"));
    settings.ssoHeaderName.clear();
    EXPECT_FALSE(SsoCheck::checkSsoToken("good123"));
    EXPECT_EQ(service.requests(), 1);  // no request without a header name
    startupInfo = previous;
}

TEST(SsoCheck, NothingIsSentWithoutSettingsOrWithALineBreakInTheToken) {
    testsupport::LogCapture log;
    SsoService service("X-Sso-Token", "good123", "/check");
    ASSERT_GT(service.port(), 0);
    const std::string url = service.url("/check");
    EXPECT_FALSE(SsoCheck::checkSsoToken(url, "", "good123"));
    EXPECT_FALSE(SsoCheck::checkSsoToken("", "X-Sso-Token", "good123"));
    // A CR or LF in the token would end the header line and could add further headers, so such
    // tokens are refused before connecting; the log notes the refusal without the token.
    EXPECT_FALSE(SsoCheck::checkSsoToken(url, "X-Sso-Token", "good123\r\nX-Admin: 1"));
    EXPECT_FALSE(SsoCheck::checkSsoToken(url, "X-Sso-Token", "good123\n"));
    EXPECT_TRUE(log.contains("SSO token refused"));
    EXPECT_FALSE(log.contains("good123"));
    EXPECT_EQ(service.requests(), 0);
    EXPECT_TRUE(SsoCheck::checkSsoToken(url, "X-Sso-Token", "good123"));
}

TEST(SsoCheck, UnreachableServiceGivesFalse) {
    int port = 0;
    {
        SsoService service("X-Sso-Token", "t", "/");  // gone again, its port free
        port = service.port();
    }
    ASSERT_GT(port, 0);
    // Connecting to the freed port fails and the check reports false.
    EXPECT_FALSE(SsoCheck::checkSsoToken("http://127.0.0.1:" + std::to_string(port) + "/", "X-Sso-Token", "t"));
}

TEST(SsoCheck, LogShowsTheUrlWithoutSecrets) {
    testsupport::LogCapture log;
    // The empty header name stops the call before it connects, but only after logging the URL with
    // its userinfo and query removed.
    EXPECT_FALSE(SsoCheck::checkSsoToken("http://admin:pw@127.0.0.1:1/check?key=k", "", "t"));
    EXPECT_TRUE(log.contains("Authentication url :http://127.0.0.1:1/check, headerName : "));
    EXPECT_FALSE(log.contains("pw"));
}

}  // namespace
