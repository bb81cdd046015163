// The built zelkhub's HTTP port with curl: web pages, connection reuse, pipelining, the access rules,
// paths that try to leave the web folder, and refused requests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/http/HttpRawClient.h"
#include "tests/http/SsoTestServer.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::runProgram;
using testsupport::writeWholeFile;

const std::string kIndex = "<!DOCTYPE html><html><body>zelkhub</body></html>\n";
const std::string kStyle = "body { margin: 0; }\n";

// curl's report of one transfer: "<status> <content type> <bytes> <new connections>".
constexpr const char* kReport = "%{http_code} %{content_type} %{size_download} %{num_connects}\\n";

// Prepends curl with a 20-second limit and the -w report, so the output is one report line per
// transfer; downloads go to the files named with -o. A failing exit status is reported with the
// last argument, which is normally the last URL.
std::string curl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"curl", "-s", "--max-time", "20", "-w", kReport});
    std::string output;
    EXPECT_EQ(runProgram(arguments, output), 0) << arguments.back();
    return output;
}

// Sends the body to /dev/null and prints only the status code, so the result is a string such as
// "404". Extra arguments go before the URL, so options like --path-as-is or -H apply to it.
std::string status(const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(url);
    std::string output;
    EXPECT_EQ(runProgram(arguments, output), 0) << url;
    return output;
}

// One server is shared by every test in the suite; its web folder and two pages are written once,
// before the first test.
class HttpEndToEndTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new RtmpTestServer(RtmpTestServer::Options());
        ::mkdir(server->file("web").c_str(), 0755);
        ::mkdir(server->file("web/css").c_str(), 0755);
        writeWholeFile(server->file("web/index.html"), kIndex);
        writeWholeFile(server->file("web/css/site.css"), kStyle);
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // Each test stops at once if the HTTP port never started, and shows the server's log.
    void SetUp() override { ASSERT_TRUE(server->httpStarted()) << server->log(); }

    static RtmpTestServer* server;
};

RtmpTestServer* HttpEndToEndTest::server = nullptr;

TEST_F(HttpEndToEndTest, CurlGetsPagesAndFilesOnOneConnection) {
    testsupport::TempFolder downloads;
    // Three output and URL pairs in a single curl run, so curl can keep its connection for all
    // three transfers.
    const std::string report = curl({"-o", downloads.file("index"), server->httpUrl("/"), "-o", downloads.file("style"),
                                     server->httpUrl("/css/site.css"), "-o", downloads.file("missing"),
                                     server->httpUrl("/missing.png")});
    // The connection count is 1 for the first transfer and 0 for each reused one. The 404 line has
    // an empty content type, hence the two spaces in "404  0 0".
    EXPECT_EQ(report, "200 text/html " + std::to_string(kIndex.size()) + " 1\n" + "200 text/css " +
                          std::to_string(kStyle.size()) + " 0\n" + "404  0 0\n")
        << "the second and third transfer reuse the first connection; a style sheet says its type";
    EXPECT_EQ(testsupport::readWholeFile(downloads.file("index")), kIndex);
    EXPECT_EQ(testsupport::readWholeFile(downloads.file("style")), kStyle);
}

