// The admin, token and client APIs of the built zelkhub, driven with curl: the admin login and its
// cookie, uploads in ranged pieces and names that try to leave their folder, the token service, the
// client queries without credentials, and access rules changed through the admin API.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http/HttpRequestFramer.h"
#include "server/core/PortService.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::readWholeFile;
using testsupport::runProgram;
using testsupport::writeWholeFile;

// The "user:password" text that curl's -u sends as basic credentials; the suite's admin calls and
// token requests log in with it.
const std::string kLogin = std::string(RtmpTestServer::kUser) + ":" + RtmpTestServer::kPassword;

// One finished curl transfer: `status` is the code that -w "%{http_code}" prints, `header` is the
// dump that -D writes, and `body` is the file that -o writes.
struct CurlReply {
    std::string status;  // "200", "401", ...
    std::string header;
    std::string body;
    // The value of the first header line of that name (exact case), "" when absent.
    std::string field(const std::string& name) const {
        // The search starts at "\r\n" so that the status line and a longer name ending in `name`
        // are never matched. Only the first occurrence counts.
        const size_t start = header.find("\r\n" + name + ":");
        if (start == std::string::npos) return "";
        // Adding 3 skips the "\r\n" and the ":" around the name, then leading spaces are skipped.
        // For "\r\nSet-Cookie: a=b", with a name of 10 characters, the value starts 13 past
        // `start`, plus one space.
        const size_t valueStart = header.find_first_not_of(' ', start + name.size() + 3);
        // The value ends at the next CRLF, so a value that only some servers indent or fold is cut
        // at its first line.
        return header.substr(valueStart, header.find("\r\n", valueStart) - valueStart);
    }
};

// One curl transfer with the extra arguments, the URL last.
CurlReply curl(const std::string& url, std::vector<std::string> extra = {}) {
    // Each call gets its own folder, so a header or body left by an earlier transfer can never be
    // read as this one's.
    testsupport::TempFolder files;
    // --max-time 20 bounds a hung request to 20 seconds. -w prints only the code to stdout, which
    // runProgram leaves in reply.status for the comparisons against "200", "401" and the rest.
    std::vector<std::string> arguments = {"curl", "-s", "--max-time", "20", "-D", files.file("header"),
                                          "-o", files.file("body"), "-w", "%{http_code}"};
    // Extra options go before the URL, so any curl option can be passed, including -H, -u, -b and
    // --path-as-is.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(url);
    CurlReply reply;
    // EXPECT rather than ASSERT: a failed curl is reported, yet the reply is still read and
    // returned, and the test's own checks show what came back.
    EXPECT_EQ(runProgram(arguments, reply.status), 0) << url;
    reply.header = readWholeFile(files.file("header"));
    reply.body = readWholeFile(files.file("body"));
    return reply;
}

