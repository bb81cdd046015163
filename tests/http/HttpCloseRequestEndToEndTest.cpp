// "Connection: close" and HTTP/1.0 at the built zelkhub's HTTP port: every reply after which the server
// ends the connection says "Connection: close" (and no reply on a kept connection does), the server
// closes the connection as soon as the reply has gone (long before the idle sweep, which waits 30 s),
// requests pipelined behind such a request get no answer, and live streams play on. Checked with curl
// and with raw sockets.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/http/HttpRawClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"

namespace {

using testsupport::readWholeFile;
using testsupport::runProgram;
using testsupport::writeWholeFile;

const std::string kIndex = "<!DOCTYPE html><html><body>zelkhub</body></html>\n";
// Larger than a reply's inline body: it goes out as a paced file range.
const std::string kLargeFile(3 * 1024 * 1024 + 17, 'z');
const std::string kPiece(40000, 'p');

// The server closes within this after its reply; the idle sweep would close an idle connection only
// after 30 s.
constexpr int kPromptCloseSeconds = 15;

std::string request(const std::string& version, const std::string& target, const std::string& fields) {
    return "GET " + target + " " + version + "\r\nHost: media.test\r\n" + fields + "\r\n";
}

class HttpCloseRequestEndToEnd : public testing::Test {
protected:
    static void SetUpTestSuite() {
        RtmpTestServer::Options options;
        options.vodInfo = "<vods><vod id=\"1\" appname=\"vod\" /></vods>";
        options.extraStartup = "<hls duration=\"1\" slicenum=\"2\" />";
        options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"tv\" enableHLS=\"true\" />";
        server = new RtmpTestServer(options);
        ::mkdir(server->file("web").c_str(), 0755);
        writeWholeFile(server->file("web/index.html"), kIndex);
        writeWholeFile(server->file("web/large.bin"), kLargeFile);
        for (const char* folder : {"data", "data/vod", "data/vod/clip.mkv.vsplit"}) {
            ::mkdir(server->file(folder).c_str(), 0755);
        }
        writeWholeFile(server->file("data/vod/clip.mkv.vsplit/1.ada"), kPiece);
        const std::string flv = makeTestFlv(server->file("data/vod/"), 3, 25, true);
        flvName = flv.substr(flv.rfind('/') + 1);
        mp4Ready = testsupport::makeMp4(testsupport::Mp4Fixture::FastStart, server->file("data/vod/clip.mp4"));
        testsupport::TestMedia media;
        media.seconds = 60;
        publisher = new testsupport::SpawnedProgram(testsupport::publishCommand(media, server->url("live/tv")),
                                                    server->file("publish.out"), server->file("publish.err"));
    }
    static void TearDownTestSuite() {
        delete publisher;
        publisher = nullptr;
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server->httpStarted()) << server->log();
        ASSERT_FALSE(flvName.empty());
        ASSERT_TRUE(mp4Ready);
    }

    // The segment listed last by the playlist, the one that stays listed longest.
    static std::string newestSegment() {
        std::string segment;
        (void)testsupport::eventually(
            [&] {
                HttpRawClient client(server->httpPort());
                const std::string playlist = client.get("/hls/live/tv/stream.m3u8").body;
                const size_t at = playlist.rfind("/hls/live/tv/out-");
                if (at != std::string::npos) segment = playlist.substr(at, playlist.find('\n', at) - at);
                return !segment.empty();
            },
            std::chrono::seconds(60));
        return segment;
    }

    static RtmpTestServer* server;
    static testsupport::SpawnedProgram* publisher;
    static std::string flvName;
    static bool mp4Ready;
};

RtmpTestServer* HttpCloseRequestEndToEnd::server = nullptr;
testsupport::SpawnedProgram* HttpCloseRequestEndToEnd::publisher = nullptr;
std::string HttpCloseRequestEndToEnd::flvName;
bool HttpCloseRequestEndToEnd::mp4Ready = false;

