// The settings taken from startup.xml and the keep-alive with the server's admin port.
#include "archive/ArchiveProgram.h"
#include "archive/ArchiveSettings.h"
#include "tests/archive/ArchiveTestTools.h"
#include "tests/archive/FakeAdminPort.h"
#include "tests/support/Eventually.h"
#include "tests/support/CommandChannelTestServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/UnreadableFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {

using testsupport::CommandChannelTestServer;

// Each case writes conf/startup.xml (no file at all for the empty string). The admin port is one
// above <port>. share_data TRUE is taken but yes is not. The URL is taken with enable true, but
// not with TRUE or with no enable attribute. An empty, non-numeric or 65535 port, no port element,
// or no file fails the load.
TEST(ArchiveSettings, TakesPortShareDataAndAnEnabledWebServiceUrl) {
    struct Case {
        const char* startup;
        bool loads;
        int adminPort;
        bool shareData;
        const char* url;
    };
    const Case cases[] = {
        {"<startup><port>1935</port></startup>", true, 1936, false, ""},
        {"<startup><port>1935</port><share_data>TRUE</share_data>"
         "<webservice_url enable=\"true\">http://10.0.0.5:8090/svc</webservice_url></startup>",
         true, 1936, true, "http://10.0.0.5:8090/svc"},
        {"<startup><port>1935</port><share_data>yes</share_data>"
         "<webservice_url enable=\"TRUE\">http://10.0.0.5:8090/svc</webservice_url></startup>",
         true, 1936, false, ""},
        {"<startup><port>1935</port><webservice_url>http://10.0.0.5:8090/svc</webservice_url></startup>", true, 1936,
         false, ""},
        {"<startup><port></port></startup>", false, 0, false, ""},
        {"<startup><port>19x5</port></startup>", false, 0, false, ""},
        {"<startup><port>65535</port></startup>", false, 0, false, ""},  // no admin port above it
        {"<startup />", false, 0, false, ""},
        {"", false, 0, false, ""},
    };
    for (const Case& c : cases) {
        testsupport::TempFolder folder;
        ::mkdir(folder.file("conf").c_str(), 0755);
        // An empty startup string leaves no file, which covers the case where the file is absent.
        if (*c.startup != '\0') testsupport::writeWholeFile(folder.file("conf/startup.xml"), c.startup);
        const std::optional<ArchiveSettings> settings = loadArchiveSettings(folder.path());
        ASSERT_EQ(settings.has_value(), c.loads) << c.startup;
        if (!settings) continue;
        EXPECT_EQ(settings->rootFolder, folder.path());
        EXPECT_EQ(settings->adminPort, c.adminPort) << c.startup;
        EXPECT_EQ(settings->shareData, c.shareData) << c.startup;
        EXPECT_EQ(settings->webServiceUrl, c.url) << c.startup;
    }
}

TEST(ArchiveSettings, AStartupFileThatCannotBeReadIsNamedWithItsReason) {
    testsupport::TempFolder folder;
    ::mkdir(folder.file("conf").c_str(), 0755);
    const std::string path = folder.file("conf/startup.xml");
    testsupport::writeWholeFile(path, "<startup><port>1935</port></startup>");
    ASSERT_TRUE(loadArchiveSettings(folder.path()));  // the sanitizers' type check opens a pipe the first time
    // For each way of being unreadable, the load must fail and log the path together with that
    // way's reason.
    for (testsupport::Unreadable way : testsupport::kUnreadableWays) {
        SCOPED_TRACE(testsupport::unreadableName(way));
        testsupport::UnreadableFile file(way, path, "<startup><port>1935</port></startup>");
        testsupport::LogCapture log;
        std::optional<ArchiveSettings> settings;
        file.whileUnreadable([&] { settings = loadArchiveSettings(folder.path()); });
        EXPECT_FALSE(settings);
        EXPECT_TRUE(log.contains("ERROR cannot read " + path + ": it " + testsupport::unreadableReason(way)))
            << log.text();
    }
}

