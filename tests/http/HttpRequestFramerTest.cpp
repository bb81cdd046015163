// Framing of requests out of received bytes: header end, decoded target, bodies, and the limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/HttpRequestFramer.h"
#include "tests/support/LogCapture.h"

namespace {

using Kind = HttpRequestFramer::Result::Kind;

HttpRequestFramer::Result frame(const std::string& bytes) { return HttpRequestFramer::frame(bytes.data(), bytes.size()); }

TEST(HttpRequestFramerTest, CompleteRequestsAndWhatWaitsForMore) {
    struct Case {
        std::string bytes;
        Kind kind;
        size_t trailing;  // bytes after the framed request
        const char* url;
        const char* body;
    };
    const std::string get = "GET /a%20b/%E4%BD%A0.mp4?x=%41 HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string post = "POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    const Case cases[] = {
        // The target is decoded ("%" and two hex digits, either case); "+" stays.
        {get, Kind::kPacket, 0, "/a b/\xE4\xBD\xA0.mp4?x=A", ""},
        {"GET /a+b%zz%4 HTTP/1.1\r\n\r\n", Kind::kPacket, 0, "/a+b%zz%4", ""},
        // Two requests in one receive: the first is framed, the rest stays.
        {get + get, Kind::kPacket, get.size(), "/a b/\xE4\xBD\xA0.mp4?x=A", ""},
        // A header cut anywhere waits.
        {get.substr(0, 10), Kind::kNeedMore, 0, "", ""},
        {get.substr(0, get.size() - 1), Kind::kNeedMore, 0, "", ""},
        // A body waits until all of it is there, then comes whole.
        {post + "01234", Kind::kNeedMore, 0, "", ""},
        {post + "0123456789GET", Kind::kPacket, 3, "/p", "0123456789"},
        // Field names in any case, blanks around the value.
        {"POST /p HTTP/1.1\r\ncontent-LENGTH:   3 \r\n\r\nabc", Kind::kPacket, 0, "/p", "abc"},
        {"POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Kind::kPacket, 0, "/p", ""},
        // Only the first Content-Length counts.
        {"POST /p HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", Kind::kPacket, 1, "/p", "a"},
        // A target between the first and the last blank; one blank only: everything after it.
        {"GET /a b HTTP/1.1\r\n\r\n", Kind::kPacket, 0, "/a b", ""},
        {"GET /x\r\n\r\n", Kind::kPacket, 0, "/x", ""},
        // Two blanks with nothing between: an empty target (refused by the request entry).
        {"GET  HTTP/1.1\r\n\r\n", Kind::kPacket, 0, "", ""},
    };
    for (const Case& c : cases) {
        HttpRequestFramer::Result result = frame(c.bytes);
        ASSERT_EQ(result.kind, c.kind) << c.bytes;
        if (c.kind != Kind::kPacket) continue;
        EXPECT_EQ(result.consumed, c.bytes.size() - c.trailing) << c.bytes;
        EXPECT_TRUE(result.packet->valid) << c.bytes;
        EXPECT_EQ(result.packet->url, c.url) << c.bytes;
        EXPECT_EQ(result.packet->body, c.body) << c.bytes;
        EXPECT_EQ(result.packet->header, c.bytes.substr(0, c.bytes.find("\r\n\r\n") + 4));
    }
}

TEST(HttpRequestFramerTest, UnusableHeadersGiveInvalidPackets) {
    testsupport::LogCapture log;
    HttpRequestFramer::Result empty = frame("\r\n\r\n");
    ASSERT_EQ(empty.kind, Kind::kPacket);
    EXPECT_FALSE(empty.packet->valid);
    EXPECT_EQ(empty.consumed, 4u);
    EXPECT_TRUE(log.contains("header is not correct: "));
    HttpRequestFramer::Result noBlank = frame("GARBAGE\r\nHost: h\r\n\r\n");
    ASSERT_EQ(noBlank.kind, Kind::kPacket);
    EXPECT_FALSE(noBlank.packet->valid);
    EXPECT_TRUE(log.contains("The first line of http header is not correct"));
}

TEST(HttpRequestFramerTest, RefusedRequests) {
    struct Case {
        std::string bytes;
        Kind kind;
        const char* status;
    };
    const std::string big = std::to_string(HttpRequestFramer::kMaxBodyBytes + 1);
    const std::string upload = std::to_string(HttpRequestFramer::kMaxUploadBodyBytes);
    const Case cases[] = {
        {"POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Kind::kRefuse, "400 Bad Request"},
        {"POST /p HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", Kind::kRefuse, "400 Bad Request"},
        {"POST /p HTTP/1.1\r\nContent-Length: \r\n\r\n", Kind::kRefuse, "400 Bad Request"},
        {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", Kind::kRefuse,
         "501 Not Implemented"},
        {"POST /p HTTP/1.1\r\nContent-Length: " + big + "\r\n\r\n", Kind::kRefuse, "413 Payload Too Large"},
        {"POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999999999\r\n\r\n", Kind::kRefuse,
         "413 Payload Too Large"},
        // Admin uploads may carry 64 MiB, and no more.
        {"POST /admin/UploadVodFile/a/b HTTP/1.1\r\nContent-Length: " + big + "\r\n\r\n", Kind::kNeedMore, ""},
        {"POST /admin/UploadVodFile/a/b HTTP/1.1\r\nContent-Length: " + upload + "1\r\n\r\n", Kind::kRefuse,
         "413 Payload Too Large"},
    };
    for (const Case& c : cases) {
        HttpRequestFramer::Result result = frame(c.bytes);
        EXPECT_EQ(result.kind, c.kind) << c.bytes;
        EXPECT_STREQ(result.status, c.status) << c.bytes;
        // Only the upload's 413 can be mended by the client, and says how: in pieces.
        const bool uploadTooLarge = c.bytes.find("/admin/Upload") != std::string::npos && c.kind == Kind::kRefuse;
        EXPECT_STREQ(result.reason, uploadTooLarge ? HttpRequestFramer::kUploadTooLarge : "") << c.bytes;
    }
}

// The body check sees a request with a body once its header is complete, and only such a request: a
// refusal comes before any body byte, whatever the announced length.
TEST(HttpRequestFramerTest, TheBodyCheckRefusesBeforeTheBody) {
    std::vector<std::string> asked;
    const HttpRequestFramer::BodyCheck check = [&](const HTTPPacket& head) {
        asked.push_back(head.url);
        return head.header.find("Authorization") != std::string::npos;
    };
    const std::string upload = "POST /admin/UploadVodFile/a/b HTTP/1.1\r\nContent-Length: 67108864\r\n";
    const std::string refused = upload + "\r\n";
    HttpRequestFramer::Result result = HttpRequestFramer::frame(refused.data(), refused.size(), check);
    EXPECT_EQ(result.kind, Kind::kRefuse);
    EXPECT_STREQ(result.status, "401 Unauthorized");
    const std::string admitted = upload + "Authorization: Basic x\r\n\r\nfirst bytes";
    EXPECT_EQ(HttpRequestFramer::frame(admitted.data(), admitted.size(), check).kind, Kind::kNeedMore);
    const std::string bodyless = "GET /admin/IsLogin HTTP/1.1\r\n\r\n";
    EXPECT_EQ(HttpRequestFramer::frame(bodyless.data(), bodyless.size(), check).kind, Kind::kPacket);
    EXPECT_EQ(asked, (std::vector<std::string>{"/admin/UploadVodFile/a/b", "/admin/UploadVodFile/a/b"}));
}

// HTTP/1.1 keeps a connection unless the request says "close"; HTTP/1.0 only when it says
// "keep-alive", an earlier version never; a request line without a readable version keeps it.
TEST(HttpRequestFramerTest, WhetherTheRequestEndsTheConnection) {
    struct Case {
        const char* requestLine;
        const char* fields;  // header lines after Host, each ending in "\r\n"
        bool closes;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1", "", false},
        {"GET / HTTP/1.1", "Connection: close\r\n", true},
        {"GET / HTTP/1.1", "connection:CLOSE \r\n", true},
        {"GET / HTTP/1.1", "Connection: keep-alive\r\n", false},
        {"GET / HTTP/1.1", "Connection: TE, close\r\n", true},
        // A token list is read by its items: neither "closer" nor a close inside another header counts.
        {"GET / HTTP/1.1", "Connection: closer\r\nX-Connection: close\r\n", false},
        // Every Connection line counts.
        {"GET / HTTP/1.1", "Connection: Upgrade\r\nConnection: close\r\n", true},
        {"HEAD / HTTP/1.1", "Connection: close\r\n", true},
        {"GET / HTTP/2.0", "", false},
        {"GET / HTTP/1.0", "", true},
        {"GET / HTTP/1.0", "Connection: keep-alive\r\n", false},
        {"GET / HTTP/1.0", "Connection: Keep-Alive\r\n", false},
        {"GET / HTTP/1.0", "Connection: keep-alive, close\r\n", true},
        {"GET / HTTP/0.9", "Connection: keep-alive\r\n", true},
        {"GET /x", "", false},
        {"GET /x", "Connection: close\r\n", true},
        {"GET / HTTP/1.0x", "", false},
        {"GET / http/1.0", "", false},
    };
    for (const Case& c : cases) {
        const std::string request = std::string(c.requestLine) + "\r\nHost: h\r\n" + c.fields + "\r\n";
        HttpRequestFramer::Result result = frame(request);
        ASSERT_EQ(result.kind, Kind::kPacket) << request;
        EXPECT_EQ(result.packet->closesConnection, c.closes) << request;
    }
    const std::string post = "POST /p HTTP/1.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\nab";
    EXPECT_TRUE(frame(post).packet->closesConnection) << "a request with a body likewise";
}

TEST(HttpRequestFramerTest, HeaderBeyondItsLimitIsDropped) {
    const std::string endless = "GET / HTTP/1.1\r\nX: " + std::string(HttpRequestFramer::kMaxHeaderBytes, 'a');
    EXPECT_EQ(frame(endless.substr(0, HttpRequestFramer::kMaxHeaderBytes - 1)).kind, Kind::kNeedMore);
    EXPECT_EQ(frame(endless).kind, Kind::kDrop);
    EXPECT_EQ(frame(endless + "\r\n\r\n").kind, Kind::kDrop);
    const std::string fits = "GET / HTTP/1.1\r\nX: " + std::string(HttpRequestFramer::kMaxHeaderBytes - 23, 'a') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), HttpRequestFramer::kMaxHeaderBytes);
    EXPECT_EQ(frame(fits).kind, Kind::kPacket);
}

TEST(HttpRequestFramerTest, NulBytesInTheTargetSurviveDecoding) {
    EXPECT_EQ(HttpRequestFramer::decodeTarget("/index.html%00.png"), std::string("/index.html\0.png", 16));
    EXPECT_EQ(HttpRequestFramer::decodeTarget(std::string("/a\0b", 4)), std::string("/a\0b", 4));
    EXPECT_EQ(HttpRequestFramer::decodeTarget("/%2500"), "/%00") << "an escaped percent sign is no NUL";
    EXPECT_EQ(HttpRequestFramer::decodeTarget("%00%00"), std::string("\0\0", 2));
}

}  // namespace