// Each kind of reply after which the server ends the connection, because the request asked for it or
// because the request was refused unread: the reply comes whole, says "Connection: close", whichever
// sender, URL handler or refusal made it, and the connection ends right after it.
TEST_F(HttpCloseRequestEndToEnd, EveryKindOfReplyEndsTheConnectionRightAfterIt) {
    ASSERT_FALSE(newestSegment().empty()) << server->log();
    struct Case {
        const char* kind;
        std::string request;
        const char* status;
        size_t bodyBytes;  // 0: any
    };
    const std::string close = "Connection: close\r\n";
    const std::string head = "HEAD /large.bin HTTP/1.1\r\nHost: media.test\r\n" + close + "\r\n";
    const Case cases[] = {
        {"web file", request("HTTP/1.1", "/index.html", close), "200 OK", kIndex.size()},
        {"web file of HTTP/1.0", request("HTTP/1.0", "/index.html", ""), "200 OK", kIndex.size()},
        {"paced large web file", request("HTTP/1.1", "/large.bin", close), "200 OK", kLargeFile.size()},
        {"HEAD of a web file", head, "200 OK", 0},
        {"missing web file", request("HTTP/1.1", "/missing.png", close), "404 Not Found", 0},
        {"missing web file of HTTP/1.0", request("HTTP/1.0", "/missing.png", ""), "404 Not Found", 0},
        {"VOD FLV file", request("HTTP/1.1", "/vod/" + flvName, close), "200 OK", 0},
        {"VOD MP4 file", request("HTTP/1.1", "/vod/clip.mp4", close), "200 OK", 0},
        {"VOD MP4 file for Flash", request("HTTP/1.1", "/vod/clip.mp4?start=1", close + "Referer: http://a/p.swf\r\n"),
         "200 OK", 0},
        {"missing VOD file", request("HTTP/1.1", "/vod/none.mp4", close), "404 Not Found", 0},
        {"byte range", request("HTTP/1.1", "/vod/clip.mp4", close + "Range: bytes=100-20099\r\n"),
         "206 Partial Content", 20000},
        {"range past the end", request("HTTP/1.1", "/vod/clip.mp4", close + "Range: bytes=900000000-\r\n"),
         "416 Range Not Satisfiable", 0},
        {"unreadable range", request("HTTP/1.1", "/vod/clip.mp4", close + "Range: pages=1-2\r\n"), "400 Bad Request",
         0},
        {"split piece", request("HTTP/1.1", "/vod/clip.mkv.vsplit/1.ada", close), "200 OK", kPiece.size()},
        {"HLS playlist", request("HTTP/1.1", "/hls/live/tv/stream.m3u8", close), "200 OK", 0},
        // Its request is made when its turn comes: on a loaded machine the cases before it may take
        // longer than a segment stays listed.
        {"HLS segment", "", "200 OK", 0},
        {"HEAD of a live FLV stream", "HEAD /flv/live/tv HTTP/1.1\r\nHost: media.test\r\n" + close + "\r\n",
         "200 OK", 0},
        {"HEAD of a live TS stream", "HEAD /ts/live/tv HTTP/1.0\r\nHost: media.test\r\n\r\n", "200 OK", 0},
        {"unpublished live channel", request("HTTP/1.1", "/flv/live/none", close), "404 Not Found", 0},
        {"API reply at once", request("HTTP/1.1", "/client/ListVodFiles/vod", close), "200 OK", 0},
        {"API reply after a job", request("HTTP/1.1", "/client/ListVodInfos", close), "200 OK", 0},
        {"admin API without a login", request("HTTP/1.1", "/admin/ListLiveInfos", close), "401 Unauthorized", 0},
        {"refused request", "OPTIONS * HTTP/1.1\r\nHost: media.test\r\n" + close + "\r\n", "400 Bad Request", 0},
        // Refused before the body is read: the connection ends whatever the request said of it.
        {"chunked body, kept connection", "POST /client/ListVodInfos HTTP/1.1\r\nHost: media.test\r\n"
                                          "Transfer-Encoding: chunked\r\n\r\n",
         "501 Not Implemented", 0},
        {"admin body without a login, kept connection", postRequest("/admin/AddLive", "{\"id\":9}"),
         "401 Unauthorized", 0},
    };
    for (const Case& c : cases) {
        const std::string text = c.request.empty() ? request("HTTP/1.1", newestSegment(), close) : c.request;
        HttpRawClient client(server->httpPort(), kPromptCloseSeconds);
        ASSERT_TRUE(client.send(text)) << c.kind;
        const HttpRawClient::Reply reply =
            text.compare(0, 5, "HEAD ") == 0 ? client.readHeadReply() : client.readReply();
        ASSERT_TRUE(reply.complete) << c.kind;
        EXPECT_EQ(reply.statusLine, std::string("HTTP/1.1 ") + c.status) << c.kind;
        EXPECT_EQ(reply.field("Connection"), "close") << c.kind << "\n" << reply.header;
        if (c.bodyBytes > 0) {
            EXPECT_EQ(reply.body.size(), c.bodyBytes) << c.kind;
        }
        std::string after;
        EXPECT_TRUE(client.waitForClose(&after)) << c.kind << ": the server keeps the connection open";
        EXPECT_EQ(after, "") << c.kind;
    }
}