// A keep-alive is a single GetPlugName request with body zelkarchive.exe and an empty key. Only
// the exact reply ok counts, so a trailing newline, an empty reply or a closed connection all end
// it.
TEST(KeepAlive, OnlyOkKeepsTheProgramAlive) {
    struct Case {
        std::optional<std::string> reply;  // nullopt: the connection closes unanswered
        bool alive;
    };
    const Case cases[] = {{std::string("ok"), true}, {std::string("error"), false}, {std::string("ok\n"), false},
                          {std::string(""), false}, {std::nullopt, false}};
    for (const Case& c : cases) {
        CommandChannelTestServer server([&](const CommandChannelTestServer::Request&) { return c.reply; });
        testsupport::TempFolder folder;
        ArchiveSettings settings;
        settings.rootFolder = folder.path();
        settings.adminPort = server.port();
        ArchiveProgram program(settings);
        EXPECT_EQ(program.keepAliveOnce(), c.alive) << c.reply.value_or("(closed)");
        // keepAliveOnce sends exactly one request; there is no retry after a bad answer.
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].command, "GetPlugName");
        EXPECT_EQ(server.requests()[0].body, "zelkarchive.exe");
        EXPECT_EQ(server.requests()[0].key, "");
    }
}

// The server always answers error, so runKeepAlive must return at the first failed keep-alive. The
// schedule's all-day, every-day task must never reach the server.
TEST(KeepAlive, AServerThatNeverSaysOkEndsItAtOnceAndTheWorkersNeverBegin) {
    archivetest::LocalClock clock;
    CommandChannelTestServer server([](const CommandChannelTestServer::Request&) { return std::string("error"); });
    testsupport::TempFolder folder;
    ::mkdir(folder.file("conf").c_str(), 0755);
    archivetest::writeSchedule(folder.file("conf/zelkarchive.xml"),
                               archivetest::taskXml("t1", "3", "00:00:00", "24:00:00", "0123456"));
    ArchiveSettings settings;
    settings.rootFolder = folder.path();
    settings.adminPort = server.port();
    settings.webServiceUrl = "http://127.0.0.1:1/svc";
    ArchiveProgram program(settings);
    const auto started = std::chrono::steady_clock::now();
    program.runKeepAlive();
    // At once: not after a keep-alive period (10 s), however busy the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    // The pause gives a worker that had started time to send something, so a count of one shows
    // that none did.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(server.requests().size(), 1u) << "only the keep-alive: the workers still wait";
    program.stop();
}

// Once the keep-alive gets ok, the scheduler starts the Monday 10:00 task. StartRecord carries the
// channel's app and name, and a file name of [app_name] followed by the start time as
// YYYYMMDDhhmmss.
TEST(KeepAlive, AfterTheFirstOkTheWorkersScheduleOnTheirOwnThreads) {
    archivetest::LocalClock clock;
    // The clock is put at the task's start time, so the task is due on the first pass.
    clock.set(archivetest::kYear, archivetest::kMonth, archivetest::kMonday, 10, 0, 0);
    archivetest::FakeAdminPort admin;
    admin.addChannel("3", "live", "cam");
    testsupport::TempFolder folder;
    ::mkdir(folder.file("conf").c_str(), 0755);
    archivetest::writeSchedule(folder.file("conf/zelkarchive.xml"),
                               archivetest::taskXml("t1", "3", "10:00:00", "10:30:00", "1"));
    ArchiveSettings settings;
    settings.rootFolder = folder.path();
    settings.adminPort = admin.port();
    ArchiveProgram program(settings);
    std::thread keepAlive([&] { program.runKeepAlive(); });
    // eventually polls until an action arrives, because the worker runs on its own thread.
    EXPECT_TRUE(testsupport::eventually([&] { return !admin.actions().empty(); }));
    EXPECT_EQ(admin.actions(), std::vector<std::string>{"StartRecord {\"appName\":\"live\",\"name\":\"cam\","
                                                        "\"recordFile\":\"[live_cam]_20261214100000\"}\n"});
    // stop must make runKeepAlive return, otherwise the join below would not finish.
    program.stop();
    keepAlive.join();
}

}  // namespace
