// The VOD, file and split-piece commands in this process, over a root folder with one VOD application,
// a registry with a stand-in transfer program and the client API's confinement.
#include "admin/AdminHandler.h"
#include "admin/AdminServices.h"
#include "common/JsonText.h"
#include "common/LockedIniFile.h"
#include "server/config/LiveInfoStore.h"
#include "server/config/ServerStartupInfo.h"
#include "server/core/RootFolder.h"
#include "server/remote/RegisterInfo.h"
#include "server/remote/RegisterManager.h"
#include "tests/support/CommandChannelTestServer.h"
#include "tests/support/TempFolder.h"
#include "vod/VodInfo.h"
#include "vod/VodServices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>

namespace {

using testsupport::CommandChannelTestServer;
using testsupport::readWholeFile;
using testsupport::writeWholeFile;
using Request = CommandChannelTestServer::Request;

// Fixture that points the process-wide root folder, VOD catalog and admin services at a temporary
// tree and puts the previous ones back afterwards, so TearDown must undo each change SetUp makes.
class AdminFileCommands : public testing::Test {
protected:
    void SetUp() override {
        // The root is saved before it is replaced so TearDown can restore it; the loads below read
        // conf under whatever root is set, so setRootFolder has to come before them.
        previousRoot_ = rootFolder();
        setRootFolder(folder_.path());
        // create_directories also makes films and a.mp4.vsplit, which later tests use as the piece
        // folder and as the home of the a.mp4.ini list.
        std::filesystem::create_directories(films_ + "/a.mp4.vsplit/hd");
        std::filesystem::create_directories(folder_.file("conf"));
        // One VOD application, films, whose data path is the temporary films folder, with an hd
        // output whose 1280 by 720 settings the split test expects to find in the StartSplit job.
        writeWholeFile(folder_.file("conf/vodinfo.xml"),
                       "<vods><vod id=\"2\" appname=\"films\" datapath=\"" + films_ +
                           "\"><output name=\"hd\" vTransfer=\"true\" width=\"1280\" height=\"720\" /></vod></vods>");
        writeWholeFile(folder_.file("conf/liveinfo.xml"), "<lives />");
        writeWholeFile(films_ + "/a.mp4", "movie");
        // Both stores are loaded only after the files are written, so they hold the one VOD
        // application and no live channels.
        VodInfo::load();
        loadLiveInfos();
        // The catalog member is unset again in TearDown, before the fixture and its catalog are
        // destroyed.
        setVodCatalog(&catalog_);
        // Built over paths in the temporary conf folder, none of which SetUp writes.
        settings_.reset(new ServerStartupInfo(folder_.file("conf/startup.xml"), folder_.file("conf/security.xml"),
                                              folder_.file("conf/advertisement.xml")));
        // The services in force are kept, and ones reaching this fixture's registry and settings
        // are installed, so the handler finds the transfer programs registered by each test.
        previousServices_ = adminServices();
        AdminServices services;
        services.registry = &registry_;
        services.settings = settings_.get();
        installAdminServices(services);
    }
    void TearDown() override {
        // Undoes SetUp in reverse order: services, then catalog, then root. The VOD and live
        // stores are reloaded only after the root is back, so later tests see the previous
        // configuration rather than this temporary one.
        installAdminServices(previousServices_);
        setVodCatalog(nullptr);
        setRootFolder(previousRoot_);
        VodInfo::load();
        loadLiveInfos();
    }

    std::string run(const std::string& command, const std::string& body, bool clientApi = false) {
        // Each command runs through a fresh handler with no connection. The flag and its negation
        // are passed together, so a call is made either as a client API call or as an
        // administration call, never both.
        return AdminHandler().dispatch(nullptr, command, body, clientApi, !clientApi);
    }
    // A transfer program that answers every request with `reply`.
    std::unique_ptr<CommandChannelTestServer> transferProgram(const std::string& reply) {
        auto server = std::make_unique<CommandChannelTestServer>(
            [reply](const Request&) -> std::optional<std::string> { return reply; });
        auto info = std::make_unique<RegisterInfo>();
        info->protocol = "TransferEngine";
        info->ip = "127.0.0.1";
        info->commandPort = server->port();
        registry_.registerInfo(std::move(info));
        return server;
    }

