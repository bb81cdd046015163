// Runs the built zelkarchive: beside the built zelkhub, whose watchdog starts it, and alone in a
// program folder of its own.
#include "tests/support/CommandChannelTestServer.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/ProgramUnderTest.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::writeWholeFile;

// The process running that program file, or 0 (/proc/<pid>/exe names the file it was started from).
pid_t processOf(const std::string& programPath) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        if (linkError || target != programPath) continue;
        const std::string stat = readWholeFile(entry.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
        return static_cast<pid_t>(std::stoi(name));
    }
    return 0;
}

// The keep-alive period the server-side tests give the recording manager (10 s by default): a few of
// them pass while a test watches it stay.
constexpr int kKeepAliveMs = 300;

RtmpTestServer::Options withRecordingManager() {
    RtmpTestServer::Options options;
    options.withRecordingManager = true;
    options.environment = {"ZELK_TEST_KEEPALIVE_MS=" + std::to_string(kKeepAliveMs)};
    return options;
}

TEST(ArchiveProgram, WatchdogKeepsItBesideTheServerAndItEndsWithTheServer) {
    RtmpTestServer server(withRecordingManager());
    ASSERT_TRUE(server.started());
    const std::string program = server.file("zelkarchive");
    ASSERT_TRUE(eventually([&] { return processOf(program) != 0; }, std::chrono::seconds(60)));
    const std::string log = server.file("logs/zelkarchive.log");
    ASSERT_TRUE(eventually([&] { return readWholeFile(log).find("[INFO] zelkarchive starts (process ") != std::string::npos; }));
    // It stays: the server answers its keep-alives.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * kKeepAliveMs));
    const pid_t pid = processOf(program);
    EXPECT_NE(pid, 0);
    EXPECT_EQ(readWholeFile(log).find("zelkarchive ends:"), std::string::npos);

    server.kill(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    const bool ended = eventually([&] { return processOf(program) == 0; }, std::chrono::seconds(60));
    if (!ended && pid != 0) ::kill(pid, SIGKILL);
    ASSERT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(21));
    EXPECT_NE(readWholeFile(log).find("[INFO] zelkarchive ends: the media server at 127.0.0.1:" +
                                      std::to_string(server.adminPort()) + " does not answer"),
              std::string::npos);
    // The log configuration now names the program's own log file.
    EXPECT_NE(readWholeFile(server.file("conf/log4j-zelkarchive.properties"))
                  .find("log4j.appender.FILE.fileName=" + server.folder() + "logs/zelkarchive.log\n"),
              std::string::npos);
}

