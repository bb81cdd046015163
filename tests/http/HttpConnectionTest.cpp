// The HTTP port in this process, driven by a raw client: web pages, paths that try to leave the web
// folder, pipelining and order, refused requests, URL handlers and their Close, back-pressure.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "http/HTTPPacket.h"
#include "http/HttpUrlHandler.h"
#include "netlib/IoSession.h"
#include "tests/http/HttpRawClient.h"
#include "tests/http/HttpTestPort.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

namespace {

const std::string kIndex = "<html><body>index</body></html>\n";
const std::string kStyle = "body { color: black; }\n";

class HttpConnectionTest : public testing::Test {
protected:
    void SetUp() override {
        port.writeFile("web/index.html", kIndex);
        port.writeFile("web/css/site.css", kStyle);
        port.writeFile("web/docs.htm/page.txt", "text");
        port.writeFile("conf/startup.xml", "<startup />");
        ASSERT_TRUE(port.start());
    }

    HttpTestPort port{262144};
};

TEST_F(HttpConnectionTest, WebFilesWithTheirLengthsOnOneConnection) {
    HttpRawClient client(port.port());
    HttpRawClient::Reply index = client.get("/");
    ASSERT_TRUE(index.complete);
    EXPECT_EQ(index.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(index.field("Content-Type"), "text/html");
    EXPECT_EQ(index.field("Connection"), "Keep-Alive");
    EXPECT_EQ(index.body, kIndex);
    EXPECT_EQ(client.get("/index.html").body, kIndex);

    HttpRawClient::Reply style = client.get("/css/site.css");
    ASSERT_TRUE(style.complete);
    EXPECT_EQ(style.body, kStyle);
    EXPECT_EQ(style.field("Content-Type"), "text/css");

    HttpRawClient::Reply missing = client.get("/nothing.png");
    EXPECT_EQ(missing.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(missing.field("Content-Length"), "0");
    EXPECT_EQ(client.get("/css/site.css").body, kStyle) << "the connection stays open after a 404";
}

// Browsers refuse module scripts and style sheets without their type; players look at it too. (MP4 and
// FLV files go to the media senders, which name their own types.)
TEST_F(HttpConnectionTest, FilesNameTheTypeOfTheirEnding) {
    const std::pair<const char*, const char*> types[] = {
        {"/app.js", "text/javascript"},   {"/site.CSS", "text/css"},     {"/list.json", "application/json"},
        {"/a.m3u8", "application/x-mpegurl"}, {"/out-1.ts", "video/mp2t"}, {"/logo.png", "image/png"},
        {"/photo.jpg", "image/jpeg"},
        {"/page.htm", "text/html"},       {"/notes.txt", ""},            {"/docs.htm/page.txt", ""},
        {"/noending", ""},
    };
    HttpRawClient client(port.port());
    for (const auto& [target, type] : types) {
        port.writeFile(std::string("web") + target, "x");
        const HttpRawClient::Reply reply = client.get(target);
        ASSERT_TRUE(reply.complete) << target;
        EXPECT_EQ(reply.body, "x") << target;
        EXPECT_EQ(reply.field("Content-Type"), type) << target;
    }
}

// HEAD as curl -I and link checkers send it: the header a GET would get, no body, and the connection
// goes on with the next request.
TEST_F(HttpConnectionTest, HeadGetsTheHeaderOfAGetWithoutTheBody) {
    const std::string large(600000, 'y');
    port.writeFile("web/large.js", large);
    HttpRawClient client(port.port());
    ASSERT_TRUE(client.send("HEAD /large.js HTTP/1.1\r\nHost: media.test\r\n\r\n" +
                            std::string("HEAD /missing HTTP/1.1\r\nHost: media.test\r\n\r\n") +
                            "HEAD /index.html HTTP/1.1\r\nHost:media.test\r\n\r\n" + getRequest("/css/site.css")));
    const HttpRawClient::Reply head = client.readHeadReply();
    EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(head.field("Content-Length"), std::to_string(large.size()));
    EXPECT_EQ(head.field("Content-Type"), "text/javascript");
    EXPECT_EQ(client.readHeadReply().statusLine, "HTTP/1.1 404 Not Found");
    const HttpRawClient::Reply page = client.readHeadReply();
    EXPECT_EQ(page.field("Content-Length"), std::to_string(kIndex.size()));
    EXPECT_EQ(page.field("Content-Type"), "text/html");
    // What follows the HEAD replies is the next reply, whole: no body of theirs came in between.
    const HttpRawClient::Reply style = client.readReply();
    EXPECT_EQ(style.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(style.body, kStyle);
}

TEST_F(HttpConnectionTest, PathsOutOfTheWebFolderFindNothing) {
    testsupport::TempFolder outside;
    testsupport::writeWholeFile(outside.file("secret.txt"), "secret");
    ASSERT_EQ(::symlink(outside.path().c_str(), (port.root() + "web/link").c_str()), 0);
    ::mkdir((port.root() + "web/folder").c_str(), 0755);
    struct Case {
        const char* target;
        const char* status;
    };
    const Case cases[] = {
        {"/../conf/startup.xml", "404 Not Found"},
        {"/%2e%2e/conf/startup.xml", "404 Not Found"},
        {"/..%2f..%2fconf/startup.xml", "404 Not Found"},
        {"/.%2e/conf/x", "404 Not Found"},
        {"/%2e/index.html", "404 Not Found"},
        {"/./index.html", "404 Not Found"},
        {"/..%5cconf%5cstartup.xml", "404 Not Found"},
        {"/vod/../conf/startup.xml", "404 Not Found"},
        {"/link/secret.txt", "404 Not Found"},
        {"/folder", "404 Not Found"},
        {"/folder/", "404 Not Found"},
        {"//etc/passwd", "404 Not Found"},
        {"/index.html%00.png", "400 Bad Request"},
        {"/index.html%0a", "400 Bad Request"},
        {"/css//site.css", "200 OK"},  // an empty segment is harmless
    };
    HttpRawClient client(port.port());
    for (const Case& c : cases) {
        HttpRawClient::Reply reply = client.get(c.target);
        EXPECT_EQ(reply.statusLine, std::string("HTTP/1.1 ") + c.status) << c.target;
    }
}

TEST_F(HttpConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
    // A large first answer, so that the refusals behind it must wait for it.
    const std::string large(600000, 'x');
    port.writeFile("web/large.bin", large);
    HttpRawClient client(port.port());
    ASSERT_TRUE(client.send(getRequest("/large.bin") + getRequest("/missing") + "GARBAGE\r\n\r\n" +
                            getRequest("/css/site.css") + "GET /x HTTP/1.1\r\n\r\n" + getRequest("/")));
    EXPECT_EQ(client.readReply().body, large);
    EXPECT_EQ(client.readReply().statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(client.readReply().statusLine, "HTTP/1.1 404 Not Found") << "an unusable first line";
    EXPECT_EQ(client.readReply().body, kStyle);
    EXPECT_EQ(client.readReply().statusLine, "HTTP/1.1 400 Bad Request") << "no Host";
    EXPECT_EQ(client.readReply().body, kIndex);
}

// Small bodies travel in their header's buffer, larger ones straight from the file: around that
// boundary, pipelined and after a HEAD, each body arrives whole and in its place.
TEST_F(HttpConnectionTest, BodiesOfEverySizeArriveWholeInTheirPlace) {
    const size_t sizes[] = {0, 1, 16383, 16384, 16385, 1 << 20};
    std::string requests;
    std::vector<std::string> bodies;
    for (size_t size : sizes) {
        std::string body(size, '\0');
        for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 31 + size) & 0xff);
        const std::string name = "/sized-" + std::to_string(size) + ".bin";
        port.writeFile("web" + name, body);
        requests += "HEAD " + name + " HTTP/1.1\r\nHost: h\r\n\r\n" + getRequest(name);
        bodies.push_back(std::move(body));
    }
    HttpRawClient client(port.port());
    ASSERT_TRUE(client.send(requests));
    for (const std::string& body : bodies) {
        EXPECT_EQ(client.readHeadReply().field("Content-Length"), std::to_string(body.size()));
        const HttpRawClient::Reply reply = client.readReply();
        ASSERT_TRUE(reply.complete) << body.size();
        EXPECT_TRUE(reply.body == body) << body.size();
    }
}

TEST_F(HttpConnectionTest, RequestsSplitOverManyReceivesAndBodies) {
    HttpRawClient client(port.port());
    const std::string request = getRequest("/css/site.css");
    for (char c : request) {
        ASSERT_TRUE(client.send(std::string(1, c)));
    }
    EXPECT_EQ(client.readReply().body, kStyle);
    // A body that arrives later is framed with its request; the next request follows it.
    ASSERT_TRUE(client.send("POST /index.html HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234"));
    ASSERT_TRUE(client.send("56789" + getRequest("/css/site.css")));
    EXPECT_EQ(client.readReply().body, kIndex);
    EXPECT_EQ(client.readReply().body, kStyle);
}

TEST_F(HttpConnectionTest, RefusedFramesAreAnsweredAndTheConnectionCloses) {
    struct Case {
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n", "413 Payload Too Large"},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", "400 Bad Request"},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "501 Not Implemented"},
    };
    // What came before is still answered, a HEAD too, whose reply has no body: the refusal after it is
    // a reply of its own, sent whole.
    for (const Case& c : cases) {
        for (const bool headBefore : {false, true}) {
            HttpRawClient client(port.port());
            const std::string before = headBefore ? "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n" : getRequest("/");
            ASSERT_TRUE(client.send(before + c.request + getRequest("/")));
            const HttpRawClient::Reply first = headBefore ? client.readHeadReply() : client.readReply();
            EXPECT_EQ(first.statusLine, "HTTP/1.1 200 OK") << c.status;
            EXPECT_EQ(first.body, headBefore ? "" : kIndex) << c.status;
            const HttpRawClient::Reply refusal = client.readReply();
            EXPECT_EQ(refusal.statusLine, std::string("HTTP/1.1 ") + c.status) << "after HEAD: " << headBefore;
            EXPECT_EQ(refusal.field("Connection"), "close") << c.status << "\n" << refusal.header;
            std::string rest;
            EXPECT_TRUE(client.waitForClose(&rest)) << c.status;
            EXPECT_EQ(rest, "") << "nothing after the refusal is answered";
        }
    }
    EXPECT_EQ(HttpRawClient(port.port()).get("/").body, kIndex) << "the port keeps serving";
}

// "Connection: close" (or HTTP/1.0 without keep-alive): the reply goes out whole, saying so, a 404 too,
// and the connection ends right after it (the idle sweep would wait 30 s); what was pipelined behind it
// is not answered.
TEST_F(HttpConnectionTest, ARequestThatEndsTheConnectionIsTheLastAnswered) {
    // Larger than the send queue: it waits for room as a paced file range.
    const std::string large(600000, 'l');
    port.writeFile("web/large.bin", large);
    struct Case {
        std::string requests;
        std::vector<std::string> bodies;  // of the replies that come
        const char* lastConnection;       // the last reply's Connection field
    };
    const Case cases[] = {
        {getRequest("/large.bin", "Connection: close\r\n") + getRequest("/"), {large}, "close"},
        {"GET /nothing.png HTTP/1.0\r\nHost: h\r\n\r\n" + getRequest("/"), {""}, "close"},
        {getRequest("/") + getRequest("/css/site.css", "Connection: close\r\n") + getRequest("/"), {kIndex, kStyle},
         "close"},
    };
    for (const Case& c : cases) {
        HttpRawClient client(port.port(), 15);
        ASSERT_TRUE(client.send(c.requests));
        HttpRawClient::Reply reply;
        for (const std::string& body : c.bodies) {
            reply = client.readReply();
            ASSERT_TRUE(reply.complete) << c.requests;
            EXPECT_EQ(reply.body, body) << c.requests;
        }
        EXPECT_EQ(reply.field("Connection"), c.lastConnection) << c.requests;
        std::string rest;
        EXPECT_TRUE(client.waitForClose(&rest)) << c.requests;
        EXPECT_EQ(rest, "") << c.requests;
    }
}

TEST_F(HttpConnectionTest, EndlessHeaderClosesWithoutReply) {
    HttpRawClient client(port.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\nX-Long: "));
    const std::string filler(8192, 'a');
    for (int i = 0; i < 16 && client.send(filler); ++i) {
    }
    std::string received;
    EXPECT_TRUE(client.waitForClose(&received));
    EXPECT_EQ(received, "");
    EXPECT_EQ(HttpRawClient(port.port()).get("/").body, kIndex);
}

TEST_F(HttpConnectionTest, LargeFileReachesASlowReaderWhole) {
    // 3 MB through a 256 KiB send queue: the sender waits for room instead of overflowing it.
    std::string large(3 * 1024 * 1024, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    port.writeFile("web/large.bin", large);
    HttpRawClient client(port.port());
    ASSERT_TRUE(client.send(getRequest("/large.bin")));
    usleep(300000);  // the client reads nothing for a while
    HttpRawClient::Reply reply = client.readReply();
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.body, large);
}

TEST_F(HttpConnectionTest, FileThatEndsEarlyClosesTheConnection) {
    port.writeFile("web/shrinks.bin", std::string(2 * 1024 * 1024, 's'));
    HttpRawClient client(port.port());
    ASSERT_TRUE(client.send(getRequest("/shrinks.bin")));
    ASSERT_TRUE(client.waitForBytes(1000));  // the length is announced
    ASSERT_EQ(::truncate((port.root() + "web/shrinks.bin").c_str(), 300000), 0);
    std::string received;
    EXPECT_TRUE(client.waitForClose(&received));
    EXPECT_LT(received.size(), 2u * 1024 * 1024);
}

// How many bytes of `chunk`, sent over and over without reading anything, the server takes until
// its side stops reading (nothing more goes out within a second).
size_t sendUntilStalled(int fd, const std::string& chunk, size_t limit) {
    size_t sent = 0;
    size_t offset = 0;
    while (sent < limit) {
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, 1000) <= 0) break;
        const ssize_t count = ::send(fd, chunk.data() + offset, chunk.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count < 0 && errno == EAGAIN) continue;
        if (count <= 0) break;
        sent += static_cast<size_t>(count);
        offset = (offset + static_cast<size_t>(count)) % chunk.size();
    }
    return sent;
}