    // folder_ is declared first so it already exists when films_ is initialized from it.
    testsupport::TempFolder folder_;
    std::string films_ = folder_.file("films");
    std::string previousRoot_;
    VodServices catalog_;
    // The registry the installed services point at; each test adds its own transfer program to it.
    RegisterManager registry_{10000, 0};
    std::unique_ptr<ServerStartupInfo> settings_;
    AdminServices previousServices_;
};

// Builds a ListFiles body from one folder, the accepted name endings, the page number and, under
// pageCount, the number of entries per page. For example, listQuery("/m", 2, 10) gives
// {"path":[{"name":"/m"}],"videoFormat":[{"name":".mp4"}],"currentPage":2,"pageCount":10}.
std::string listQuery(const std::string& folder, int page, int pageSize, const std::string& formats = R"([{"name":".mp4"}])") {
    return R"({"path":[{"name":")" + folder + R"("}],"videoFormat":)" + formats + R"(,"currentPage":)" +
           std::to_string(page) + R"(,"pageCount":)" + std::to_string(pageSize) + "}";
}

}  // namespace

TEST_F(AdminFileCommands, ClientCallsAreConfinedToTheDataFoldersAndControlCharactersAreRefused) {
    struct Case {
        const char* command;
        std::string body;
        bool clientApi;
        const char* reply;
    };
    // Client calls resolve relative names against the films folder and take absolute ones only
    // inside it; a path with .., even one that ends back in films, is refused. Administration
    // calls take any existing path. QueryVodFileExist answers 1 only for a path followed by
    // exactly one ^-separated field; with none, two, or a control character in the path it answers
    // 0.
    const Case cases[] = {
        {"FileIsExist", R"({"file":"a.mp4"})", true, "ok"},  // inside the application's folder
        {"FileIsExist", R"({"file":"../films/a.mp4"})", true, "error"},
        {"FileIsExist", R"({"file":")" + films_ + R"(/a.mp4"})", true, "ok"},  // absolute, inside
        {"FileIsExist", R"({"file":")" + films_ + R"(/../conf/vodinfo.xml"})", true, "error"},
        {"FileIsExist", R"({"file":")" + folder_.file("conf/vodinfo.xml") + R"("})", true, "error"},
        {"FileIsExist", R"({"file":"/etc/passwd"})", true, "error"},
        {"FileIsExist", R"({"file":"a.mp4.vsplit/../../../conf"})", true, "error"},
        {"FileIsExist", R"({"file":")" + films_ + R"(/a.mp4"})", false, "ok"},  // the administrator's own choice
        {"FileIsExist", R"({"file":"/nowhere/at/all"})", false, "error"},
        {"FileIsExist", "{\"file\":\"a.mp4\\u0001\"}", false, "error"},
        {"FileIsExist", "not json", false, "error"},
        {"CheckMp4File", "/etc/passwd", true, "1"},
        {"GetVideoInfo", "/films/a.mp4\x01", false, "-1"},
        {"SplitClusterFile", R"({"url":"/films/a.mp4","index":1,"channel":"../x"})", false, "0"},
        {"SplitClusterFile", R"({"url":"/films/../conf/x","index":1})", false, "0"},
        {"SplitClusterFile", "not json", false, "0"},
        {"QueryVodFileExist", "/films/a.mp4", false, "0"},
        {"QueryVodFileExist", "/films/a.mp4^1^2", false, "0"},
        {"QueryVodFileExist", "/films/a.mp4^1", false, "1"},
        {"QueryVodFileExist", "/films/a.mp4\x01^1", false, "0"},
        {"QueryFilePlayMode", "/films/a.mp4", false, "2"},
        {"CreateRecordFileIndex", "x.flv", false, "ok"},
        {"GetRecordFileIndexingStatus", "x.flv", false, "false"},
    };
    // Registered before the cases with a finishing reply, so a case that wrongly reached the
    // transfer program would get an answer instead of failing; only the request count below would
    // reveal it.
    const auto transfer = transferProgram(R"({"state":"finish","duration":5})");
    for (const Case& c : cases) EXPECT_EQ(run(c.command, c.body, c.clientApi), c.reply) << c.command << " " << c.body;
    EXPECT_TRUE(transfer->requests().empty()) << "nothing refused reaches the transfer program";
    // A client's listing of a folder outside the data folders lists nothing.
    Json::Value outside;
    // As a client, /etc is outside the data folders. The ending "d" would match names there, so a
    // total of zero shows that the folder itself was refused.
    ASSERT_TRUE(parseJsonText(run("ListFiles", listQuery("/etc", 1, 10, R"([{"name":"d"}])"), true), outside));
    EXPECT_EQ(outside["totalNum"].asInt(), 0);
}

