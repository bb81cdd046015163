// The admin API in this process: the login with its cookie and the admin kind of the session table,
// forwarding to the command dispatcher, and the file commands with their Range rules and refused names.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

#include "common/ServerUtil.h"
#include "http/HttpAdminAPIHandler.h"
#include "http/HttpSessionTable.h"
#include "server/config/ServerStartupInfo.h"
#include "server/stats/StatisticManager.h"
#include "tests/http/HttpRawClient.h"
#include "tests/http/HttpTestPort.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::readWholeFile;

// Every Set-Cookie of the session must carry exactly these attributes after its id.
const std::string kCookieAttributes = "; HttpOnly; SameSite=Strict";

// Credentials are "user:password" in Base64.
std::string basicLine(const std::string& credentials) {
    return "Authorization: Basic " + ServerUtil::base64Encode(credentials.data(), static_cast<unsigned>(credentials.size())) +
           "\r\n";
}

std::string cookieLine(const std::string& id) { return "Cookie: ZLK_SESSION_ID=" + id + "\r\n"; }

// The session id a reply sets, "" when it sets none; the attributes must follow it.
std::string cookieOf(const HttpRawClient::Reply& reply) {
    const std::string value = reply.field("Set-Cookie");
    const std::string prefix = "ZLK_SESSION_ID=";
    // Returns "" when the reply sets no session cookie. That lets command() expect "" for statuses
    // that must not renew the cookie.
    if (value.compare(0, prefix.size(), prefix) != 0) return "";
    const size_t end = value.find(';');
    // With no ';', end is npos and the remainder is empty, so the attributes check fails. The id
    // returned is then everything after the prefix.
    EXPECT_EQ(value.substr(end == std::string::npos ? value.size() : end), kCookieAttributes) << value;
    return value.substr(prefix.size(), end - prefix.size());
}

// Each test starts with a running port that has the admin handler installed and a session already
// logged in through Basic credentials.
class HttpAdminApiTest : public testing::Test {
protected:
    void SetUp() override {
        // The "vod" application stores files under <root>media. "plain" has no data path, and
        // VodUploadsFollowTheRangeRules shows its files going to data/plain.
        vod = std::make_unique<ScopedVodApplications>(
            port, "<vods><vod id=\"1\" appname=\"vod\" datapath=\"" + port.root() +
                      "media\" /><vod id=\"2\" appname=\"plain\" /></vods>");
        // This creates media/sub, since uploads do not create folders.
        port.writeFile("media/sub/keep.txt", "k");
        port.writeFile("data/plain/old.mp4", "old");
        settings.securityUser = "admin";
        // The colon inside the password checks that the credentials are split at the first colon
        // only.
        settings.securityPassword = "p:w";
        // Tests change settings after the start, and the handler sees the change, as
        // EmptySecuritySettingsCloseTheLogin relies on.
        port.handlers.install(HttpUrlHandlerRegistry::kAdmin, std::make_unique<HttpAdminAPIHandler>(settings, sessions));
        ASSERT_TRUE(port.start());
        client = std::make_unique<HttpRawClient>(port.port());
        const HttpRawClient::Reply login = ask(getRequest("/admin/IsLogin", basicLine("admin:p:w")));
        ASSERT_EQ(login.statusLine, "HTTP/1.1 200 OK");
        session = cookieOf(login);
        // A session id is 36 characters long.
        ASSERT_EQ(session.size(), 36u);
    }

    HttpRawClient::Reply ask(const std::string& request) { return client->exchange(request); }
    // A request of the logged-in console: "<status> <body>".
    std::string command(const std::string& target, const std::string& body = "", const std::string& extra = "") {
        const HttpRawClient::Reply reply = ask(postRequest(target, body, cookieLine(session) + extra));
        // Replies with 200, 201 or 500 must renew the session cookie, and any other status (400,
        // 401, 404) must set none.
        EXPECT_EQ(cookieOf(reply), reply.statusLine.find(" 200 ") != std::string::npos ||
                                           reply.statusLine.find(" 201 ") != std::string::npos ||
                                           reply.statusLine.find(" 500 ") != std::string::npos
                                       ? session
                                       : "")
            << target << ": " << reply.header;
        // substr(9) drops "HTTP/1.1 ", leaving for example "200 OK 10".
        return reply.statusLine.substr(9) + (reply.body.empty() ? "" : " " + reply.body);
    }
    std::string upload(const std::string& target, const std::string& bytes, const std::string& range = "") {
        return command(target, bytes, range.empty() ? "" : "Range: " + range + "\r\n");
    }