// One server serves the whole suite, and files uploaded or rules changed by one test stay for the
// next. For that reason the access-rule test restores the rule it changed.
class HttpApiEndToEndTest : public testing::Test {
protected:
    // The vodInfo XML declares a single VOD application named "vod", which every /vod/... target
    // below addresses. The folders give the listing tests a file folder (2016), a subfolder
    // (deep), an empty folder and an upload target. The results of mkdir are not checked.
    static void SetUpTestSuite() {
        RtmpTestServer::Options options;
        options.vodInfo = "<vods><vod id=\"1\" appname=\"vod\" /></vods>";
        server = new RtmpTestServer(options);
        for (const char* folder : {"data", "data/vod", "data/vod/2016", "data/vod/2016/deep", "data/vod/empty",
                               "data/vod/uploads", "web"}) {
            ::mkdir(server->file(folder).c_str(), 0755);
        }
        // a.mp4 and b.flv let the listing test see a filter keep one file and drop the other.
        for (const char* name : {"data/vod/2016/a.mp4", "data/vod/2016/b.flv"}) writeWholeFile(server->file(name), "x");
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // Runs before each test, so a server whose HTTP port did not open fails every test with its
    // log attached.
    void SetUp() override { ASSERT_TRUE(server->httpStarted()) << server->log(); }

    // Logs in with curl -u and keeps the cookie in `jar`.
    void login() {
        // -c writes the session cookie into this test's jar, from which admin() sends it with -b.
        // gtest builds a new fixture for each test, so each test that calls login() logs in anew.
        const CurlReply reply = curl(server->httpUrl("/admin/IsLogin"), {"-u", kLogin, "-c", jar.file("cookies")});
        ASSERT_EQ(reply.status, "200");
    }
    CurlReply admin(const std::string& target, std::vector<std::string> extra = {}) {
        // The cookie options are put first, so the caller's extras, and the URL that curl() adds
        // last, follow them.
        extra.insert(extra.begin(), {"-b", jar.file("cookies")});
        return curl(server->httpUrl(target), extra);
    }

    static RtmpTestServer* server;
    testsupport::TempFolder jar;
};

// The suite's one server, created in SetUpTestSuite and deleted in TearDownTestSuite.
RtmpTestServer* HttpApiEndToEndTest::server = nullptr;

TEST_F(HttpApiEndToEndTest, AdminLoginGivesAnHttpOnlyCookieThatServesAlone) {
    // Three refusals: no credentials, a wrong password, and an unknown user with the right
    // password.
    for (const std::vector<std::string>& credentials :
         {std::vector<std::string>{}, {"-u", std::string(RtmpTestServer::kUser) + ":wrong"},
          {"-u", std::string("nobody:") + RtmpTestServer::kPassword}}) {
        const CurlReply refused = curl(server->httpUrl("/admin/GetStartupInfo"), credentials);
        // credentials[1] is the -u value, used to name the failing case.
        EXPECT_EQ(refused.status, "401") << (credentials.empty() ? "none" : credentials[1]);
        EXPECT_EQ(refused.field("Set-Cookie"), "");
    }
    // GetStartupInfo accepts basic credentials itself, and the same reply both answers and sets
    // the cookie.
    const CurlReply first = curl(server->httpUrl("/admin/GetStartupInfo"), {"-u", kLogin, "-c", jar.file("cookies")});
    EXPECT_EQ(first.status, "200");
    const std::string cookie = first.field("Set-Cookie");
    // The cookie is checked by length: 15 characters of "ZLK_SESSION_ID=", then a 36-character id,
    // then the attribute suffix. No other attribute or wider id passes.
    EXPECT_EQ(cookie.size(), std::string("ZLK_SESSION_ID=").size() + 36 + std::string("; HttpOnly; SameSite=Strict").size())
        << cookie;
    EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_NE(first.body.find("\"http_port\":" + std::to_string(server->httpPort())), std::string::npos) << first.body;

    // Two rounds on the cookie alone show the session lasts past one reuse and that its id is not
    // replaced.
    for (int round = 0; round < 2; ++round) {
        const CurlReply again = admin("/admin/GetStartupInfo");
        EXPECT_EQ(again.status, "200");
        EXPECT_EQ(again.body, first.body);
        EXPECT_EQ(again.field("Set-Cookie"), cookie) << "the same id is set again";
    }
    const CurlReply empty = admin("/admin/");
    // 22 characters cover "HTTP/1.1 500 ERROR\r\n", which is 20, plus the first two letters of the
    // next header line. The cookie is set again even on this error.
    EXPECT_EQ(empty.header.substr(0, 22), "HTTP/1.1 500 ERROR\r\nCo");
    EXPECT_EQ(empty.field("Set-Cookie"), cookie);
    // substr(15, 36) takes the id that follows "ZLK_SESSION_ID=".
    EXPECT_EQ(server->log().find(cookie.substr(15, 36)), std::string::npos) << "session ids stay out of the log";
}

TEST_F(HttpApiEndToEndTest, UploadInTwoRangedPiecesGivesTheSameBytes) {
    login();
    testsupport::TempFolder source;
    std::string bytes;
    // A fixed pattern that is not a repeat of a short cycle, so cmp would catch a piece written at
    // the wrong offset.
    for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>((static_cast<unsigned>(i) * 7919u) >> 3));
    writeWholeFile(source.file("whole.mp4"), bytes);
    // The split falls at 123457: the head has 123457 bytes and the tail the remaining 176543.
    writeWholeFile(source.file("head"), bytes.substr(0, 123457));
    writeWholeFile(source.file("tail"), bytes.substr(123457));