TEST_F(AdminFileCommands, ListFilesPagesTheTakenEntriesAndProbesOnlyThePage) {
    // The media folder lies under the root but outside films; it is listed through the
    // administration, which the confinement does not bind.
    const std::string folder = folder_.file("media");
    std::filesystem::create_directories(folder + "/sub.mp4");  // a folder that ends like a file: type 1
    for (int i = 0; i < 23; ++i) writeWholeFile(folder + "/f" + std::to_string(100 + i) + ".mp4", "x");
    writeWholeFile(folder + "/sub.mp4/inner.mp4", "x");  // walked too
    writeWholeFile(folder + "/upper.MP4", "x");          // case-sensitive ending: not taken
    writeWholeFile(folder + "/note.txt", "x");
    // Every probe gets the same answer, so each file item is checked against a duration of 5000
    // and a width of 320.
    const auto transfer = transferProgram(R"({"duration":5000,"bitrate":800,"width":320,"height":240})");

    std::set<std::string> seen;
    for (int page = 1; page <= 3; ++page) {
        Json::Value reply;
        ASSERT_TRUE(parseJsonText(run("ListFiles", listQuery(folder, page, 10)), reply));
        // 23 f1xx.mp4 files, the sub.mp4 folder and inner.mp4 inside it make 25 taken entries;
        // upper.MP4 and note.txt are left out. At 10 per page that gives pages of 10, 10 and 5.
        EXPECT_EQ(reply["totalNum"].asInt(), 25);
        ASSERT_EQ(reply["items"].size(), page < 3 ? 10u : 5u);
        for (const Json::Value& item : reply["items"]) {
            seen.insert(item["name"].asString());
            // Names come back as full paths, so the folder is recognized by its full path. It gets
            // type 1 and zero duration and width, because it is not probed.
            const bool isFolder = item["name"].asString() == folder + "/sub.mp4";
            EXPECT_EQ(item["type"].asInt(), isFolder ? 1 : 0);
            EXPECT_EQ(item["duration"].asInt(), isFolder ? 0 : 5000);
            EXPECT_EQ(item["width"].asInt(), isFolder ? 0 : 320);
            EXPECT_EQ(item["channels"].asInt(), 0);
        }
    }
    EXPECT_EQ(seen.size(), 25u);
    EXPECT_EQ(transfer->requests().size(), 24u) << "one probe per listed file, none for the folder";
    // rfind from position 0 tests a prefix: the first probe's body starts with a url field naming
    // a file inside the listed folder, with a space after the colon.
    EXPECT_EQ(transfer->requests()[0].body.rfind("{\"url\": \"" + folder + "/", 0), 0u);

    // Pages beyond the end, below 1, and bounds that would overflow 32 bits list nothing.
    for (const std::string& query : {listQuery(folder, 4, 10), listQuery(folder, 0, 10), listQuery(folder, 2, -5),
                                     listQuery(folder, 2147483647, 2147483647), listQuery(folder, 1, 10, "[]")}) {
        Json::Value reply;
        ASSERT_TRUE(parseJsonText(run("ListFiles", query), reply)) << query;
        // These replies carry no items key at all, so items reads as null rather than as an empty
        // array. The unchanged probe count that follows shows none of these queries probed
        // anything.
        EXPECT_TRUE(reply["items"].isNull()) << query;
    }
    EXPECT_EQ(transfer->requests().size(), 24u);
    // A body that is not JSON answers the plain word error rather than a JSON object.
    EXPECT_EQ(run("ListFiles", "not json"), "error");
}