    // Members are built in declaration order, so statistics exists before sessions takes it, and
    // port exists before vod and client use it.
    ServerStartupInfo settings;
    StatisticManager statistics;
    HttpSessionTable sessions{statistics};
    HttpTestPort port;
    std::unique_ptr<ScopedVodApplications> vod;
    std::unique_ptr<HttpRawClient> client;
    std::string session;
};

TEST_F(HttpAdminApiTest, LoginSetsTheCookieAndTheCookieAloneServes) {
    EXPECT_EQ(command("/admin/IsLogin"), "200 OK");
    const HttpRawClient::Reply json = ask(getRequest("/admin/GetStartupInfo", cookieLine(session)));
    EXPECT_EQ(json.field("Content-Type"), "text/plain;charset=UTF-8");
    // The startup settings come back as JSON, sent as text/plain, and the cookie is renewed.
    EXPECT_EQ(json.body.substr(0, 14), "{\"http_port\":8") << json.body;
    EXPECT_EQ(cookieOf(json), session);
    // Any name after /admin/ that is not one of the handler's own commands goes to the dispatcher,
    // which answers 500 for an empty, unknown or query-carrying name.
    EXPECT_EQ(command("/admin/"), "500 ERROR") << "the empty name goes to the dispatcher";
    EXPECT_EQ(command("/admin/NoSuchCommand"), "500 ERROR");
    EXPECT_EQ(command("/admin/IsLogin?x=1"), "500 ERROR") << "a query is part of the name";
    EXPECT_EQ(command("/admin/GetAdvFileName"), std::string("200 OK ") + HttpAdminAPIHandler::kAdvFileName);

    // A stale cookie with valid credentials gets a new id.
    const HttpRawClient::Reply renewed =
        ask(getRequest("/admin/IsLogin", cookieLine("stale") + basicLine("admin:p:w")));
    // A stale cookie does not block Basic credentials; a fresh id replaces it.
    EXPECT_EQ(renewed.statusLine, "HTTP/1.1 200 OK");
    EXPECT_NE(cookieOf(renewed), "");
    EXPECT_NE(cookieOf(renewed), session);
}

TEST_F(HttpAdminApiTest, RefusedLoginsGet401WithoutCookie) {
    // The id exists in the session table, but with the HLS viewer kind, so it must not count as an
    // admin login.
    sessions.touch("HLS_viewer", HttpSessionTable::Kind::kHlsViewer);
    const std::string refused[] = {
        "",                                    // nothing at all
        basicLine("admin:wrong"),
        basicLine("root:p:w"),
        basicLine("admin:p"),                  // the password is everything after the first colon
        "Authorization: basic " + ServerUtil::base64Encode("admin:p:w", 9) + "\r\n",  // the scheme's case
        "Authorization: Basic " + ServerUtil::base64Encode("adminpw", 7) + "\r\n",
        cookieLine("unknown-id"),
        cookieLine("HLS_viewer"),              // an HLS viewer's id is no admin login
    };
    for (const std::string& lines : refused) {
        const HttpRawClient::Reply reply = ask(getRequest("/admin/IsLogin", lines));
        // Refusals carry neither a cookie nor a WWW-Authenticate challenge.
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 401 Unauthorized") << lines;
        EXPECT_EQ(reply.field("Set-Cookie"), "") << lines;
        EXPECT_EQ(reply.field("WWW-Authenticate"), "") << lines;
    }
}

