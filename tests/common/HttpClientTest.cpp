/*
 * Checks HttpClient against OneRequestHttpServer, a loopback server that answers one request with
 * its response sent in the given segments, and against LoopbackTcpPeer for a peer that never
 * answers. Tests compare the exact request text, the status written through the pointer, and
 * errorText. Some tests swap in a blocking resolver with setHostResolver and put nullptr back at
 * the end so later lookups resolve normally.
 */
#include "common/HttpClient.h"

#include "common/HostLookup.h"

#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/LoopbackTcpPeer.h"
#include "tests/support/OneRequestHttpServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using testsupport::LoopbackTcpPeer;
using testsupport::readExactly;
using testsupport::readUntil;
using testsupport::sendText;

namespace {

using HttpServer = testsupport::OneRequestHttpServer;

}  // namespace

TEST(HttpClient, PostSendsBasicCredentialsAndReadsTheBodyAcrossSegments) {
    // The response is split inside a header name and inside the body, so the client must join
    // segments to read Content-Length 5 and "hello".
    HttpServer server({"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 5\r\n\r\nhe", "llo"});
    HttpClient client;
    int status = -1;
    EXPECT_EQ(client.post(server.url("/ad/query?x=1"), "{\"live\":\"a\"}", "user", "pass", &status), "hello");
    EXPECT_EQ(status, 200);
    server.join();
    // Content-Length 12 is the length of the posted JSON, and the Basic credentials line comes
    // from the user and password given to post.
    EXPECT_EQ(server.request(), "POST /ad/query?x=1 HTTP/1.1\r\n" + server.hostLine() +
                                  "Authorization: Basic dXNlcjpwYXNz\r\n"
                                  "Content-Length: 12\r\n"
                                  "User-Agent: ZLK Server <0.1>\r\n"
                                  "Connection: Keep-Alive\r\n\r\n"
                                  "{\"live\":\"a\"}");
    // A successful call leaves errorText empty.
    EXPECT_EQ(client.errorText(), "");
}

TEST(HttpClient, GetSendsItsOneHeaderAndSucceedsOnlyOn200) {
    HttpServer ok({"HTTP/1.1 200 OK\r\n\r\n"});
    HttpClient client;
    // The caller's header goes before Host, and true is returned only for status 200.
    EXPECT_TRUE(client.getWithHeader(ok.url("/sso/check"), "X-Token", "abc123"));
    ok.join();
    EXPECT_EQ(ok.request(), "GET /sso/check HTTP/1.1\r\nX-Token: abc123\r\n" + ok.hostLine() +
                              "User-Agent: ZLK Server <0.1>\r\nConnection: Keep-Alive\r\n\r\n");

    HttpServer refused({"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"});
    EXPECT_FALSE(client.getWithHeader(refused.url("/sso/check"), "X-Token", "abc123"));
    EXPECT_EQ(client.errorText(), "Response code is 401");
}