TEST_F(AdminFileCommands, DurationsAndSplitSecondsAreAskedOnceThenReadFromTheIniFile) {
    const auto transfer = transferProgram(R"({"state":"finish","duration":12345})");
    // Leading and trailing spaces and the query string are dropped, and /films/ maps to the films
    // application's folder, so this asks about the same a.mp4 as the next call.
    EXPECT_EQ(run("GetVideoInfo", " /films/a.mp4?x=1 "), "12345");
    EXPECT_EQ(run("GetVideoInfo", "/films/a.mp4"), "12345");
    // Both calls together sent one request: the duration the first call stored in
    // a.mp4.vsplit/a.mp4.ini is read back by the second.
    ASSERT_EQ(transfer->requests().size(), 1u);
    EXPECT_EQ(transfer->requests()[0].command, "GetStreamInfo");
    EXPECT_NE(readWholeFile(films_ + "/a.mp4.vsplit/a.mp4.ini").find("duration=12345"), std::string::npos);

    // The split length 60 is not asked of the transfer program, since the request count stays at
    // one. It is written into the same ini as the duration.
    EXPECT_EQ(run("GetClusterSplitSeconds", "/films/a.mp4"), "60");
    EXPECT_NE(readWholeFile(films_ + "/a.mp4.vsplit/a.mp4.ini").find("splitSeconds=60"), std::string::npos);
    // For a file that does not exist, the split length still answers 60 while the duration answers
    // -1, and neither sends a request.
    EXPECT_EQ(run("GetClusterSplitSeconds", "/films/none.mp4"), "60");
    EXPECT_EQ(run("GetVideoInfo", "/films/none.mp4"), "-1");
    EXPECT_EQ(transfer->requests().size(), 1u);
}

// The split list is shared with the cuts of HTTP delivery and the transfer program: a piece entered while
// the duration is asked, or while a cut holds the list, stays in it.
// The client API probes at most 100 files a page, whatever page size it asks for; the administration's
// page is as large as it asks.
TEST_F(AdminFileCommands, AClientPageHoldsAtMostAHundredFiles) {
    // This folder is inside films, so the client API may list it.
    const std::string folder = films_ + "/many";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 130; ++i) writeWholeFile(folder + "/f" + std::to_string(1000 + i) + ".mp4", "x");
    const auto transfer = transferProgram(R"({"state":"finish","duration":5000})");
    Json::Value first;
    // With a requested page size of a million, the client's first page holds 100 of the 130 files,
    // and page 2 starts after them with the other 30.
    ASSERT_TRUE(parseJsonText(run("ListFiles", listQuery(folder, 1, 1000000), true), first));
    EXPECT_EQ(first["totalNum"].asInt(), 130);
    EXPECT_EQ(first["items"].size(), 100u);
    Json::Value second;
    ASSERT_TRUE(parseJsonText(run("ListFiles", listQuery(folder, 2, 1000000), true), second));
    EXPECT_EQ(second["items"].size(), 30u) << "the pages follow the capped size";
    // Each page probes only its own files: 100 for the first page and 30 for the second.
    EXPECT_EQ(transfer->requests().size(), 130u) << "each file probed once";
    Json::Value administration;
    // The administration's page size of 1000 covers all 130 files in one page.
    ASSERT_TRUE(parseJsonText(run("ListFiles", listQuery(folder, 1, 1000)), administration));
    EXPECT_EQ(administration["items"].size(), 130u);
}