// A request that keeps the connection (HTTP/1.1 by default, HTTP/1.0 with "keep-alive") is answered
// as always: "Connection: Keep-Alive" where the reply names the connection's fate, nothing in the
// replies that never did (refusals, not found), never "close"; and the next request on the connection
// is answered too.
TEST_F(HttpCloseRequestEndToEnd, KeptConnectionsStillSayKeepAliveAndServeTheNextRequest) {
    struct Case {
        std::string request;
        const char* status;
        const char* connection;  // the reply's Connection field, "" for none
    };
    const std::string keep = "Connection: keep-alive\r\n";
    const Case cases[] = {
        {request("HTTP/1.1", "/index.html", ""), "200 OK", "Keep-Alive"},
        {request("HTTP/1.1", "/index.html", keep), "200 OK", "Keep-Alive"},
        {request("HTTP/1.0", "/index.html", keep), "200 OK", "Keep-Alive"},
        {request("HTTP/1.0", "/vod/clip.mp4", "Connection: Keep-Alive\r\n"), "200 OK", "Keep-Alive"},
        {request("HTTP/1.1", "/missing.png", ""), "404 Not Found", ""},
        {request("HTTP/1.0", "/missing.png", keep), "404 Not Found", ""},
        {request("HTTP/1.1", "/vod/none.mp4", ""), "404 Not Found", ""},
        {request("HTTP/1.1", "/vod/clip.mp4", "Range: bytes=900000000-\r\n"), "416 Range Not Satisfiable", ""},
        {request("HTTP/1.1", "/admin/ListLiveInfos", ""), "401 Unauthorized", ""},
        {"OPTIONS * HTTP/1.1\r\nHost: media.test\r\n\r\n", "400 Bad Request", ""},
    };
    for (const Case& c : cases) {
        HttpRawClient client(server->httpPort());
        const HttpRawClient::Reply reply = client.exchange(c.request);
        ASSERT_TRUE(reply.complete) << c.request;
        EXPECT_EQ(reply.statusLine, std::string("HTTP/1.1 ") + c.status) << c.request;
        EXPECT_EQ(reply.field("Connection"), c.connection) << c.request << reply.header;
        EXPECT_EQ(client.get("/index.html").body, kIndex) << c.request;
    }
}