TEST_F(HttpEndToEndTest, PipelinedRequestsAreAnsweredInOrder) {
    HttpRawClient client(server->httpPort());
    // All three requests go out in one send before any reply is read, so the replies must come
    // back in request order.
    ASSERT_TRUE(client.send(getRequest("/css/site.css") + getRequest("/missing") + getRequest("/")));
    EXPECT_EQ(client.readReply().body, kStyle);
    EXPECT_EQ(client.readReply().statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(client.readReply().body, kIndex);
}

TEST_F(HttpEndToEndTest, PathsThatLeaveTheWebFolderFindNothing) {
    // Links web/settings to the folder beside web, so the last target tries to leave the web
    // folder through a link rather than through dots.
    ASSERT_EQ(::symlink("../conf", server->file("web/settings").c_str()), 0);
    // The targets use plain, percent-encoded and backslash forms of dot segments and separators.
    // Each one must find nothing, including "/%2e/index.html", which names an existing page.
    const std::vector<std::string> targets = {"/../conf/startup.xml", "/%2e%2e/conf/startup.xml",
                                              "/..%2f..%2fconf/startup.xml", "/.%2e/conf/x", "/%2e/index.html",
                                              "/..%5cconf%5cstartup.xml", "/vod/../conf/startup.xml",
                                              "/settings/startup.xml"};
    for (const std::string& target : targets) {
        // --path-as-is stops curl from collapsing the dot segments itself, so the server sees each
        // target as written.
        EXPECT_EQ(status(server->httpUrl(target), {"--path-as-is"}), "404") << target;
    }
    // An encoded NUL in the path is answered 400, not 404.
    EXPECT_EQ(status(server->httpUrl("/index.html%00.png"), {"--path-as-is"}), "400");
    EXPECT_EQ(status(server->httpUrl("/index.html")), "200") << "the server keeps serving";
}

TEST_F(HttpEndToEndTest, EndlessHeaderAndOversizedBodyAreRefused) {
    {
        HttpRawClient client(server->httpPort());
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Endless: "));
        const std::string filler(8192, 'e');
        // Sends up to 16 × 8192 bytes, 128 KiB, of one header line that never ends. The loop stops
        // early once a send fails because the server has closed.
        for (int i = 0; i < 16 && client.send(filler); ++i) {
        }
        std::string received;
        EXPECT_TRUE(client.waitForClose(&received));
        EXPECT_EQ(received, "") << "no reply to an endless header";
    }
    testsupport::TempFolder upload;
    // A 2 MiB upload body, which the server refuses with 413.
    writeWholeFile(upload.file("body"), std::string(2 * 1024 * 1024, 'b'));
    EXPECT_EQ(status(server->httpUrl("/index.html"), {"--data-binary", "@" + upload.file("body")}), "413");
    EXPECT_EQ(status(server->httpUrl("/index.html")), "200") << "the server keeps serving";
    EXPECT_TRUE(server->running());
}

TEST(HttpEndToEndRulesTest, RefererHostIpAndDomainRules) {
    RtmpTestServer::Options options;
    options.securityXml =
        "<security><cross-domain-access allow=\"false\" domain=\"http://site.test\" />"
        "<access-policy allowIP=\"false\" domains=\"localhost;media.test\" /></security>";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    ::mkdir(server.file("web").c_str(), 0755);
    writeWholeFile(server.file("web/index.html"), kIndex);
    // A request by name carries Host "localhost", which is in the allowed domains. httpUrl's
    // address is refused as an IPv4 Host.
    const std::string byName = "http://localhost:" + std::to_string(server.httpPort()) + "/";
    EXPECT_EQ(status(byName), "200");
    EXPECT_EQ(status(byName, {"-H", "Referer: http://site.test/player.html"}), "200");
    // A Referer outside the cross-domain domain gets 404, while a bad Host gets 400.
    EXPECT_EQ(status(byName, {"-H", "Referer: http://elsewhere.test/"}), "404");
    EXPECT_EQ(status(server.httpUrl("/")), "400") << "an IPv4 Host";
    EXPECT_EQ(status(byName, {"-H", "Host: gamma.test"}), "400") << "a Host outside the domains";
    // The port in the Host header does not stop media.test from matching the domains.
    EXPECT_EQ(status(byName, {"-H", "Host: media.test:8080"}), "200");
    EXPECT_TRUE(server.waitForLog("IP access is not allowed", 30000));
    EXPECT_TRUE(server.waitForLog("Host is not correct", 30000));
    // The refusals' lines name the settings that refused.
    EXPECT_TRUE(server.waitForLog("access-policy allowIP is not \"true\"", 30000)) << server.log();
    EXPECT_TRUE(server.waitForLog("access-policy domains \"localhost;media.test\"", 30000));
    EXPECT_TRUE(server.waitForLog("cross-domain-access domain \"http://site.test\"", 30000));
}

TEST(HttpEndToEndSsoTest, SignOnApplicationAsksTheServiceOnlyWithAToken) {
    SsoTestServer sso;
    RtmpTestServer::Options options;
    options.securityXml = "<security><sso url=\"" + sso.url() +
                          "\" headerName=\"X-Sso-Token\" /><access-policy allowIP=\"true\" domains=\"\" /></security>";
    options.vodInfo = "<vods><vod id=\"1\" appname=\"secure\" sso=\"true\" /><vod id=\"2\" appname=\"open\" /></vods>";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    ::mkdir(server.file("data").c_str(), 0755);
    for (const char* app : {"data/secure", "data/open"}) {
        ::mkdir(server.file(app).c_str(), 0755);
        writeWholeFile(server.file(std::string(app) + "/notes.txt"), "notes");
    }
    // Without a token the server answers 401 and does not contact the service, so the request
    // count stays 0.
    EXPECT_EQ(status(server.httpUrl("/secure/notes.txt")), "401");
    EXPECT_EQ(sso.requests(), 0) << "no token: the service is not asked";
    EXPECT_EQ(status(server.httpUrl("/secure/notes.txt?token=bad")), "401");
    EXPECT_EQ(sso.requests(), 1);
    // A good token gives 200 with an empty content type for .txt, the five bytes "notes", and one
    // new connection.
    EXPECT_EQ(curl({"-o", "/dev/null", server.httpUrl("/secure/notes.txt?token=good")}), "200  5 1\n");
    EXPECT_EQ(sso.requests(), 2);
    // An application without sso="true" is served without asking the service, so the count stays
    // at 2.
    EXPECT_EQ(status(server.httpUrl("/open/notes.txt")), "200");
    EXPECT_EQ(sso.requests(), 2);
    // A media file of an application is resolved and sent.
    writeWholeFile(server.file("data/open/clip.flv"), "FLV");
    EXPECT_EQ(status(server.httpUrl("/open/clip.flv")), "200");
    // The accepted token must not appear anywhere in the server's log.
    EXPECT_EQ(server.log().find("token=good"), std::string::npos) << "tokens stay out of the log";
}

}  // namespace
