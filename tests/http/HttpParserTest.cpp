// The request parser: request line, header fields (names in any case), query parameters, and what it
// refuses.
#include <gtest/gtest.h>

#include <string>

#include "http/HttpParser.h"

namespace {

// The parser gets a pointer and a length, so it reads just these bytes and needs no terminating
// zero.
HttpParser parse(const std::string& text) { return HttpParser(text.data(), static_cast<int>(text.size())); }

TEST(HttpParserTest, GetWithQueryGivesPathParametersAndMethod) {
    HttpParser parser = parse("GET /live/a.flv?start=30&token=x HTTP/1.1\r\nHost: media\r\n\r\n");
    EXPECT_EQ(parser.getUrl(), "/live/a.flv");
    EXPECT_EQ(parser.getParameter("start"), "30");
    EXPECT_EQ(parser.getParameter("token"), "x");
    // A missing name and an empty value both read as the empty string, so they cannot be told
    // apart.
    EXPECT_EQ(parser.getParameter("absent"), "");
    // getMethod gives 1 for GET and, below, 2 for POST; 0 comes with a refused request line.
    EXPECT_EQ(parser.getMethod(), 1);
    EXPECT_EQ(parser.getHeader("Host"), "media");
}

TEST(HttpParserTest, PostGivesPathAndItsContentLength) {
    HttpParser parser = parse("POST /admin/AddLive HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n{\"a\":1234}xx");
    EXPECT_EQ(parser.getUrl(), "/admin/AddLive");
    EXPECT_EQ(parser.getMethod(), 2);
    EXPECT_EQ(parser.getContentLength(), 12u);
}

TEST(HttpParserTest, OtherMethodsAndIncompleteHeadersParseToNothing) {
    // In turn: an unknown method, a method in lower case, a header without its closing blank line,
    // a bare method, and empty input. None of them yields header fields either, unlike a refused
    // request line whose header is whole.
    for (const char* text : {"PUT /x HTTP/1.1\r\nHost: h\r\n\r\n", "get /x HTTP/1.1\r\nHost: h\r\n\r\n", "GET /x HTTP/1.1\r\nHost: h\r\n", "GET", ""}) {
        HttpParser parser = parse(text);
        EXPECT_EQ(parser.getUrl(), "") << text;
        EXPECT_EQ(parser.getHeader("Host"), "") << text;
        EXPECT_EQ(parser.getMethod(), 0) << text;
    }
    // A null pointer with a nonzero length still parses to an empty path.
    HttpParser nothing(nullptr, 10);
    EXPECT_EQ(nothing.getUrl(), "");
}

TEST(HttpParserTest, HeadIsReadAsGetWithItsOwnMethodAndNoBody) {
    HttpParser parser = parse("HEAD /hls/live/a/stream.m3u8?token=t HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(parser.getUrl(), "/hls/live/a/stream.m3u8");
    EXPECT_EQ(parser.getParameter("token"), "t");
    EXPECT_EQ(parser.getHeader("Host"), "h");
    EXPECT_EQ(parser.getMethod(), HttpParser::kHead);
    EXPECT_EQ(parser.getContentLength(), 0u) << "no body is looked for after HEAD";
}

TEST(HttpParserTest, RequestLineWithoutVersionOrAResponseLineIsRefusedButHeadersStay) {
    HttpParser noVersion = parse("GET /xyz/abc\r\nHost: media\r\n\r\n");
    EXPECT_EQ(noVersion.getUrl(), "");
    EXPECT_EQ(noVersion.getHeader("Host"), "media");
    HttpParser response = parse("HTTP/1.1 200 OK\r\nServer: s\r\n\r\n");
    EXPECT_EQ(response.getUrl(), "");
    EXPECT_EQ(response.getHeader("Server"), "s");
    // "GET  HTTP" has nine characters, one fewer than the ten a request line needs.
    EXPECT_EQ(parse("GET  HTTP\r\nHost: h\r\n\r\n").getUrl(), "") << "a line under 10 characters";
}

TEST(HttpParserTest, HeaderFields) {
    // An apostrophe is an ordinary character.
    HttpParser apostrophe = parse("GET /x HTTP/1.1\r\nUser-Agent: it's me\r\nHost: h\r\n\r\n");
    EXPECT_EQ(apostrophe.getUrl(), "/x");
    EXPECT_EQ(apostrophe.getHeader("User-Agent"), "it's me");
    // Names match in any case; the first of two lines of one name counts.
    HttpParser cases = parse("GET /x HTTP/1.1\r\nhost: lower\r\nCookie: a=1\r\ncookie: b=2\r\n\r\n");
    EXPECT_EQ(cases.getHeader("Host"), "lower");
    EXPECT_EQ(cases.getHeader("HOST"), "lower");
    EXPECT_EQ(cases.getCookie(), "a=1");
    // Blanks and tabs around a value are optional (RFC 9112): "B:2" is read as "B: 2" is; the blanks
    // inside a value stay.
    HttpParser blanks = parse("GET /x HTTP/1.1\r\nA: 1\r\nB:2\r\nC: 3\r\nX:  two  blanks \t\r\nY:\r\n\r\n");
    EXPECT_EQ(blanks.getHeader("A"), "1");
    EXPECT_EQ(blanks.getHeader("B"), "2");
    EXPECT_EQ(blanks.getHeader("C"), "3");
    EXPECT_EQ(blanks.getHeader("X"), "two  blanks");
    // An empty value reads as "", the same as a field that is absent.
    EXPECT_EQ(blanks.getHeader("Y"), "");
    // A line without a colon ends the scan.
    HttpParser stop = parse("GET /x HTTP/1.1\r\nA: 1\r\nno colon\r\nC: 3\r\n\r\n");
    EXPECT_EQ(stop.getHeader("A"), "1");
    EXPECT_EQ(stop.getHeader("C"), "");
    // Content-Length follows the same rules: its name matches in any case, and the blank after the
    // colon is optional.
    EXPECT_EQ(parse("POST /x HTTP/1.1\r\ncontent-length: 7\r\n\r\n").getContentLength(), 7u);
    EXPECT_EQ(parse("POST /x HTTP/1.1\r\nContent-Length:7\r\n\r\n").getContentLength(), 7u);
}

TEST(HttpParserTest, QueryParameters) {
    struct Case {
        const char* query;
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"&a=1", "a", "1"},            // one leading "&" is dropped
        {"a=1&_b=2", "b", "2"},        // characters other than letters, "%" and "+" start no name
        {"a=1&_b=2", "a", "1"},
        {"x", "x", ""},                // no "=": no parameter
        {"", "a", ""},
        {"a=%41+b", "a", "%41+b"},     // no decoding
        {"a=&b=1", "a", ""},           // an empty value
        {"a=&b=1", "b", "1"},
        {"a=b=c", "a", "b=c"},         // "=" inside a value
        {"a=1&a=2", "a", "1"},         // the first value of a name counts
        {"flag&start=30", "start", "30"},  // a name without value does not hide the next parameter
        {"flag&start=30", "flag&start", ""},
    };
    // Each query becomes the target's query, between "/p?" and the blank before the version, and
    // that blank must end the last value.
    for (const Case& c : cases) {
        const std::string text = std::string("GET /p?") + c.query + " HTTP/1.1\r\nHost: h\r\n\r\n";
        EXPECT_EQ(parse(text).getParameter(c.name), c.value) << c.query << " " << c.name;
    }
    // HttpParamParser reads a bare query of the given length. A second parse replaces what the
    // first found, so a is gone once c=3 is read.
    HttpParamParser direct("a=1&b=2", 7);
    EXPECT_EQ(direct.get("b"), "2");
    direct.parse("c=3", 3);
    EXPECT_EQ(direct.get("a"), "");
    EXPECT_EQ(direct.get("c"), "3");
}

TEST(HttpParserTest, LongRequestLineIsCutBeforeItIsRead) {
    const std::string target(40000, 'a');
    // Cut to 32767 characters, the line loses its version and is refused.
    EXPECT_EQ(parse("GET /" + target + " HTTP/1.1\r\nHost: h\r\n\r\n").getUrl(), "");
    const std::string fits(32000, 'b');
    // "GET /", 32000 characters and " HTTP/1.1" make 32014, under the 32767 cut, so the whole path
    // comes back.
    EXPECT_EQ(parse("GET /" + fits + " HTTP/1.1\r\nHost: h\r\n\r\n").getUrl(), "/" + fits);
}

TEST(HttpParserTest, LengthAnalysis) {
    int header = 0;
    uint32_t content = 0;
    const std::string post = "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    // The header is 18 + 19 + 2 = 39 bytes: the request line, the Content-Length line and the
    // blank line. analyze returns header plus body, 44, and fills in both lengths.
    EXPECT_EQ(HttpLengthAnaly::analyze(post.data(), static_cast<int>(post.size()), &header, &content), 39 + 5);
    EXPECT_EQ(header, 39);
    EXPECT_EQ(content, 5u);
    const std::string get = "GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    // GET has no body, so the whole request is the 38-byte header alone.
    EXPECT_EQ(HttpLengthAnaly::analyze(get.data(), static_cast<int>(get.size()), &header, &content), 38);
    EXPECT_EQ(content, 0u) << "no body is looked for after GET";
    // 0 comes while the header is not yet whole. -1 comes for PUT, and also for the two bytes
    // "GE", so part of a method is not taken as a header still to come.
    EXPECT_EQ(HttpLengthAnaly::analyze("GET /a HTTP/1.1\r\n", 17, &header, &content), 0);
    EXPECT_EQ(HttpLengthAnaly::analyze("PUT /a HTTP/1.1\r\n\r\n", 19, &header, &content), -1);
    EXPECT_EQ(HttpLengthAnaly::analyze("GE", 2, &header, &content), -1);
}

// Parsing and a later getCookie run on a copy of the caller's text. Comparing the copy with the
// text afterwards catches any byte the parser writes into that buffer.
TEST(HttpParserTest, CallersTextIsLeftAsItWas) {
    const std::string text = "GET /x?a=1 HTTP/1.1\r\nHost: h\r\nCookie: c=d\r\n\r\n";
    std::string copy = text;
    HttpParser parser(copy.data(), static_cast<int>(copy.size()));
    EXPECT_EQ(parser.getCookie(), "c=d");
    EXPECT_EQ(copy, text);
}

}  // namespace