// The login of a request with a body is checked once its header is complete: an unauthenticated upload
// is refused before any of its 64 MiB is read, and only a logged-in console gets the upload cap.
TEST_F(HttpAdminApiTest, AnUnauthenticatedUploadIsRefusedBeforeItsBody) {
    // The Content-Length of 67108864 announces 64 MiB.
    const std::string header = "POST /admin/UploadVodFile/vod/big.mp4 HTTP/1.1\r\nHost: h\r\nContent-Length: 67108864\r\n";
    for (const std::string& lines : {std::string(), basicLine("admin:wrong"), cookieLine("unknown-id")}) {
        HttpRawClient stranger(port.port());
        ASSERT_TRUE(stranger.send(header + lines + "\r\n"));
        const HttpRawClient::Reply reply = stranger.readReply();
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 401 Unauthorized") << lines;
        // The server answers as soon as the header is in and then closes, since it will not read
        // the body.
        EXPECT_TRUE(stranger.waitForClose()) << "the body that follows cannot be framed";
    }
    // The console's own upload of the same announced size waits for its body instead.
    HttpRawClient console(port.port());
    // Only 4 KiB of the announced body is sent. The connection stays open waiting for the rest,
    // while the fixture's own client is still served.
    ASSERT_TRUE(console.send(header + cookieLine(session) + "\r\n" + std::string(4096, 'v')));
    EXPECT_EQ(command("/admin/IsLogin"), "200 OK");
    struct stat info {};
    // No partial file appears while the body is incomplete.
    EXPECT_NE(::stat((port.root() + "media/big.mp4").c_str(), &info), 0) << "nothing is written before the body";
}

