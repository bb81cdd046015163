// The client API in this process: the six forwarded commands (and only those), and ListVodFiles with
// its filter, its JSON forms and its refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/JsonText.h"
#include "http/HttpClientAPIHandler.h"
#include "tests/http/HttpRawClient.h"
#include "tests/http/HttpTestPort.h"

namespace {

// The fixture has "movies" with a data path under the port root and "plain" without one. Its files
// cover a mixed-case extension, a nested folder, a non-ASCII name, a non-media file and a file
// under conf outside both apps. One client connection serves every request of a test.
class HttpClientApiTest : public testing::Test {
protected:
    void SetUp() override {
        // Built in SetUp because the data path needs port.root(). Declared after port, vod and
        // client are destroyed before it.
        vod = std::make_unique<ScopedVodApplications>(
            port, "<vods><vod id=\"1\" appname=\"movies\" datapath=\"" + port.root() +
                      "media\" /><vod id=\"2\" appname=\"plain\" /></vods>");
        for (const char* name : {"media/2016/a.mp4", "media/2016/b.flv", "media/2016/c.MP4", "media/2016/deep/d.mp4",
                                 "media/2016/中文.mp4", "media/only/notes.txt", "data/plain/x.flv", "conf/secret.xml"}) {
            port.writeFile(name, "x");
        }
        // Two empty folders: "empty" is listed inside 2016 and "void" inside movies, yet asking
        // for either one itself gives 404.
        ASSERT_EQ(::mkdir((port.root() + "media/2016/empty").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((port.root() + "media/void").c_str(), 0755), 0);
        port.handlers.install(HttpUrlHandlerRegistry::kClient, std::make_unique<HttpClientAPIHandler>());
        ASSERT_TRUE(port.start());
        client = std::make_unique<HttpRawClient>(port.port());
    }

    HttpRawClient::Reply ask(const std::string& request) {
        HttpRawClient::Reply reply = client->exchange(request);
        // Every request goes through ask, so each one also checks that no Set-Cookie field is
        // sent.
        EXPECT_EQ(reply.field("Set-Cookie"), "") << "the client API sets no cookie";
        return reply;
    }
    // "<status>" for a reply without body, else the body as a sorted list of "name:type" (or "null").
    std::string list(const std::string& target) {
        const HttpRawClient::Reply reply = ask(getRequest(target));
        // substr(9) drops the 9 characters of "HTTP/1.1 ", leaving e.g. "404 Not Found"; a reply
        // with no body stands for a refusal.
        if (reply.body.empty()) return reply.statusLine.substr(9);
        EXPECT_EQ(reply.field("Content-Type"), "text/plain;charset=UTF-8");
        Json::Value value;
        if (!parseJsonText(reply.body, value)) return "not JSON: " + reply.body;
        // A JSON null must be written exactly as "null\n"; any other text that parses to null is
        // reported.
        if (value.isNull()) return reply.body == "null\n" ? "null" : "not compact: " + reply.body;
        std::vector<std::string> entries;
        for (const Json::Value& entry : value) {
            // Type 1 marks a folder and 0 a file in the expected lists (deep:1, a.mp4:0); sorting
            // makes the result independent of directory order.
            entries.push_back(entry["name"].asString() + ":" + std::to_string(entry["type"].asInt()));
            // The first 9 characters are {"name":" only when name is the first key.
            EXPECT_EQ(toJsonText(entry).substr(0, 9), "{\"name\":\"") << "keys in the order name, type";
        }
        std::sort(entries.begin(), entries.end());
        std::string joined;
        for (const std::string& entry : entries) joined += (joined.empty() ? "" : " ") + entry;
        return joined;
    }

    HttpTestPort port;
    std::unique_ptr<ScopedVodApplications> vod;
    std::unique_ptr<HttpRawClient> client;
};

// The filter ".mp4" drops c.MP4 and b.flv, so the match is case-sensitive, while folders are
// always kept. A trailing slash and a percent-encoded name still list. A folder with no matching
// file gives null, but an empty or missing folder gives 404. No app segment gives 400 and an empty
// one 404. A "..", plain or encoded, and a wildcard (* or an encoded ?) give 400.
TEST_F(HttpClientApiTest, ListVodFilesListsFoldersAndMatchingFiles) {
    struct Case {
        const char* target;
        const char* result;
    };
    const Case cases[] = {
        {"/client/ListVodFiles/movies/2016", "a.mp4:0 b.flv:0 c.MP4:0 deep:1 empty:1 中文.mp4:0"},
        {"/client/ListVodFiles/movies/2016?filter=.mp4", "a.mp4:0 deep:1 empty:1 中文.mp4:0"},
        {"/client/ListVodFiles/movies/2016/?filter=.mp4", "a.mp4:0 deep:1 empty:1 中文.mp4:0"},
        {"/client/ListVodFiles/movies/%32016?filter=.mp4", "a.mp4:0 deep:1 empty:1 中文.mp4:0"},  // decoded
        {"/client/ListVodFiles/movies", "2016:1 only:1 void:1"},
        {"/client/ListVodFiles/movies/2016/deep", "d.mp4:0"},
        {"/client/ListVodFiles/plain", "x.flv:0"},  // no data path: data/<app> of the root folder
        {"/client/ListVodFiles/movies/only?filter=.mp4", "null"},
        {"/client/ListVodFilesAnything/movies/only", "notes.txt:0"},  // only the beginning is compared
        // Refusals.
        {"/client/ListVodFiles", "400 Bad Request"},
        {"/client/ListVodFiles/", "404 Not Found"},
        {"/client/ListVodFiles/nosuch", "404 Not Found"},
        {"/client/ListVodFiles/movies/void", "404 Not Found"},
        {"/client/ListVodFiles/movies/2016/empty", "404 Not Found"},
        {"/client/ListVodFiles/movies/missing", "404 Not Found"},
        {"/client/ListVodFiles/movies/..", "400 Bad Request"},
        {"/client/ListVodFiles/plain/../..", "400 Bad Request"},
        {"/client/ListVodFiles/plain/%2e%2e/%2e%2e/conf", "400 Bad Request"},
        {"/client/ListVodFiles/plain/..%2f..%2fconf", "400 Bad Request"},
        {"/client/ListVodFiles/movies/*", "400 Bad Request"},
        {"/client/ListVodFiles/movies/20%3F6", "400 Bad Request"},
        {"/client/ListVodFiles/mov*", "400 Bad Request"},
    };
    for (const Case& c : cases) EXPECT_EQ(list(c.target), c.result) << c.target;
}

// The query is ignored when the command is matched. Other names, another case and an extra path
// segment all get "500 ERROR" to a POST.
TEST_F(HttpClientApiTest, OnlyTheSixQueriesAreForwarded) {
    const HttpRawClient::Reply startup = ask(getRequest("/client/GetStartupInfo"));
    EXPECT_EQ(startup.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(startup.field("Content-Type"), "text/plain;charset=UTF-8");
    EXPECT_EQ(startup.body.substr(0, 13), "{\"http_port\":") << startup.body;
    EXPECT_EQ(ask(getRequest("/client/GetStartupInfo?x=1")).body, startup.body) << "matched without the query";
    for (const char* target : {"/client/IsLogin", "/client/SetStartupInfo", "/client/", "/client/getstartupinfo",
                               "/client/GetStartupInfo/x"}) {
        EXPECT_EQ(ask(postRequest(target, "{}")).statusLine, "HTTP/1.1 500 ERROR") << target;
    }
}

// A reply larger than the connection's send queue goes out in pieces as the queue takes them, instead
// of overflowing the queue, which would close the connection.
TEST(HttpClientApiLargeReplyTest, ListingLargerThanTheSendQueueArrivesWhole) {
    // 65536 is the send-queue size the body must exceed. 1500 names of at least 65 characters each
    // come to about 97500 bytes before any JSON around them.
    HttpTestPort port(65536);
    const ScopedVodApplications vod(
        port, "<vods><vod id=\"1\" appname=\"movies\" datapath=\"" + port.root() + "media\" /></vods>");
    const std::string stem(60, 'n');
    for (int i = 0; i < 1500; ++i) port.writeFile("media/" + stem + std::to_string(i) + ".mp4", "");
    port.handlers.install(HttpUrlHandlerRegistry::kClient, std::make_unique<HttpClientAPIHandler>());
    ASSERT_TRUE(port.start());
    HttpRawClient client(port.port());
    const HttpRawClient::Reply reply = client.get("/client/ListVodFiles/movies");
    // complete is checked before the body, since a connection closed on overflow would leave the
    // body cut short.
    ASSERT_TRUE(reply.complete) << reply.header;
    EXPECT_GT(reply.body.size(), 65536u);
    Json::Value value;
    ASSERT_TRUE(parseJsonText(reply.body, value));
    EXPECT_EQ(value.size(), 1500u);
    // A second request on the same client gets the identical body, so the large reply did not end
    // the connection.
    EXPECT_EQ(client.get("/client/ListVodFiles/movies").body, reply.body) << "the connection stays usable";
}

// The dispatcher confines these two to the media folders for client calls: a folder outside them is
// refused ("error"), whatever the command's form of the answer.
TEST_F(HttpClientApiTest, FileQueriesDoNotReachOutsideTheMediaFolders) {
    // conf holds secret.xml but is neither app's data path. FileIsExist on it gets 500 ERROR, and
    // ListFiles over it with an .xml format must not name the file anywhere in its body.
    const std::string outside = port.root() + "conf";
    const HttpRawClient::Reply exists = ask(postRequest("/client/FileIsExist", "{\"file\":\"" + outside + "/secret.xml\"}"));
    EXPECT_EQ(exists.statusLine, "HTTP/1.1 500 ERROR");
    const HttpRawClient::Reply files = ask(postRequest(
        "/client/ListFiles", "{\"path\":[{\"name\":\"" + outside + "\"}],\"videoFormat\":[{\"name\":\".xml\"}],"
                             "\"currentPage\":1,\"pageCount\":10,\"find\":\"\"}"));
    EXPECT_EQ(files.body.find("secret"), std::string::npos) << files.body;
}

}  // namespace