// Two servers from two program folders (a staging copy beside the real one): each watchdog starts and
// keeps its own recording manager, whichever started first.
TEST(ArchiveProgram, TwoServersFromTwoFoldersEachKeepTheirOwn) {
    const RtmpTestServer::Options options = withRecordingManager();
    RtmpTestServer first(options);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(eventually([&] { return processOf(first.file("zelkarchive")) != 0; }, std::chrono::seconds(60)));
    RtmpTestServer second(options);
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(eventually([&] { return processOf(second.file("zelkarchive")) != 0; }, std::chrono::seconds(60)));
    const pid_t firstPid = processOf(first.file("zelkarchive"));
    const pid_t secondPid = processOf(second.file("zelkarchive"));
    EXPECT_NE(firstPid, secondPid);
    // Each talks to its own server (it would end if its server did not answer its keep-alive).
    ASSERT_TRUE(eventually([&] {
        return readWholeFile(second.file("logs/zelkarchive.log")).find("[INFO] zelkarchive starts (process ") != std::string::npos;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * kKeepAliveMs));
    EXPECT_EQ(processOf(first.file("zelkarchive")), firstPid);
    EXPECT_EQ(processOf(second.file("zelkarchive")), secondPid);
}

// A program folder of its own with the default log configuration and the given startup.xml.
struct LoneFolder {
    explicit LoneFolder(const std::string& startupXml) {
        std::filesystem::copy_file(std::string(std::getenv("ZELK_BUILD_DIR")) + "/archive/zelkarchive",
                                   folder.file("zelkarchive"));
        ::mkdir(folder.file("conf").c_str(), 0755);
        std::filesystem::copy_file(testsupport::sourceTree() + "conf/log4j-zelkarchive.properties",
                                   folder.file("conf/log4j-zelkarchive.properties"));
        if (!startupXml.empty()) writeWholeFile(folder.file("conf/startup.xml"), startupXml);
    }
    // Runs the program with "zlk" to its end; its exit status. Its keep-alive period is a minute here, so
    // that a program which waited a period before it first asked the server could not pass for one that
    // ends at once, however slow the machine.
    int run() {
        testsupport::ProgramUnderTest program({folder.file("zelkarchive"), "zlk"}, folder.file("output.txt"),
                                              folder.file("errors.txt"), {"ZELK_TEST_KEEPALIVE_MS=60000"});
        return program.wait(45000);
    }
    std::string log() const { return readWholeFile(folder.file("logs/zelkarchive.log")); }

    testsupport::TempFolder folder;
};

// systemd and Docker stop a program with SIGTERM, a console with SIGINT: it ends with status 0 and says
// why in its log, while its server still answers.
TEST(ArchiveProgram, SigtermOrSigintEndsItWithStatusZeroAndOneLogLine) {
    const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
    for (const auto& [signalNumber, name] : signals) {
        using Request = testsupport::CommandChannelTestServer::Request;
        testsupport::CommandChannelTestServer server(
            [](const Request& request) -> std::optional<std::string> { return std::string(request.command == "GetPlugName" ? "ok" : ""); });
        LoneFolder folder("<startup><port>" + std::to_string(server.port() - 1) + "</port></startup>");
        testsupport::ProgramUnderTest program({folder.folder.file("zelkarchive"), "zlk"}, folder.folder.file("output.txt"),
                                              folder.folder.file("errors.txt"));
        ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }, std::chrono::seconds(15))) << folder.log();

        program.signal(signalNumber);
        EXPECT_EQ(program.wait(20000), 0) << name << "\n" << folder.log();
        EXPECT_NE(folder.log().find(std::string("stopping: ") + name + " received, the program ends"), std::string::npos)
            << folder.log();
        EXPECT_EQ(folder.log().find("zelkarchive ends:"), std::string::npos) << folder.log();
    }
}

TEST(ArchiveProgram, WithoutAServerItEndsAtOnce) {
    const int port = testsupport::freeTcpPortPair();
    LoneFolder folder("<startup><port>" + std::to_string(port) + "</port></startup>");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(folder.run(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_NE(folder.log().find("[INFO] zelkarchive starts (process "), std::string::npos);
    // Its soft limit of descriptors is raised to the hard one, and the figure logged.
    EXPECT_NE(folder.log().find("[INFO] open descriptors: the limit is "), std::string::npos) << folder.log();
    EXPECT_NE(folder.log().find("[INFO] zelkarchive ends: the media server at 127.0.0.1:" + std::to_string(port + 1) +
                                " does not answer"),
              std::string::npos)
        << folder.log();
}

TEST(ArchiveProgram, WithoutStartupSettingsOrPortItLogsOneLineAndEnds) {
    const char* startups[] = {"", "<startup><rtsp_port>8554</rtsp_port></startup>", "<startup><port>x1</port></startup>",
                              "<startup>"};
    for (const char* startup : startups) {
        LoneFolder folder(startup);
        EXPECT_EQ(folder.run(), 0) << startup;
        const std::string log = folder.log();
        EXPECT_TRUE(log.find("cannot read") != std::string::npos || log.find("names no port") != std::string::npos)
            << startup << "\n" << log;
        EXPECT_EQ(log.find("zelkarchive ends:"), std::string::npos) << "it never asked the server: " << startup;
    }
}

}  // namespace
