// "Connection: close" and HTTP/1.0 at the built zelkhub's HTTP port: every kind of reply says so where
// it names the connection's fate, the server closes the connection as soon as the reply has gone (long
// before the idle sweep, which waits 30 s), requests pipelined behind such a request get no answer, and
// live streams play on. Checked with curl and with raw sockets.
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

    // The first segment the live channel's playlist lists, once it lists one.
    static std::string firstSegment() {
        std::string segment;
        (void)testsupport::eventually(
            [&] {
                HttpRawClient client(server->httpPort());
                const std::string playlist = client.get("/hls/live/tv/stream.m3u8").body;
                const size_t at = playlist.find("/hls/live/tv/out-");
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

// Each kind of reply to a request that ends the connection: the reply comes whole, says
// "Connection: close" where it names the connection at all (replies that never did keep saying
// nothing), and the connection ends right after it.
TEST_F(HttpCloseRequestEndToEnd, EveryKindOfReplyEndsTheConnectionRightAfterIt) {
    const std::string segment = firstSegment();
    ASSERT_FALSE(segment.empty()) << server->log();
    struct Case {
        const char* kind;
        std::string request;
        const char* status;
        const char* connection;  // the reply's Connection field, "" for none
        size_t bodyBytes;        // 0: any
    };
    const std::string close = "Connection: close\r\n";
    const Case cases[] = {
        {"web file", request("HTTP/1.1", "/index.html", close), "200 OK", "close", kIndex.size()},
        {"web file of HTTP/1.0", request("HTTP/1.0", "/index.html", ""), "200 OK", "close", kIndex.size()},
        {"paced large web file", request("HTTP/1.1", "/large.bin", close), "200 OK", "close", kLargeFile.size()},
        {"HEAD of a web file", "HEAD /large.bin HTTP/1.1\r\nHost: media.test\r\n" + close + "\r\n", "200 OK",
         "close", 0},
        {"missing web file", request("HTTP/1.1", "/missing.png", close), "404 Not Found", "", 0},
        {"VOD FLV file", request("HTTP/1.1", "/vod/" + flvName, close), "200 OK", "close", 0},
        {"VOD MP4 file", request("HTTP/1.1", "/vod/clip.mp4", close), "200 OK", "close", 0},
        {"VOD MP4 file for Flash", request("HTTP/1.1", "/vod/clip.mp4?start=1", close + "Referer: http://a/p.swf\r\n"),
         "200 OK", "close", 0},
        {"byte range", request("HTTP/1.1", "/vod/clip.mp4", close + "Range: bytes=100-20099\r\n"),
         "206 Partial Content", "", 20000},
        {"split piece", request("HTTP/1.1", "/vod/clip.mkv.vsplit/1.ada", close), "200 OK", "close", kPiece.size()},
        {"HLS playlist", request("HTTP/1.1", "/hls/live/tv/stream.m3u8", close), "200 OK", "close", 0},
        {"HLS segment", request("HTTP/1.1", segment, close), "200 OK", "close", 0},
        {"API reply at once", request("HTTP/1.1", "/client/ListVodFiles/vod", close), "200 OK", "", 0},
        {"API reply after a job", request("HTTP/1.1", "/client/ListVodInfos", close), "200 OK", "", 0},
        {"refused request", "OPTIONS * HTTP/1.1\r\nHost: media.test\r\n" + close + "\r\n", "400 Bad Request", "", 0},
    };
    for (const Case& c : cases) {
        HttpRawClient client(server->httpPort(), kPromptCloseSeconds);
        ASSERT_TRUE(client.send(c.request)) << c.kind;
        const HttpRawClient::Reply reply =
            c.request.compare(0, 5, "HEAD ") == 0 ? client.readHeadReply() : client.readReply();
        ASSERT_TRUE(reply.complete) << c.kind;
        EXPECT_EQ(reply.statusLine, std::string("HTTP/1.1 ") + c.status) << c.kind;
        EXPECT_EQ(reply.field("Connection"), c.connection) << c.kind << "\n" << reply.header;
        if (c.bodyBytes > 0) {
            EXPECT_EQ(reply.body.size(), c.bodyBytes) << c.kind;
        }
        std::string after;
        EXPECT_TRUE(client.waitForClose(&after)) << c.kind << ": the server keeps the connection open";
        EXPECT_EQ(after, "") << c.kind;
    }
}

// A request that keeps the connection (HTTP/1.1 by default, HTTP/1.0 with "keep-alive") is answered
// "Connection: Keep-Alive" as always, and the next request on the connection is answered too.
TEST_F(HttpCloseRequestEndToEnd, KeptConnectionsStillSayKeepAliveAndServeTheNextRequest) {
    const std::vector<std::string> requests = {
        request("HTTP/1.1", "/index.html", ""),
        request("HTTP/1.1", "/index.html", "Connection: keep-alive\r\n"),
        request("HTTP/1.0", "/index.html", "Connection: keep-alive\r\n"),
        request("HTTP/1.0", "/vod/clip.mp4", "Connection: Keep-Alive\r\n"),
    };
    for (const std::string& first : requests) {
        HttpRawClient client(server->httpPort());
        const HttpRawClient::Reply reply = client.exchange(first);
        ASSERT_TRUE(reply.complete) << first;
        EXPECT_EQ(reply.field("Connection"), "Keep-Alive") << first;
        EXPECT_EQ(client.get("/index.html").body, kIndex) << first;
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

// curl with "-H Connection: close" and with --http1.0: each transfer's reply says close, and curl opens a
// new connection for the next transfer instead of reusing the one the server ends. With keep-alive,
// HTTP/1.0 reuses it.
TEST_F(HttpCloseRequestEndToEnd, CurlSeesCloseAndOpensANewConnectionForEachTransfer) {
    struct Case {
        std::vector<std::string> options;
        const char* connections;  // num_connects of the two transfers
        const char* connection;   // the Connection field of both replies
    };
    const Case cases[] = {
        {{"-H", "Connection: close"}, "200 1\n200 1\n", "Connection: close"},
        {{"--http1.0"}, "200 1\n200 1\n", "Connection: close"},
        {{"--http1.0", "-H", "Connection: keep-alive"}, "200 1\n200 0\n", "Connection: Keep-Alive"},
    };
    for (const Case& c : cases) {
        testsupport::TempFolder files;
        std::vector<std::string> arguments = {"curl", "-s", "--max-time", "20", "-D", files.file("headers"),
                                              "-w", "%{http_code} %{num_connects}\\n"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        for (const std::string& target : {std::string("/index.html"), "/vod/" + flvName}) {
            arguments.insert(arguments.end(), {"-o", "/dev/null", server->httpUrl(target)});
        }
        std::string output;
        ASSERT_EQ(runProgram(arguments, output), 0) << c.options.back();
        EXPECT_EQ(output, c.connections) << c.options.back();
        const std::string headers = readWholeFile(files.file("headers"));
        const std::string field = std::string("\r\n") + c.connection + "\r\n";
        const size_t first = headers.find(field);
        ASSERT_NE(first, std::string::npos) << headers;
        EXPECT_NE(headers.find(field, first + 1), std::string::npos) << "both replies: " << headers;
    }
}

// A live stream has no end of its own: a player that asks to close after the reply (as ffmpeg does)
// keeps getting the stream, with the header it always had.
TEST_F(HttpCloseRequestEndToEnd, LiveStreamsPlayOnForAPlayerThatAsksToClose) {
    ASSERT_FALSE(firstSegment().empty()) << server->log();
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