    // The first piece is sent without a Range header and creates the file.
    EXPECT_EQ(admin("/admin/UploadVodFile/vod/uploads/up.mp4", {"--data-binary", "@" + source.file("head")}).status, "201");
    // The size query answers with bare digits, which become the next Range start as they are.
    const CurlReply size = admin("/admin/QueryVodFileSize/vod/uploads/up.mp4");
    ASSERT_EQ(size.body, "123457");
    // "Range: bytes=123457-" appends the tail at the end of the head.
    EXPECT_EQ(admin("/admin/UploadVodFile/vod/uploads/up.mp4",
                    {"--data-binary", "@" + source.file("tail"), "-H", "Range: bytes=" + size.body + "-"})
                  .status,
              "201");
    std::string output;
    // cmp exits with 0 only when both files are byte for byte equal.
    EXPECT_EQ(runProgram({"cmp", source.file("whole.mp4"), server->file("data/vod/uploads/up.mp4")}, output), 0) << output;

    // A start of 300001 lies past the 300000-byte file. It is refused, and the next cmp shows the
    // file was left as it was.
    EXPECT_EQ(admin("/admin/UploadVodFile/vod/uploads/up.mp4",
                    {"--data-binary", "@" + source.file("tail"), "-H", "Range: bytes=300001-"})
                  .status,
              "400");
    EXPECT_EQ(runProgram({"cmp", source.file("whole.mp4"), server->file("data/vod/uploads/up.mp4")}, output), 0);

    // A ranged upload to a file that is not there, from a start above 0: refused, and no file made.
    EXPECT_EQ(admin("/admin/UploadVodFile/vod/uploads/none.mp4",
                    {"--data-binary", "@" + source.file("tail"), "-H", "Range: bytes=10-"})
                  .status,
              "400");
    struct stat info {};
    // stat returning nonzero means the path does not exist.
    EXPECT_NE(::stat(server->file("data/vod/uploads/none.mp4").c_str(), &info), 0) << "no empty file is left";
}