TEST(HttpClient, PostFailuresKeepTheirErrorText) {
    struct Case {
        const char* name;
        std::vector<std::string> response;
        int status;
        const char* error;
    };
    // The status is written even on failure: 400 for a malformed first line, the sent code when
    // the header parsed, and 0 when the connection closed inside the header. A length above the
    // cap still reports 200.
    const Case cases[] = {
        {"status line of two parts",
         {"HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx"},
         400,
         "The first line of response is not correct"},
        {"no Content-Length", {"HTTP/1.1 200 OK\r\nServer: t\r\n\r\nbody"}, 200, "No Content-Length"},
        {"status other than 200", {"HTTP/1.1 500 Oops\r\nContent-Length: 1\r\n\r\nx"}, 500, "Response code is 500"},
        {"closed inside the header", {"HTTP/1.1 200 OK\r\nContent-Len"}, 0, "get data error"},
        {"body above the cap",
         {"HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\nx"},
         200,
         "Content-Length is too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server(c.response);
        HttpClient client;
        int status = -1;
        EXPECT_EQ(client.post(server.url("/"), "", "u", "p", &status), "");
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(client.errorText(), c.error);
    }
}

// A body shorter than its Content-Length, 3 of 10 bytes, is returned as it came, and a zero byte
// ends the result at "ab" although 5 bytes were sent. A null status pointer is accepted.
TEST(HttpClient, PostReturnsWhatCameOfABodyCutShortAndStopsAtAZeroByte) {
    HttpServer cut({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"});
    HttpClient client;
    EXPECT_EQ(client.post(cut.url("/"), "", "u", "p", nullptr), "abc");
    HttpServer zero({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", std::string("\0de", 3)});
    EXPECT_EQ(client.post(zero.url("/"), "", "u", "p", nullptr), "ab");
}

// Unlike post, which fails with "No Content-Length", a GET needs no length to succeed.
TEST(HttpClient, GetIgnoresAMissingContentLength) {
    HttpServer server({"HTTP/1.1 200 OK\r\nServer: t\r\n\r\n"});
    EXPECT_TRUE(HttpClient().getWithHeader(server.url("/"), "X-Token", "t"));
}

TEST(HttpClient, RefusesHeaderValuesAndUrlsThatWouldAddLines) {
    HttpClient client;
    // Nothing listens on a free port, so a connection would fail with empty errorText; the
    // specific texts show the checks run before any connection.
    const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::freeTcpPort()) + "/";
    EXPECT_FALSE(client.getWithHeader(url, "X-Token", "abc\r\nX-Admin: yes"));
    EXPECT_EQ(client.errorText(), "Header holds a control character");
    EXPECT_FALSE(client.getWithHeader(url, "X-Token\n", "abc"));
    EXPECT_EQ(client.errorText(), "Header holds a control character");
    EXPECT_EQ(client.post(url + "a\r\nX: y", "", "u", "p", nullptr), "");
    EXPECT_EQ(client.errorText(), "URL holds a control character");
}

// The peer reads the whole request and then blocks on recv until the client hangs up, so only the
// client's time-out can end the call.
TEST(HttpClient, GivesUpOnAServerThatNeverAnswers) {
    LoopbackTcpPeer silent([](int fd) {
        readUntil(fd, "\r\n\r\n");
        char byte;
        recv(fd, &byte, 1, 0);  // until the client hangs up
    });
    HttpClient client;
    client.setTimeoutMs(200);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.getWithHeader("http://127.0.0.1:" + std::to_string(silent.port()) + "/", "X-Token", "t"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(HttpClient::kDefaultTimeoutMs))
        << "gave up at its own time-out, not at the default one";
    EXPECT_EQ(client.errorText(), "get data error");
}

// A refused connection gives status 0 and no error text, which tells it apart from a bad response.
TEST(HttpClient, ConnectionFailuresLeaveTheErrorTextAlone) {
    HttpClient client;
    int status = -1;
    EXPECT_EQ(
        client.post("http://127.0.0.1:" + std::to_string(testsupport::freeTcpPort()) + "/", "", "u", "p", &status), "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(client.errorText(), "");
}

TEST(HttpClient, ParseUrlSplitsSchemeAuthorityAndPathAsRfc3986Does) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* path;
    };
    const Case cases[] = {
        {"http://ads.example:8080/ad/query?x=1", "ads.example", 8080, "/ad/query?x=1"},
        {"http://ads.example", "ads.example", 80, "/"},
        {"10.1.2.3/check", "10.1.2.3", 80, "/check"},
        {"10.1.2.3:81/check", "10.1.2.3", 81, "/check"},
        {"//host.example:82/p", "host.example", 82, "/p"},
        {"http://:81/x", "127.0.0.1", 81, "/x"},
        {"http://host:/p", "host", 80, "/p"},
        {"HTTP://Host.Example/p", "Host.Example", 80, "/p"},
        // A ':' or '//' after the authority belongs to the path or the query.
        {"http://host/a?b=c:9", "host", 80, "/a?b=c:9"},
        {"http://sso.example/check?back=http://portal.example:8080/x", "sso.example", 80,
         "/check?back=http://portal.example:8080/x"},
        {"http://sso.example:8443?next=//a:b", "sso.example", 8443, "/?next=//a:b"},
        {"http://host/p#part:9", "host", 80, "/p"},
        // IPv6 literals and user-info.
        {"http://[::1]:8080/x", "::1", 8080, "/x"},
        {"http://[2001:db8::7]/x?y=1", "2001:db8::7", 80, "/x?y=1"},
        {"http://user:pa:ss@host.example:81/p", "host.example", 81, "/p"},
        {"http://user@[::1]/p", "::1", 80, "/p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string host;
        int port = 0;
        std::string path;
        ASSERT_TRUE(HttpClient::parseUrl(c.url, host, port, path));
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(path, c.path);
    }
    // Refused are other schemes, a port that is not a number, above 65535 or 0, and a bracket that
    // is not closed or is followed by something other than a port.
    for (const char* refused : {"https://host/", "ftp://host/", "http://host:abc/", "http://host:70000/",
                                "http://host:0/", "http://[::1/x", "http://[::1]x/"}) {
        SCOPED_TRACE(refused);
        std::string host;
        int port = 0;
        std::string path;
        EXPECT_FALSE(HttpClient::parseUrl(refused, host, port, path));
    }
    HttpClient client;
    EXPECT_FALSE(client.getWithHeader("https://sso.example/check", "X-Token", "t"));
    EXPECT_EQ(client.errorText(), "URL is not an http URL that can be used");
}

TEST(HttpClient, ReachesIpv6LiteralsAndNames) {
    HttpServer ipv6({"HTTP/1.1 200 OK\r\n\r\n"}, "::1");
    HttpClient client;
    EXPECT_TRUE(client.getWithHeader("http://[::1]:" + std::to_string(ipv6.port()) + "/check?a=b:c", "X-Token", "t"));
    ipv6.join();
    // find returning 0 means the request starts this way, and the Host line keeps the IPv6
    // brackets and the port.
    EXPECT_EQ(0u, ipv6.request().find("GET /check?a=b:c HTTP/1.1\r\nX-Token: t\r\nHost: [::1]:" +
                                    std::to_string(ipv6.port()) + "\r\n"))
        << ipv6.request();

    // "localhost" may resolve to ::1 first; the client goes on to the address that answers.
    HttpServer named({"HTTP/1.1 200 OK\r\n\r\n"});
    // The server listens on its default address, so if "localhost" gives ::1 first the client must
    // go on to the next address.
    EXPECT_TRUE(client.getWithHeader("http://localhost:" + std::to_string(named.port()) + "/", "X-Token", "t"));
}

namespace {

// A resolver that answers only once the test lets it: later than any time-out, however slow the machine.
std::atomic<bool> g_resolverReleased{false};
// Calls and answers are counted apart, so a call still blocked shows as called but not answered.
std::atomic<int> g_resolverCalls{0};
std::atomic<int> g_resolverAnswers{0};

// Blocks until released, then fails with EAI_AGAIN and no addresses.
int heldResolver(const char*, const char*, const addrinfo*, addrinfo** result) {
    ++g_resolverCalls;
    while (!g_resolverReleased.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    *result = nullptr;
    ++g_resolverAnswers;
    return EAI_AGAIN;
}

}  // namespace

// The 300 ms time-out also bounds name resolution: the call takes at least 300 ms yet returns
// while the resolver is still blocked.
TEST(HttpClient, ANameThatDoesNotResolveInTimeFailsWithinTheTimeout) {
    setHostResolver(&heldResolver);
    HttpClient client;
    client.setTimeoutMs(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.getWithHeader("http://sso.example.invalid/check", "X-Token", "t"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(HttpClient::kDefaultTimeoutMs)) << "its own time-out, not the default";
    EXPECT_EQ(g_resolverCalls.load(), 1);
    EXPECT_EQ(g_resolverAnswers.load(), 0) << "the client gave up before the resolver answered";
    // A literal address is never looked up.
    EXPECT_FALSE(client.getWithHeader("http://127.0.0.1:" + std::to_string(testsupport::freeTcpPort()) + "/", "X", "t"));
    // A literal address skips the resolver, so the call count stays 1.
    EXPECT_EQ(g_resolverCalls.load(), 1);
    g_resolverReleased = true;
    // Waiting for the one answer lets the blocked resolver call finish before the resolver is put
    // back.
    EXPECT_TRUE(testsupport::eventually([] { return g_resolverAnswers.load() == 1; }));
    setHostResolver(nullptr);
}

TEST(HttpClient, SplitTextFollowsTheTokenizeRule) {
    std::vector<std::string> pieces;
    // Separators at the start are dropped, but empty pieces in the middle and at the end are kept:
    // ";;a;b;" gives a, b and "", and empty input gives nothing.
    HttpClient::splitText(";;a;b;", ";", &pieces);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", ""}));
    pieces.clear();
    HttpClient::splitText("a;;b", ";", &pieces);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "", "b"}));
    pieces.clear();
    HttpClient::splitText("", ";", &pieces);
    EXPECT_TRUE(pieces.empty());
}