TEST_F(AdminFileCommands, DurationAndSplitSecondsKeepThePiecesACutEntersMeanwhile) {
    const std::string list = films_ + "/a.mp4.vsplit/a.mp4.ini";
    // The reply handler acts as a cut: it takes the ini lock and enters piece 1 before it answers.
    // For this to finish, GetVideoInfo must not hold the lock while it waits for the reply. For
    // the piece to survive, it must read the list again after the reply, before writing the
    // duration.
    auto server = std::make_unique<CommandChannelTestServer>([&list](const Request&) -> std::optional<std::string> {
        LockedIniFile cut(list);  // a cut finishing while the transfer program measures the file
        (void)cut.ini.setValue("Files", "1", "1.ada", "");
        EXPECT_TRUE(cut.save());
        return std::string(R"({"state":"finish","duration":12345})");
    });
    auto info = std::make_unique<RegisterInfo>();
    info->protocol = "TransferEngine";
    info->ip = "127.0.0.1";
    info->commandPort = server->port();
    registry_.registerInfo(std::move(info));
    EXPECT_EQ(run("GetVideoInfo", "/films/a.mp4"), "12345");
    {
        const LockedIniFile after(list);
        EXPECT_EQ(after.value("Files", "1"), "1.ada");
        EXPECT_EQ(after.value("Info", "duration"), "12345");
    }

    // A cut holding the list: the split length is noted after it, beside its entry.
    std::future<std::string> seconds;
    {
        LockedIniFile cut(list);
        seconds = std::async(std::launch::async, [this] { return run("GetClusterSplitSeconds", "/films/a.mp4"); });
        // No answer within 200 ms shows that GetClusterSplitSeconds is blocked on the lock the cut
        // holds.
        EXPECT_EQ(seconds.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "waits for the cut";
        (void)cut.ini.setValue("Files", "2", "2.ada", "");
        EXPECT_TRUE(cut.save());
    }
    // get() returns once the cut's save and release let the command in; the list then holds both
    // pieces and the split length.
    EXPECT_EQ(seconds.get(), "60");
    const LockedIniFile after(list);
    EXPECT_EQ(after.value("Files", "1"), "1.ada");
    EXPECT_EQ(after.value("Files", "2"), "2.ada");
    EXPECT_EQ(after.value("Info", "splitSeconds"), "60");
}

TEST_F(AdminFileCommands, SplitClusterFileAnswersAnExistingPieceWithoutAskingAndAsksForAMissingOne) {
    // Pieces for the empty channel lie directly in a.mp4.vsplit, and those for a named channel lie
    // in the subfolder of that name. The answer is the piece's size in bytes: 1234 and 99.
    writeWholeFile(films_ + "/a.mp4.vsplit/3.ada", std::string(1234, 'p'));
    writeWholeFile(films_ + "/a.mp4.vsplit/hd/4.ada", std::string(99, 'p'));
    const auto transfer = transferProgram(R"({"state":"finish"})");
    EXPECT_EQ(run("SplitClusterFile", R"({"url":"/films/a.mp4","index":3,"startTime":120,"endTime":180,"channel":""})"),
              "1234");
    EXPECT_EQ(run("SplitClusterFile", R"({"url":"/films/a.mp4","index":4,"channel":"hd"})"), "99");
    EXPECT_TRUE(transfer->requests().empty());

    // A missing piece is cut by the transfer program with the application's output settings.
    EXPECT_EQ(run("SplitClusterFile", R"({"url":"/films/a.mp4","index":5,"startTime":240,"endTime":300,"channel":"hd"})"),
              "0");
    const std::vector<Request> requests = transfer->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, "StartSplit");
    EXPECT_NE(requests[0].body.find("\"subDir\":\".vsplit/hd\""), std::string::npos) << requests[0].body;
    EXPECT_NE(requests[0].body.find("\"width\":1280"), std::string::npos) << requests[0].body;
}

TEST_F(AdminFileCommands, VodApplicationCommandsChangeTheFileAndRefuseBodiesThatDoNotRead) {
    const std::string path = folder_.file("conf/vodinfo.xml");
    // A second application named films is refused. The file is read after this, so the checks
    // below show that neither the malformed bodies nor an unknown id change it.
    EXPECT_EQ(run("AddVod", R"({"appName":"films","dataPath":"/x"})"), "error");  // the name exists
    const std::string before = readWholeFile(path);
    // A body that is not JSON, a name of the wrong type, and a name holding a control character.
    for (const char* body : {"not json", R"({"appName":[5]})", "{\"appName\":\"a\\u0002\"}"}) {
        EXPECT_EQ(run("AddVod", body), "error") << body;
        EXPECT_EQ(run("EditVod", body), "error") << body;
        EXPECT_EQ(run("DelVod", body), "error") << body;
    }
    EXPECT_EQ(run("EditVod", R"({"id":9,"appName":"x"})"), "error");
    EXPECT_EQ(readWholeFile(path), before);

    // The new application's id is not fixed by the test; it is read back by name and then used for
    // the edit and the delete.
    EXPECT_EQ(run("AddVod", R"({"appName":"shows","dataPath":"/srv/shows"})"), "ok");
    VodInfo shows;
    ASSERT_TRUE(VodInfo::findByName("shows", shows));
    EXPECT_EQ(run("EditVod", R"({"id":)" + std::to_string(shows.id) + R"(,"appName":"series","dataPath":"/srv/s"})"),
              "ok");
    EXPECT_TRUE(VodInfo::findByName("series", shows));
    // The formats go in as plain text separated by semicolons and appear in vodinfo.xml as given.
    EXPECT_EQ(run("SetSupportedVodFormat", ".mp4;.flv"), "ok");
    EXPECT_NE(readWholeFile(path).find(".mp4;.flv"), std::string::npos);
    EXPECT_EQ(run("DelVod", R"({"id":)" + std::to_string(shows.id) + "}"), "ok");
    EXPECT_FALSE(VodInfo::findByName("series", shows));
    Json::Value list;
    // After the delete only the application written in SetUp remains.
    ASSERT_TRUE(parseJsonText(run("ListVodInfos", ""), list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["appName"].asString(), "films");
}
