// The header of a reply after which the connection closes: "Connection: close" is added once, after
// the other fields, unless a field of that name (in any case) already names the connection's fate.
#include <gtest/gtest.h>

#include <string>

#include "http/HttpReplies.h"

namespace {

TEST(HttpRepliesTest, AClosingReplyHeaderSaysCloseOnce) {
    const struct {
        const char* kind;
        std::string header;
        std::string said;
    } cases[] = {
        {"status alone", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"no field at all", "HTTP/1.1 304 Not Modified\r\n\r\n", "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n"},
        {"says close already", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\n",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\n"},
        {"in another case, with blanks before the colon", "HTTP/1.1 200 OK\r\nconnection : close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nconnection : close\r\n\r\n"},
        {"a field whose name only ends in Connection", "HTTP/1.1 200 OK\r\nProxy-Connection: keep-alive\r\n\r\n",
         "HTTP/1.1 200 OK\r\nProxy-Connection: keep-alive\r\nConnection: close\r\n\r\n"},
        {"a value that holds the word", "HTTP/1.1 200 OK\r\nX-Note: Connection: kept\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX-Note: Connection: kept\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(headerSayingClose(c.header), c.said) << c.kind;
    }
}

}  // namespace