// A client that pipelines requests with large bodies behind a reply it does not read: its connection
// is no longer read once a few requests wait, so it cannot make the server hold hundreds of bodies.
TEST_F(HttpConnectionTest, APipeliningClientThatDoesNotReadIsNoLongerRead) {
    const std::string large(8 * 1024 * 1024, 'L');
    port.writeFile("web/large.bin", large);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int small = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port.port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const std::string first = getRequest("/large.bin");
    ASSERT_EQ(::send(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
    // 400 requests with 1 MB bodies; only what the server reads leaves the client's buffers.
    const std::string post = postRequest("/index.html", std::string(1000000, 'b'));
    const size_t taken = sendUntilStalled(fd, post, 400 * post.size());
    // At most 8 requests (2 MiB of bodies) wait for the delivery, one more is being framed, and the
    // sockets' buffers on both sides hold a few MB: far below the 400 MB the client offered.
    EXPECT_LT(taken, 24u * 1024 * 1024) << "the server went on reading a connection it cannot answer";
    ::close(fd);
    EXPECT_EQ(HttpRawClient(port.port()).get("/").body, kIndex) << "the port keeps serving";
}

class CountingHandler : public HttpUrlHandler {
public:
    explicit CountingHandler(std::string prefix) : prefix_(std::move(prefix)) {}
    std::string getUrlPrefix() const override { return prefix_; }
    void handleRequest(HTTPPacket* request, IoSession* session) override {
        ++requests;
        sendTyped(session, "text/plain", request->url + "|" + request->body);
    }
    void Close(IoSession*) override { ++closes; }
    std::atomic<int> requests{0};
    std::atomic<int> closes{0};

private:
    std::string prefix_;
};

TEST(HttpConnectionHandlersTest, HandlersServeTheirPrefixesAndAllAreToldAtClose) {
    HttpTestPort port;
    auto flv = std::make_unique<CountingHandler>("/flv/");
    auto admin = std::make_unique<CountingHandler>("/admin/");
    CountingHandler* flvSeen = flv.get();
    CountingHandler* adminSeen = admin.get();
    port.handlers.install(HttpUrlHandlerRegistry::kFlv, std::move(flv));
    port.handlers.install(HttpUrlHandlerRegistry::kAdmin, std::move(admin));
    ASSERT_TRUE(port.start());
    {
        HttpRawClient client(port.port());
        EXPECT_EQ(client.get("/flv/live/a.flv").body, "/flv/live/a.flv|");
        ASSERT_TRUE(client.send("POST /admin/Cmd HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody"));
        EXPECT_EQ(client.readReply().body, "/admin/Cmd|body");
        EXPECT_EQ(client.get("/Admin/Cmd").statusLine, "HTTP/1.1 404 Not Found") << "prefixes match case";
    }
    EXPECT_TRUE(testsupport::eventually([&] { return flvSeen->closes == 1 && adminSeen->closes == 1; }));
    EXPECT_EQ(flvSeen->requests, 1);
    EXPECT_EQ(adminSeen->requests, 1);
}

TEST(HttpConnectionRulesTest, AccessRulesAnswerBeforeAnythingIsServed) {
    HttpTestPort port;
    port.context.access.allowIP = false;
    port.context.access.crossDomainDomain = "http://site.test";
    port.writeFile("web/index.html", kIndex);
    ASSERT_TRUE(port.start());
    HttpRawClient client(port.port());
    EXPECT_EQ(client.get("/").body, kIndex);
    ASSERT_TRUE(client.send(getRequest("/", "Referer: http://site.test/page\r\n")));
    EXPECT_EQ(client.readReply().body, kIndex);
    ASSERT_TRUE(client.send(getRequest("/", "Referer: http://elsewhere.test/\r\n")));
    EXPECT_EQ(client.readReply().statusLine, "HTTP/1.1 404 Not Found");
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"));
    EXPECT_EQ(client.readReply().statusLine, "HTTP/1.1 400 Bad Request");
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nhost: media.test\r\n\r\n"));
    EXPECT_EQ(client.readReply().body, kIndex) << "header names in any case";
}

// A method the server does not serve gets the same 400 as ever, and its line names the method (it has a
// Host: the line must not blame one), cut and without the bytes a log must not show.
TEST(HttpConnectionRulesTest, AMethodThatIsNotServedIsRefusedAndNamedInTheLog) {
    HttpTestPort port;
    port.writeFile("web/index.html", kIndex);
    ASSERT_TRUE(port.start());
    const struct {
        std::string request;
        std::string shown;
    } cases[] = {
        {"OPTIONS / HTTP/1.1\r\nHost: media.test\r\n\r\n", "\"OPTIONS\""},
        {"DELETE /index.html HTTP/1.1\r\nHost: media.test\r\n\r\n", "\"DELETE\""},
        {"PROPFIND\x1b[2J / HTTP/1.1\r\nHost: media.test\r\n\r\n", "\"PROPFIND\""},
        {std::string(100, 'X') + " / HTTP/1.1\r\nHost: media.test\r\n\r\n", "\"" + std::string(32, 'X') + "\""},
    };
    HttpRawClient client(port.port());
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        ASSERT_TRUE(client.send(c.request));
        const HttpRawClient::Reply reply = client.readReply();
        EXPECT_EQ(reply.header + reply.body, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(log.contains("WARN a request with method " + c.shown +
                                 " is refused with 400: the server serves GET, HEAD and POST only"))
            << log.text();
        EXPECT_FALSE(log.contains("Host")) << log.text();
    }
    EXPECT_EQ(client.get("/").body, kIndex) << "the connection goes on";
}

}  // namespace