// Requests pipelined behind one that ends the connection get nothing, whichever way its reply is made:
// at once on the event loop, on the connection's line, or after a job.
TEST_F(HttpCloseRequestEndToEnd, RequestsPipelinedBehindACloseAreNotAnswered) {
    const std::vector<std::string> targets = {"/index.html", "/vod/" + flvName, "/client/ListVodInfos"};
    for (const std::string& target : targets) {
        HttpRawClient client(server->httpPort(), kPromptCloseSeconds);
        ASSERT_TRUE(client.send(request("HTTP/1.1", target, "Connection: close\r\n") + request("HTTP/1.1", "/index.html", "") +
                                request("HTTP/1.0", "/missing", "Connection: keep-alive\r\n")));
        const HttpRawClient::Reply reply = client.readReply();
        ASSERT_TRUE(reply.complete) << target;
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << target;
        std::string after;
        EXPECT_TRUE(client.waitForClose(&after)) << target;
        EXPECT_EQ(after, "") << target << ": a pipelined request was answered";
    }
}

// curl with "-H Connection: close" and with --http1.0: each transfer's reply says close, a not-found
// one too, and curl opens a new connection for the next transfer instead of reusing the one the server
// ends. With keep-alive, HTTP/1.0 reuses it, and no reply says close.
TEST_F(HttpCloseRequestEndToEnd, CurlSeesCloseAndOpensANewConnectionForEachTransfer) {
    struct Case {
        std::vector<std::string> options;
        const char* transfers;  // http_code and num_connects of the three transfers
        size_t closes;          // replies that say "Connection: close"
        size_t keepAlives;      // replies that say "Connection: Keep-Alive"
    };
    const Case cases[] = {
        {{"-H", "Connection: close"}, "200 1\n200 1\n404 1\n", 3, 0},
        {{"--http1.0"}, "200 1\n200 1\n404 1\n", 3, 0},
        {{"--http1.0", "-H", "Connection: keep-alive"}, "200 1\n200 0\n404 0\n", 0, 2},
    };
    const auto count = [](const std::string& headers, const std::string& field) {
        size_t found = 0;
        for (size_t at = headers.find(field); at != std::string::npos; at = headers.find(field, at + 1)) ++found;
        return found;
    };
    for (const Case& c : cases) {
        testsupport::TempFolder files;
        std::vector<std::string> arguments = {"curl", "-s", "--max-time", "20", "-D", files.file("headers"),
                                              "-w", "%{http_code} %{num_connects}\\n"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        for (const std::string& target : {std::string("/index.html"), "/vod/" + flvName, std::string("/missing.png")}) {
            arguments.insert(arguments.end(), {"-o", "/dev/null", server->httpUrl(target)});
        }
        std::string output;
        ASSERT_EQ(runProgram(arguments, output), 0) << c.options.back();
        EXPECT_EQ(output, c.transfers) << c.options.back();
        const std::string headers = readWholeFile(files.file("headers"));
        EXPECT_EQ(count(headers, "\r\nConnection: close\r\n"), c.closes) << headers;
        EXPECT_EQ(count(headers, "\r\nConnection: Keep-Alive\r\n"), c.keepAlives) << headers;
    }
}

// A live stream has no end of its own: a player that asks to close after the reply (as ffmpeg does)
// keeps getting the stream, with the header it always had.
TEST_F(HttpCloseRequestEndToEnd, LiveStreamsPlayOnForAPlayerThatAsksToClose) {
    ASSERT_FALSE(newestSegment().empty()) << server->log();
    for (const char* target : {"/flv/live/tv", "/ts/live/tv"}) {
        HttpRawClient client(server->httpPort());
        ASSERT_TRUE(client.send(request("HTTP/1.1", target, "Connection: close\r\n")));
        const HttpRawClient::Reply head = client.readHeadReply();
        ASSERT_TRUE(head.complete) << target;
        EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK") << target;
        EXPECT_EQ(head.field("Connection"), "") << target;
        EXPECT_TRUE(client.waitForBytes(128 * 1024)) << target << ": the stream stopped";
    }
}

}  // namespace
