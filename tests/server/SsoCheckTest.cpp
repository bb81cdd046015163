/*
 * Tests SsoCheck::checkSsoToken against a throwaway Python HTTP server started through the shell.
 * SsoService writes the script into a temporary folder, runs it with popen and reads the port the
 * script prints. Each service is told how many connections to serve, so a test's count has to
 * match the requests checkSsoToken really makes. The tests cover the accepted token, both
 * overloads, inputs refused without any request, an unreachable port and what the log shows.
 */
#include "server/SsoCheck.h"

#include "server/ServerStartupInfo.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// A real HTTP server on loopback (Python's http.server): it answers 200 when the request carries the
// expected token in the expected header at the expected path, 401 otherwise, and ends after serving the
// given number of connections.
const char* const kSsoService = R"(import sys, http.server
header, valid, path, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
class Check(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        ok = self.headers.get(header) == valid and self.path == path
        self.send_response(200 if ok else 401)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Check)
server.timeout = 10
print(server.server_address[1], flush=True)
for _ in range(count):
    server.handle_request()
)";

class SsoService {
public:
    SsoService(const std::string& header, const std::string& token, const std::string& path, int connections) {
        testsupport::writeWholeFile(folder_.file("sso.py"), kSsoService);
        // The path is single-quoted for the shell, since a path such as /sso/check?app=vod holds
        // the glob character '?'.
        const std::string command = "python3 " + folder_.file("sso.py") + " " + header + " " + token + " '" +
                                    path + "' " + std::to_string(connections);
        pipe_ = ::popen(command.c_str(), "r");
        char line[32] = {};
        // port_ stays 0 if the script could not start or printed nothing, and every test checks
        // this with ASSERT_GT.
        if (pipe_ != nullptr && std::fgets(line, sizeof(line), pipe_) != nullptr) port_ = std::atoi(line);
    }
    // pclose waits for the script to exit, so a service that gets fewer connections than it was
    // told holds the test until each missing connection's ten-second wait runs out.
    ~SsoService() {
        if (pipe_ != nullptr) ::pclose(pipe_);  // the script ends after its last connection
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }

private:
    testsupport::TempFolder folder_;
    FILE* pipe_ = nullptr;
    int port_ = 0;
};

TEST(SsoCheck, ValidTokenGets200AndOthersAreRefused) {
    // Three connections for the three calls: the right token, a wrong token, and the right token
    // under another header.
    SsoService service("X-Sso-Token", "good123", "/sso/check?app=vod", 3);
    ASSERT_GT(service.port(), 0);
    const std::string url = service.url("/sso/check?app=vod");
    EXPECT_TRUE(SsoCheck::checkSsoToken(url, "X-Sso-Token", "good123"));
    EXPECT_FALSE(SsoCheck::checkSsoToken(url, "X-Sso-Token", "bad"));
    EXPECT_FALSE(SsoCheck::checkSsoToken(url, "X-Other", "good123"));
}

TEST(SsoCheck, UsesTheSecuritySettings) {
    SsoService service("X-Sso-Token", "good123", "/check", 1);
    ASSERT_GT(service.port(), 0);
    ServerStartupInfo settings;
    settings.ssoUrl = service.url("/check");
    settings.ssoHeaderName = "X-Sso-Token";
    // The global startupInfo is swapped for local settings and restored at the end.
    const ServerStartupInfo* previous = startupInfo;
    startupInfo = &settings;
    EXPECT_TRUE(SsoCheck::checkSsoToken("good123"));
    // With no header name the call refuses without connecting, so the service's single connection
    // went to the first call.
    settings.ssoHeaderName.clear();
    EXPECT_FALSE(SsoCheck::checkSsoToken("good123"));  // no request: the service would count it
    startupInfo = previous;
}

TEST(SsoCheck, NothingIsSentWithoutSettingsOrWithALineBreakInTheToken) {
    testsupport::LogCapture log;
    // The service counts on exactly one connection: the good request at the end.
    SsoService service("X-Sso-Token", "good123", "/check", 1);
    ASSERT_GT(service.port(), 0);
    const std::string url = service.url("/check");
    // An empty header name, an empty URL and a token with a line break each end without a request.
    EXPECT_FALSE(SsoCheck::checkSsoToken(url, "", "good123"));
    EXPECT_FALSE(SsoCheck::checkSsoToken("", "X-Sso-Token", "good123"));
    EXPECT_FALSE(SsoCheck::checkSsoToken(url, "X-Sso-Token", "good123\r\nX-Admin: 1"));
    EXPECT_FALSE(SsoCheck::checkSsoToken(url, "X-Sso-Token", "good123\n"));
    EXPECT_TRUE(log.contains("SSO token refused"));
    // The refusal log never shows the token itself.
    EXPECT_FALSE(log.contains("good123"));
    EXPECT_TRUE(SsoCheck::checkSsoToken(url, "X-Sso-Token", "good123"));
}

TEST(SsoCheck, UnreachableServiceGivesFalse) {
    int port = 0;
    {
        SsoService service("X-Sso-Token", "t", "/", 0);  // ends at once, freeing its port
        port = service.port();
    }
    ASSERT_GT(port, 0);
    // Nothing listens on the freed port, so the request fails and the check gives false.
    EXPECT_FALSE(SsoCheck::checkSsoToken("http://127.0.0.1:" + std::to_string(port) + "/", "X-Sso-Token", "t"));
}

TEST(SsoCheck, LogShowsTheUrlWithoutSecrets) {
    testsupport::LogCapture log;
    // The empty header refuses without a request, but the URL is still logged, with its user info
    // and query removed.
    EXPECT_FALSE(SsoCheck::checkSsoToken("http://admin:pw@127.0.0.1:1/check?key=k", "", "t"));
    EXPECT_TRUE(log.contains("Authentication url :http://127.0.0.1:1/check, headerName : "));
    EXPECT_FALSE(log.contains("pw"));
}

}  // namespace