TEST_F(HttpAdminApiTest, EmptySecuritySettingsCloseTheLogin) {
    settings.securityUser.clear();
    settings.securityPassword.clear();
    // With both settings empty, the credentials ":" would match them literally, yet the login is
    // refused.
    EXPECT_EQ(ask(getRequest("/admin/IsLogin", basicLine(":"))).statusLine, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(command("/admin/IsLogin"), "200 OK") << "an id of an earlier login lives on until it expires";
}

TEST_F(HttpAdminApiTest, VodUploadsFollowTheRangeRules) {
    const std::string media = port.root() + "media/";
    // A missing file reports size 0.
    EXPECT_EQ(command("/admin/QueryVodFileSize/vod/a.mp4"), "200 OK 0") << "a missing file";
    EXPECT_EQ(upload("/admin/UploadVodFile/vod/a.mp4", "0123456789"), "201 Created");
    EXPECT_EQ(command("/admin/QueryVodFileSize/vod/a.mp4"), "200 OK 10");
    EXPECT_EQ(upload("/admin/UploadVodFile/vod/a.mp4", "abc"), "201 Created") << "no Range: replaced";
    EXPECT_EQ(readWholeFile(media + "a.mp4"), "abc");
    EXPECT_EQ(upload("/admin/UploadVodFile/vod/a.mp4", "defg", "bytes=3-"), "201 Created") << "appended";
    // "abcdefg" becomes "XYcdefg". A start within the file overwrites in place without cutting the
    // file short, and a start equal to its size appends.
    EXPECT_EQ(upload("/admin/UploadVodFile/vod/a.mp4", "XY", "bytes=0-1"), "201 Created") << "overwritten in place";
    EXPECT_EQ(readWholeFile(media + "a.mp4"), "XYcdefg");
    // A start that is not a number counts as 0: "XYcdefg" becomes "!Ycdefg".
    EXPECT_EQ(upload("/admin/UploadVodFile/vod/a.mp4", "!", "bytes=notanumber"), "201 Created") << "start 0";
    EXPECT_EQ(readWholeFile(media + "a.mp4"), "!Ycdefg");

    struct Refusal {
        const char* range;
        const char* status;
    };
    // Each malformed or out-of-range Range is refused, and the file stays "!Ycdefg", as checked
    // below.
    for (const Refusal& r : {Refusal{"bytes=8-", "400 Bad Request"},  // beyond the size of 7
                             Refusal{"bytes=99999999999999999999999-", "400 Bad Request"},
                             Refusal{"bytes=", "400 Bad Request"}, Refusal{"bytes=  ", "400 Bad Request"},
                             Refusal{"items=0-", "400 Bad Request"}}) {
        EXPECT_EQ(upload("/admin/UploadVodFile/vod/a.mp4", "zz", r.range), r.status) << r.range;
    }
    EXPECT_EQ(readWholeFile(media + "a.mp4"), "!Ycdefg");

    EXPECT_EQ(upload("/admin/UploadVodFile/vod/sub/b.mp4", "in a sub-folder"), "201 Created");
    EXPECT_EQ(readWholeFile(media + "sub/b.mp4"), "in a sub-folder");
    // The folder media/none does not exist and is not created, so the write fails with 500.
    EXPECT_EQ(upload("/admin/UploadVodFile/vod/none/b.mp4", "x"), "500 ERROR") << "folders are not created";
    EXPECT_EQ(upload("/admin/UploadVodFile/plain/old.mp4", "new"), "201 Created") << "no data path: data/<app>";
    EXPECT_EQ(readWholeFile(port.root() + "data/plain/old.mp4"), "new");
}

TEST_F(HttpAdminApiTest, FileCommandsRefuseShortPathsUnknownAppsAndNamesOutsideTheirFolder) {
    // A path without both an application and a name gets 400, an unknown application gets 404, and
    // a name that leaves the application's folder gets 400. %2e and %2f are decoded first, so
    // encoded ".." and "/" are caught too.
    const std::string cases[][2] = {
        {"/admin/UploadVodFile/vod", "400 Bad Request"},
        {"/admin/QueryVodFileSize/vod", "400 Bad Request"},
        {"/admin/UploadVodFile/nosuch/a.mp4", "404 Not Found"},
        {"/admin/UploadVodFile/../a.mp4", "404 Not Found"},
        {"/admin/UploadVodFile/vod/../escaped.mp4", "400 Bad Request"},
        {"/admin/UploadVodFile/vod/sub/../../escaped.mp4", "400 Bad Request"},
        {"/admin/UploadVodFile/vod/%2e%2e/escaped.mp4", "400 Bad Request"},  // decoded before the split
        {"/admin/UploadVodFile/vod/..%2fescaped.mp4", "400 Bad Request"},
        {"/admin/UploadVodFile/vod/", "400 Bad Request"},                    // no file name
        {"/admin/QueryVodFileSize/vod/..%2f..%2fconf%2fvodinfo.xml", "400 Bad Request"},
        {"/admin/UploadUpgradeFile", "400 Bad Request"},
        {"/admin/UploadUpgradeFile/..", "400 Bad Request"},
        {"/admin/UploadUpgradeFile/%2e%2e%2fescaped.mp4", "400 Bad Request"},
        {"/admin/QueryUploadUpgradeFileSize/", "400 Bad Request"},
    };
    for (const auto& c : cases) EXPECT_EQ(upload(c[0], "bytes"), c[1]) << c[0];
    struct stat info {};
    // No escaping name wrote anything outside the media folder.
    EXPECT_NE(::stat((port.root() + "escaped.mp4").c_str(), &info), 0);
    EXPECT_NE(::stat((port.root() + "web/escaped.mp4").c_str(), &info), 0);
    // The name aimed at conf/vodinfo.xml did not change it.
    EXPECT_EQ(readWholeFile(port.root() + "conf/vodinfo.xml").substr(0, 6), "<vods>");
}

TEST_F(HttpAdminApiTest, UpgradeFilesGoToTheWebTempFolder) {
    EXPECT_EQ(command("/admin/QueryUploadUpgradeFileSize/pack.zip"), "200 OK 0");
    // Only the first segment after the command is the file name, so "/ignored" is dropped.
    EXPECT_EQ(upload("/admin/UploadUpgradeFile/pack.zip/ignored", "12345"), "201 Created");
    // Appending at 5 to the 5 bytes already there gives 8 bytes, which the size query then
    // reports.
    EXPECT_EQ(upload("/admin/UploadUpgradeFile/pack.zip", "678", "bytes=5-"), "201 Created");
    EXPECT_EQ(readWholeFile(port.root() + "web/temp/pack.zip"), "12345678");
    EXPECT_EQ(command("/admin/QueryUploadUpgradeFileSize/pack.zip"), "200 OK 8");
}

}  // namespace