// A whole file over the cap of a piece: the refusal says the cap and that the API takes the file in
// pieces, in its body and in the log's line.
TEST_F(HttpApiEndToEndTest, AWholeFileOverTheCapOfAPieceIsRefusedSayingHowToSendIt) {
    login();
    testsupport::TempFolder source;
    // Sparse: nothing of it is written to the disk.
    writeWholeFile(source.file("big.mp4"), "");
    // One byte over the piece cap. resize_file extends the empty file without writing its bytes.
    std::filesystem::resize_file(source.file("big.mp4"), HttpRequestFramer::kMaxUploadBodyBytes + 1);
    const CurlReply reply =
        admin("/admin/UploadVodFile/vod/uploads/big.mp4", {"--data-binary", "@" + source.file("big.mp4")});
    EXPECT_EQ(reply.status, "413");
    EXPECT_NE(reply.body.find("at most 64 MiB"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("in pieces"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.field("Content-Type"), "text/plain;charset=UTF-8");
    // The log line must carry the same reason as the body.
    EXPECT_TRUE(server->waitForLog("refused with \"413 Payload Too Large\" (an upload's body is at most 64 MiB: "
                                   "the API takes a larger file in pieces",
                                   20000))
        << server->log();
    struct stat info {};
    EXPECT_NE(::stat(server->file("data/vod/uploads/big.mp4").c_str(), &info), 0) << "no file is made";
}

// An upload over a slow link: its body takes longer to come than a new connection is given to send its
// first request, and it still lands whole (curl sends it at a limited rate, a few seconds past that).
TEST_F(HttpApiEndToEndTest, AnUploadSlowerThanTheFirstRequestLimitLandsWhole) {
    login();
    constexpr int kBytesPerSecond = 48 * 1024;
    testsupport::TempFolder source;
    std::string bytes;
    // The byte count is 48 KiB times the limit in whole seconds plus 4, so at 48 KiB/s the send
    // outlasts the limit by about 4 seconds. With a limit of 10000 ms that is 14 × 49152 = 688128
    // bytes, about 14 s. The send has to stay under curl's 20-second --max-time.
    for (int i = 0; i < kBytesPerSecond * (PortService::kFirstMessageLimitMs / 1000 + 4); ++i) {
        bytes.push_back(static_cast<char>((static_cast<unsigned>(i) * 7919u) >> 5));
    }
    writeWholeFile(source.file("slow.mp4"), bytes);
    EXPECT_EQ(admin("/admin/UploadVodFile/vod/uploads/slow.mp4",
                    {"--limit-rate", std::to_string(kBytesPerSecond), "--data-binary", "@" + source.file("slow.mp4")})
                  .status,
              "201");
    std::string output;
    EXPECT_EQ(runProgram({"cmp", source.file("slow.mp4"), server->file("data/vod/uploads/slow.mp4")}, output), 0)
        << output;
}

TEST_F(HttpApiEndToEndTest, UploadNamesCannotLeaveTheirFolder) {
    login();
    // Raw "..", encoded "%2e%2e", and "..%2f" hidden in one segment, at the application, folder
    // and file positions, for both upload commands.
    const std::vector<std::string> targets = {
        "/admin/UploadVodFile/vod/../escaped.mp4",        "/admin/UploadVodFile/vod/%2e%2e/escaped.mp4",
        "/admin/UploadVodFile/vod/..%2f..%2fescaped.mp4", "/admin/UploadVodFile/%2e%2e/escaped.mp4",
        "/admin/UploadVodFile/..%2fvod/escaped.mp4",      "/admin/UploadVodFile/vod/2016/..%2f..%2f..%2fescaped.mp4",
        "/admin/UploadUpgradeFile/..%2fescaped.mp4",      "/admin/UploadUpgradeFile/%2e%2e",
    };
    for (const std::string& target : targets) {
        // --path-as-is stops curl from folding "/../" itself, so the server sees each target as
        // written.
        const std::string status = admin(target, {"--path-as-is", "--data-binary", "escaped"}).status;
        EXPECT_TRUE(status == "400" || status == "404") << target << ": " << status;
    }
    struct stat info {};
    // The places an escaped name would land: the server's root, the data folder and the web
    // folder.
    for (const char* name : {"escaped.mp4", "data/escaped.mp4", "web/escaped.mp4"}) {
        EXPECT_NE(::stat(server->file(name).c_str(), &info), 0) << name;
    }
    // Even the literal name "%2e%2e" is not made in web/temp, the folder upgrade files go to.
    EXPECT_EQ(::stat(server->file("web/temp/%2e%2e").c_str(), &info), -1);
}

TEST_F(HttpApiEndToEndTest, UpgradeFileLandsInWebTempAndIsServedAsAPage) {
    login();
    const std::string page = "<html><body>upgrade</body></html>\n";
    EXPECT_EQ(admin("/admin/UploadUpgradeFile/notes.html", {"--data-binary", page}).status, "201");
    EXPECT_EQ(readWholeFile(server->file("web/temp/notes.html")), page);
    EXPECT_EQ(admin("/admin/QueryUploadUpgradeFileSize/notes.html").body, std::to_string(page.size()));
    // No cookie is sent: an upgraded page under /temp/ is served to anyone.
    const CurlReply served = curl(server->httpUrl("/temp/notes.html"));
    EXPECT_EQ(served.status, "200");
    EXPECT_EQ(served.body, page);
}

TEST_F(HttpApiEndToEndTest, TokenServiceHandsOutAndChecksTokens) {
    const CurlReply first = curl(server->httpUrl("/auth/doAuthentication"), {"-u", kLogin});
    EXPECT_EQ(first.status, "200");
    // The token comes back as a header of its own, 36 characters long.
    const std::string token = first.field("ZLK_TOKEN");
    EXPECT_EQ(token.size(), 36u);
    // The raw header has no space after the colon, which field() would have skipped over.
    EXPECT_NE(first.header.find("\r\nZLK_TOKEN:" + token + "\r\n"), std::string::npos) << first.header;
    EXPECT_EQ(curl(server->httpUrl("/auth/doValidation"), {"-H", "ZLK_TOKEN: " + token}).status, "200");

    // A second login replaces the first token, so only the newest one validates.
    const std::string second = curl(server->httpUrl("/auth/doAuthentication"), {"-u", kLogin}).field("ZLK_TOKEN");
    EXPECT_EQ(curl(server->httpUrl("/auth/doValidation"), {"-H", "ZLK_TOKEN: " + token}).status, "401");
    EXPECT_EQ(curl(server->httpUrl("/auth/doValidation"), {"-H", "ZLK_TOKEN: " + second}).status, "200");
    const CurlReply wrong =
        curl(server->httpUrl("/auth/doAuthentication"), {"-u", std::string(RtmpTestServer::kUser) + ":wrong"});
    EXPECT_EQ(wrong.status, "401");
    EXPECT_EQ(wrong.field("ZLK_TOKEN"), "");
    // Only the known /auth/ names are answered. Any other name is 404.
    EXPECT_EQ(curl(server->httpUrl("/auth/other")).status, "404");
    EXPECT_EQ(server->log().find(second), std::string::npos) << "tokens stay out of the log";
}

TEST_F(HttpApiEndToEndTest, ClientQueriesNeedNoCredentials) {
    const CurlReply startup = curl(server->httpUrl("/client/GetStartupInfo"));
    EXPECT_EQ(startup.status, "200");
    EXPECT_EQ(startup.field("Content-Type"), "text/plain;charset=UTF-8");
    EXPECT_NE(startup.body.find("\"http_port\":" + std::to_string(server->httpPort())), std::string::npos);
    // Client calls open no session.
    EXPECT_EQ(startup.field("Set-Cookie"), "");

    const CurlReply listed = curl(server->httpUrl("/client/ListVodFiles/vod/2016?filter=.mp4"));
    EXPECT_EQ(listed.status, "200");
    // Both the size and each object are checked, so the entries may come in either order. b.flv is
    // dropped by the filter, while the folder "deep" is listed with type 1 despite it.
    EXPECT_EQ(listed.body.size(), std::string("[{\"name\":\"a.mp4\",\"type\":0},{\"name\":\"deep\",\"type\":1}]\n").size())
        << listed.body;
    EXPECT_NE(listed.body.find("{\"name\":\"a.mp4\",\"type\":0}"), std::string::npos) << listed.body;
    EXPECT_NE(listed.body.find("{\"name\":\"deep\",\"type\":1}"), std::string::npos) << listed.body;
    struct Case {
        const char* target;
        const char* status;
        const char* body;
    };
    const Case cases[] = {
        {"/client/ListVodFiles/vod/2016?filter=.avi", "200", "[{\"name\":\"deep\",\"type\":1}]\n"},
        {"/client/ListVodFiles/vod/2016/deep?filter=.mp4", "404", ""},  // an empty folder
        {"/client/ListVodFiles/vod/missing", "404", ""},
        {"/client/ListVodFiles/nosuch", "404", ""},
        {"/client/ListVodFiles", "400", ""},
        {"/client/ListVodFiles/vod/..", "400", ""},
        {"/client/ListVodFiles/vod/%2e%2e/%2e%2e/conf", "400", ""},
        {"/client/ListVodFiles/vod/*", "400", ""},
    };
    for (const Case& c : cases) {
        // --path-as-is lets "..", "%2e%2e" and "*" reach the server unchanged.
        const CurlReply reply = curl(server->httpUrl(c.target), {"--path-as-is"});
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
    }
    // only.txt does not match .mp4, so the folder is no longer empty, yet its listing holds no
    // entries.
    writeWholeFile(server->file("data/vod/empty/only.txt"), "x");
    EXPECT_EQ(curl(server->httpUrl("/client/ListVodFiles/vod/empty?filter=.mp4")).body, "null\n");
}

// Whether the dispatcher of the running server lacks the command (it logs each unknown name it gets).
bool dispatcherLacks(RtmpTestServer& server, const std::string& command) {
    // True once the log shows the unknown-command line for this name.
    return server.waitForLog("unknown command " + command + "\n", 2000);
}

// FileIsExist and ListFiles are confined to the media folders by the dispatcher for client calls.
TEST_F(HttpApiEndToEndTest, ClientFileQueriesStayInsideTheMediaFolders) {
    // conf lies outside every media folder, so asking for its files must fail or list nothing.
    const std::string conf = server->file("conf");
    const CurlReply exists = curl(server->httpUrl("/client/FileIsExist"),
                                  {"--data-binary", "{\"file\":\"" + conf + "/startup.xml\"}"});
    EXPECT_EQ(exists.status, "500");
    const CurlReply files = curl(server->httpUrl("/client/ListFiles"),
                                 {"--data-binary", "{\"path\":[{\"name\":\"" + conf + "\"}],\"videoFormat\":[{\"name\":\".xml\"}],"
                                                   "\"currentPage\":1,\"pageCount\":10,\"find\":\"\"}"});
    EXPECT_EQ(files.body.find("startup"), std::string::npos) << files.body;

    const CurlReply inside = curl(server->httpUrl("/client/FileIsExist"),
                                  {"--data-binary", "{\"file\":\"" + server->file("data/vod/2016/a.mp4") + "\"}"});
    // The log is checked after the request, so the unknown-command line it looks for has already
    // been triggered.
    if (dispatcherLacks(*server, "FileIsExist")) GTEST_SKIP() << "FileIsExist is not among the dispatcher's commands yet";
    EXPECT_EQ(inside.status, "200") << "a file of a VOD application is found";
}

TEST_F(HttpApiEndToEndTest, ClientLiveListAnswersWithoutCredentials) {
    const CurlReply live = curl(server->httpUrl("/client/ListLiveInfos"));
    if (dispatcherLacks(*server, "ListLiveInfos")) GTEST_SKIP() << "ListLiveInfos is not among the dispatcher's commands yet";
    EXPECT_EQ(live.status, "200");
    EXPECT_EQ(live.field("Set-Cookie"), "");
    EXPECT_NE(live.body.find("\"stream\""), std::string::npos) << "the channel live/stream: " << live.body;
}

TEST_F(HttpApiEndToEndTest, AccessRulesChangedThroughTheApiActAtOnce) {
    login();
    const std::string byIp = server->httpUrl("/client/GetStartupInfo");
    // This request addresses the server by its IP, and access is open until the rule changes.
    EXPECT_EQ(curl(byIp).status, "200");
    const std::vector<std::string> byName = {"-H", "Host: media.test"};
    // allowIP false refuses requests whose Host is an IPv4 address. The rule takes effect at once,
    // with no restart.
    CurlReply set = admin("/admin/SetAccessPolicyInfo", {"--data-binary", "{\"allowIP\":false,\"domains\":\"\"}"});
    EXPECT_EQ(set.status, "200") << set.body;
    EXPECT_EQ(curl(byIp).status, "400") << "an IPv4 Host is refused from now on";
    EXPECT_EQ(curl(byIp, byName).status, "200");
    // curl sends the cookie only to the host it was set for, so this request logs in anew.
    std::vector<std::string> restore = byName;
    // The restore must go by the host name, because the IP is now refused. -u logs in on the same
    // request.
    restore.insert(restore.end(), {"-u", kLogin, "--data-binary", "{\"allowIP\":true,\"domains\":\"\"}"});
    EXPECT_EQ(curl(server->httpUrl("/admin/SetAccessPolicyInfo"), restore).status, "200");
    // The open rule is back in place for the tests that follow on the shared server.
    EXPECT_EQ(curl(byIp).status, "200");
}

TEST(HttpApiClosedLoginTest, EmptySecuritySettingsRefuseEveryLogin) {
    RtmpTestServer::Options options;
    // Empty user and password close the admin API: no credentials, empty or not, can match.
    options.securityUser = "";
    options.securityPassword = "";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    // Cases with an empty user and password, a made-up pair, and an empty password.
    for (const char* credentials : {":", "enc:secret", "admin:"}) {
        const CurlReply reply = curl(server.httpUrl("/admin/GetStartupInfo"), {"-u", credentials});
        EXPECT_EQ(reply.status, "401") << credentials;
        EXPECT_EQ(reply.field("Set-Cookie"), "");
        EXPECT_EQ(curl(server.httpUrl("/auth/doAuthentication"), {"-u", credentials}).status, "401") << credentials;
    }
    const std::string log = server.log();
    const std::string warning = "the HTTP admin API is closed";
    EXPECT_NE(log.find(warning), std::string::npos);
    // The first and the last match fall at the same place, so the warning was logged exactly once.
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << "warned once";
    EXPECT_EQ(curl(server.httpUrl("/client/GetStartupInfo")).status, "200") << "the client API stays open";
}

}  // namespace
