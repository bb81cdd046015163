// Starts the built zelkhub in a program folder of its own, as `make run` lays one out, and watches its
// log and exit status.
#include "platform/UsableProcessors.h"
#include "tests/support/AdminPortClient.h"
#include "tests/support/FreePort.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/ProgramUnderTest.h"
#include "tests/support/ReceiveBefore.h"
#include "tests/support/TempFolder.h"
#include "tests/support/SourceTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::readWholeFile;
using testsupport::writeWholeFile;

struct Ports {
    int rtmp = testsupport::freeTcpPortPair();  // and the admin port above it
    int rtsp = testsupport::freeTcpPort();
    int http = testsupport::freeTcpPort();
    int p2p = testsupport::freeUdpPort();
};

// A program folder with a copy of the binary (the root folder comes from /proc/self/exe, which
// resolves symlinks) and a conf/ folder on free ports.
class ProgramFolder {
public:
    // `extraSettings`: more elements of startup.xml.
    explicit ProgramFolder(const Ports& ports, const std::string& extraSettings = "") {
        const char* build = std::getenv("ZELK_BUILD_DIR");
        if (build == nullptr) {
            ADD_FAILURE() << "run under ctest, or set ZELK_BUILD_DIR";
            return;
        }
        const std::string source = testsupport::sourceTree();
        std::filesystem::copy_file(std::string(build) + "/zelkhub/zelkhub", folder_.file("zelkhub"));
        ::mkdir(folder_.file("conf").c_str(), 0755);
        std::filesystem::copy_file(source + "conf/log4j.properties", folder_.file("conf/log4j.properties"));
        std::filesystem::copy_file(source + "conf/liveinfo.xml", folder_.file("conf/liveinfo.xml"));
        writeWholeFile(folder_.file("conf/startup.xml"),
                       "<startup><port>" + std::to_string(ports.rtmp) + "</port><rtsp_port>" + std::to_string(ports.rtsp) +
                           "</rtsp_port><http_port>" + std::to_string(ports.http) + "</http_port><p2p_port>" +
                           std::to_string(ports.p2p) + "</p2p_port>" + extraSettings + "</startup>");
    }

    const std::string& path() const { return folder_.path(); }
    std::string log() const { return readWholeFile(folder_.file("logs/rtmpServer.log")); }
    std::string output() const { return readWholeFile(folder_.file("output.txt")); }
    std::string errors() const { return readWholeFile(folder_.file("errors.txt")); }

private:
    testsupport::TempFolder folder_;
};

// One run of the program; a run still going when the object dies is stopped, and a leak its leak check
// finds fails the test (testsupport::ProgramUnderTest). `runner`, when given, is the command line of a
// program that runs zelkhub (its first word a path).
class ProgramRun {
public:
    ProgramRun(const ProgramFolder& folder, std::vector<std::string> arguments, std::vector<std::string> runner = {})
        : program_(commandLine(folder, std::move(arguments), std::move(runner)), folder.path() + "output.txt",
                   folder.path() + "errors.txt") {
        if (!program_.started()) ADD_FAILURE() << "cannot start " << folder.path() << "zelkhub";
    }

    // Waits until the program has ended; its exit status, or -1 when it still runs after the time-out.
    // A sanitizer build starting on a crowded machine may take many seconds to get as far as its usage.
    int waitForExit(std::chrono::milliseconds timeout = testsupport::kReplyWaitLimit) {
        if (!testsupport::eventually([&] { return !program_.running(); }, timeout)) return -1;
        return program_.wait(0);
    }

    // Waits until the program's log holds `text` or the program has ended.
    bool waitForLog(const ProgramFolder& folder, const std::string& text) {
        testsupport::eventually([&] { return folder.log().find(text) != std::string::npos || !program_.running(); },
                                testsupport::kReplyWaitLimit);
        return folder.log().find(text) != std::string::npos;
    }

    pid_t pid() const { return program_.pid(); }

private:
    static std::vector<std::string> commandLine(const ProgramFolder& folder, std::vector<std::string> arguments,
                                                std::vector<std::string> runner) {
        arguments.insert(arguments.begin(), folder.path() + "zelkhub");
        arguments.insert(arguments.begin(), runner.begin(), runner.end());
        return arguments;
    }

    testsupport::ProgramUnderTest program_;
};

// The threads of a process whose name begins with `prefix`.
int threadsNamed(pid_t pid, const std::string& prefix) {
    int count = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        if (readWholeFile(task.path().string() + "/comm").rfind(prefix, 0) == 0) ++count;
    }
    return count;
}

// Holds a port the way another program would: UDP on IPv4, or TCP listening on IPv4 and IPv6.
class TakenPort {
public:
    TakenPort(int port, bool udp) {
        if (udp) {
            take(AF_INET, SOCK_DGRAM, port);
        } else {
            take(AF_INET, SOCK_STREAM, port);
            take(AF_INET6, SOCK_STREAM, port);
        }
    }
    ~TakenPort() {
        for (int fd : fds_) {
            ::close(fd);
        }
    }

private:
    void take(int family, int type, int port) {
        int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        fds_.push_back(fd);
        int one = 1;
        sockaddr_storage storage{};
        socklen_t length;
        if (family == AF_INET) {
            auto* address = reinterpret_cast<sockaddr_in*>(&storage);
            address->sin_family = AF_INET;
            address->sin_port = htons(static_cast<uint16_t>(port));
            length = sizeof(sockaddr_in);
        } else {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
            auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
            address->sin6_family = AF_INET6;
            address->sin6_port = htons(static_cast<uint16_t>(port));
            length = sizeof(sockaddr_in6);
        }
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&storage), length), 0) << "port " << port;
        if (type == SOCK_STREAM) {
            ASSERT_EQ(::listen(fd, 4), 0);
        }
    }

    std::vector<int> fds_;
};

// The service lines of a start-up, in order: name and port of each opened service.
std::vector<std::pair<std::string, int>> openedServices(const std::string& log) {
    const std::string prefix = "main: start up ";
    const std::string middle = " service at ";
    std::vector<std::pair<std::string, int>> services;
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
        size_t nameStart = at + prefix.size();
        size_t lineEnd = log.find('\n', nameStart);
        size_t middleAt = log.find(middle, nameStart);
        if (middleAt != std::string::npos && middleAt < lineEnd) {
            services.emplace_back(log.substr(nameStart, middleAt - nameStart),
                                  std::atoi(log.c_str() + middleAt + middle.size()));
        }
    }
    return services;
}

// The last service step's line.
const char kLastServiceLine[] = " http service ";

}  // namespace

TEST(ZelkhubProgram, StartsFromItsFolderLogsRootAndVersionAndTakesEveryServiceStep) {
    Ports ports;
    ProgramFolder folder(ports);
    ProgramRun run(folder, {});
    ASSERT_TRUE(run.waitForLog(folder, kLastServiceLine))
        << folder.log() << folder.output() << folder.errors();
    const std::string log = folder.log();
    EXPECT_NE(log.find("[INFO] root folder " + folder.path() + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Version  5.4 "), std::string::npos) << log;
    EXPECT_NE(readWholeFile(folder.path() + "conf/log4j.properties")
                  .find("log4j.appender.FILE.fileName=" + folder.path() + "logs/rtmpServer.log\n"),
              std::string::npos);
    // Each service opened in its order, on its configured port.
    const std::pair<const char*, int> steps[] = {
        {"P2P", ports.p2p}, {"admin", ports.rtmp + 1}, {"rtmp", ports.rtmp}, {"rtsp", ports.rtsp}, {"http", ports.http}};
    size_t previous = 0;
    for (const auto& [name, port] : steps) {
        const std::string opened = "main: start up " + std::string(name) + " service at " + std::to_string(port);
        const size_t at = log.find(opened);
        ASSERT_NE(at, std::string::npos) << name << "\n" << log;
        EXPECT_GT(at, previous) << name;
        previous = at;
    }
    // The services it opened hold their ports: another program cannot bind them.
    for (const auto& [name, port] : openedServices(log)) {
        const bool udp = name == "P2P";
        int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << name << " " << port;
        ::close(fd);
    }
    // One set of event loops serves every port: by default one per processor the process can keep busy
    // (the test's own count: the program runs with its affinity and in its cgroup).
    EXPECT_EQ(threadsNamed(run.pid(), "event-loop-"), platform::usableProcessors().count);
    // The log's lines are written by a thread of their own.
    EXPECT_EQ(threadsNamed(run.pid(), "log-writer"), 1);
    EXPECT_EQ(run.waitForExit(std::chrono::milliseconds(200)), -1) << "the server must keep running";
}

TEST(ZelkhubProgram, TheEventLoopsAreAsManyAsTheSettingsAskFor) {
    Ports ports;
    ProgramFolder folder(ports, "<event_loops>3</event_loops>");
    ProgramRun run(folder, {});
    ASSERT_TRUE(run.waitForLog(folder, kLastServiceLine)) << folder.log() << folder.output() << folder.errors();
    EXPECT_EQ(threadsNamed(run.pid(), "event-loop-"), 3);
    EXPECT_NE(folder.log().find("[INFO] event loops: 3, as event_loops in conf/startup.xml says\n"), std::string::npos)
        << folder.log();
}

// Started on two processors of a larger machine (as taskset or a container's cpuset confines it), the
// server runs two loops, not one per processor of the machine, and its start line says why.
TEST(ZelkhubProgram, TheDefaultEventLoopsAreAsManyAsTheProcessorsTheProcessMayRunOn) {
    cpu_set_t own;
    CPU_ZERO(&own);
    ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE && processors.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &own)) processors.push_back(cpu);
    }
    if (processors.size() < 2) GTEST_SKIP() << "the test runs on fewer than two processors";
    const std::string list = std::to_string(processors[0]) + "," + std::to_string(processors[1]);
    // A CPU quota of the test's cgroup below two processors bounds the count as well.
    const int expected = std::min(2, platform::usableProcessors().count);
    Ports ports;
    ProgramFolder folder(ports);
    ProgramRun run(folder, {}, {"/usr/bin/taskset", "-c", list});
    ASSERT_TRUE(run.waitForLog(folder, kLastServiceLine)) << folder.log() << folder.output() << folder.errors();
    EXPECT_EQ(threadsNamed(run.pid(), "event-loop-"), expected);
    const std::string line = "[INFO] event loops: " + std::to_string(expected) + ", from the ";
    EXPECT_NE(folder.log().find(line), std::string::npos) << folder.log();
    if (expected == 2) {
        EXPECT_NE(folder.log().find(line + "processors the process may run on"), std::string::npos) << folder.log();
    }
}

// The shipped log settings log from INFO on, and a stand-alone server (runType 0, no centre) says
// nothing of a cluster centre.
TEST(ZelkhubProgram, DefaultLogIsInfoAndAStandAloneStartNamesNoClusterCentre) {
    Ports ports;
    ProgramFolder folder(ports);
    ProgramRun run(folder, {});
    ASSERT_TRUE(run.waitForLog(folder, kLastServiceLine)) << folder.log() << folder.output() << folder.errors();
    const std::string log = folder.log();
    EXPECT_NE(log.find("[INFO] main: start up http service"), std::string::npos) << log;
    EXPECT_EQ(log.find("[DEBUG]"), std::string::npos) << log;
    EXPECT_EQ(log.find("cluster center"), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

// A log disk that stops taking lines, as a network mount that stops answering would: here the log is a
// pipe of one page that nobody reads. At DEBUG every request logs, yet the loops and the admin commands
// answer as before, and SIGTERM still ends the server with status 0: the end of the log gives up on its
// writer, held in its write. (The log's pipe is never read whole: it has no end while the server runs.)
TEST(ZelkhubProgram, ALogThatTakesNoMoreLinesHoldsUpNoRequestNorTheStop) {
    Ports ports;
    ProgramFolder folder(ports);
    const std::string properties = folder.path() + "conf/log4j.properties";
    std::string settings = readWholeFile(properties);
    const std::string infoLevel = "log4j.rootCategory=INFO";
    ASSERT_NE(settings.find(infoLevel), std::string::npos) << settings;
    settings.replace(settings.find(infoLevel), infoLevel.size(), "log4j.rootCategory=DEBUG");
    writeWholeFile(properties, settings);
    ::mkdir((folder.path() + "logs").c_str(), 0755);
    const std::string logPath = folder.path() + "logs/rtmpServer.log";
    ASSERT_EQ(::mkfifo(logPath.c_str(), 0644), 0) << std::strerror(errno);
    // Open for reading first, so that the server's open for writing does not wait for a reader.
    const int reader = ::open(logPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    constexpr int kPipeBytes = 4096;
    ASSERT_EQ(::fcntl(reader, F_SETPIPE_SZ, kPipeBytes), kPipeBytes) << std::strerror(errno);

    ProgramRun run(folder, {});
    ASSERT_TRUE(testsupport::eventually([&] {
        const int fd = testsupport::connectLoopback(ports.http);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }, testsupport::kReplyWaitLimit)) << "the HTTP port does not open\n" << folder.output() << folder.errors();

    // An admin command and an HTTP request, each of which logs at DEBUG: true when both are answered.
    const auto answered = [&] {
        if (testsupport::adminRequest(ports.rtmp + 1, "IsLogin") != std::optional<std::string>("ok")) return false;
        const int fd = testsupport::connectLoopback(ports.http);
        if (fd < 0) return false;
        std::string answer;
        if (testsupport::sendEvery(fd, "GET /no-such-file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
            const auto deadline = std::chrono::steady_clock::now() + testsupport::kReplyWaitLimit;
            while (answer.find("\r\n\r\n") == std::string::npos && testsupport::receiveBefore(fd, answer, deadline) > 0) {
            }
        }
        ::close(fd);
        return answer.rfind("HTTP/1.", 0) == 0;
    };
    const auto bytesInPipe = [&] {
        int bytes = -1;
        return ::ioctl(reader, FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    // The requests' lines fill the pipe; from then on its writes wait (a line longer than what is left
    // waits too).
    int requests = 0;
    while (bytesInPipe() < kPipeBytes - 256 && requests < 1000) {
        ASSERT_TRUE(answered()) << "request " << requests;
        ++requests;
    }
    ASSERT_GE(bytesInPipe(), kPipeBytes - 256) << "after " << requests << " requests";
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(answered()) << "request " << i << " after the pipe was full";

    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.waitForExit(), 0) << folder.output() << folder.errors();
    ::close(reader);
}

TEST(ZelkhubProgram, TakenPortEndsTheStartWithStatus255) {
    Ports ports;
    std::vector<std::pair<std::string, int>> services;
    {
        ProgramFolder probe(ports);
        ProgramRun run(probe, {});
        ASSERT_TRUE(run.waitForLog(probe, kLastServiceLine))
            << probe.log();
        services = openedServices(probe.log());
    }
    ASSERT_FALSE(services.empty());
    // Every service that opens (the UDP rendezvous, then the TCP services on IPv4 and IPv6) ends the
    // start when its port is taken.
    for (const auto& [name, port] : services) {
        TakenPort taken(port, name == "P2P");
        ProgramFolder folder(ports);
        ProgramRun run(folder, {});
        EXPECT_EQ(run.waitForExit(), 255) << name << "\n" << folder.log();
        EXPECT_NE(folder.log().find("main: start up " + name + " port " + std::to_string(port) + " error because of "),
                  std::string::npos)
            << folder.log();
    }
}

TEST(ZelkhubProgram, Mp4ToolArgumentsDoNotStartTheServer) {
    Ports ports;
    ProgramFolder folder(ports);
    const std::string properties = readWholeFile(folder.path() + "conf/log4j.properties");
    const std::string movie = folder.path() + "movie.mp4";
    const std::string fast = folder.path() + "fast.mp4";
    ASSERT_TRUE(testsupport::makeMp4(testsupport::Mp4Fixture::DefaultLayout, movie));
    ASSERT_TRUE(testsupport::makeMp4(testsupport::Mp4Fixture::FastStart, fast));
    const std::vector<std::pair<std::string, std::string>> checks = {
        {movie, "{\"code\":2,\"message\":\"Need sort atom\"}\n"},
        {fast, "{\"code\":0,\"message\":\"\"}\n"},
        {folder.path() + "missing.mp4", "{\"code\":1,\"message\":\"fail to open file\"}\n"},
    };
    for (const auto& [file, verdict] : checks) {
        ProgramRun run(folder, {"-checkmp4", file});
        EXPECT_EQ(run.waitForExit(), 0) << file;
        EXPECT_EQ(folder.output(), verdict) << file;
    }

    ProgramRun repair(folder, {"-repairmp4", movie});
    EXPECT_EQ(repair.waitForExit(), 0);
    EXPECT_NE(folder.output().find("finish generating new mp4 file"), std::string::npos) << folder.output();
    EXPECT_EQ(testsupport::boxOrder(movie), "ftyp free moov mdat");
    EXPECT_FALSE(std::filesystem::exists(movie + ".bak"));
    ProgramRun checkAgain(folder, {"-checkmp4", movie});
    EXPECT_EQ(checkAgain.waitForExit(), 0);
    EXPECT_EQ(folder.output(), "{\"code\":0,\"message\":\"\"}\n");

    // Nothing of the server ran: no log set-up, no log folder.
    EXPECT_EQ(readWholeFile(folder.path() + "conf/log4j.properties"), properties);
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "logs"));

}

// Help that was asked for is the usage on standard output and status 0; any other command line is a
// usage error: the usage on standard error and status 2.
TEST(ZelkhubProgram, HelpAndAnyOtherCommandLinePrintTheUsageBeforeAnyPortOpens) {
    Ports ports;
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"--help"}, 0}, {{"-h"}, 0}, {{"--port=1"}, 2}, {{"start"}, 2}, {{"-checkmp4"}, 2},
        {{"-repairmp4", "a.mp4", "b"}, 2}};
    for (const auto& [arguments, status] : cases) {
        ProgramFolder folder(ports);
        const std::string properties = readWholeFile(folder.path() + "conf/log4j.properties");
        ProgramRun run(folder, arguments);
        EXPECT_EQ(run.waitForExit(), status) << arguments[0];
        const std::string output = status == 0 ? folder.output() : folder.errors();
        EXPECT_EQ(status == 0 ? folder.errors() : folder.output(), "") << arguments[0];
        EXPECT_NE(output.find("usage: "), std::string::npos) << arguments[0] << ": " << output;
        EXPECT_NE(output.find("-checkmp4 FILE"), std::string::npos) << output;
        EXPECT_NE(output.find("-repairmp4 FILE"), std::string::npos) << output;
        // Nothing of the server ran: no log set-up, no dump folder, no service.
        EXPECT_FALSE(std::filesystem::exists(folder.path() + "logs")) << arguments[0];
        EXPECT_FALSE(std::filesystem::exists(folder.path() + "dump")) << arguments[0];
        EXPECT_EQ(readWholeFile(folder.path() + "conf/log4j.properties"), properties);
    }
}

// A 5 MB file whose video track declares 2^32 - 1 one-byte samples: a walk bounded only by the file size
// made 5.2 million frame records (608 MB at its peak, and the verdict "code 0"). The check refuses the
// tables before walking them; the bound leaves room for the sanitizers' own memory, far below that peak.
//
// The peak is that of this run alone, as GNU time reports the child it forks. The figures the test
// process gets itself would not do: RUSAGE_CHILDREN is the largest child ever reaped, and even wait4's
// figure of a child started here carries this (large, sanitized) process's own peak, which the kernel
// counts for the child as it replaces the memory it shared with its parent by the program.
TEST(ZelkhubProgram, CheckRefusesAFileDeclaringMoreSamplesThanItHolds) {
    Ports ports;
    ProgramFolder folder(ports);
    const std::string crafted = folder.path() + "crafted.mp4";
    writeWholeFile(crafted, testsupport::oneByteSamplesMp4(0xFFFFFFFFu, 5u << 20));
    const std::string peakFile = folder.path() + "peak.txt";
    ProgramRun run(folder, {"-checkmp4", crafted}, {"/usr/bin/time", "-f", "%M", "-o", peakFile});
    EXPECT_EQ(run.waitForExit(), 0);
    EXPECT_EQ(folder.output(), "{\"code\":1,\"message\":\"fail to open file\"}\n");
    const long peakKb = std::atol(readWholeFile(peakFile).c_str());
    constexpr long kPeakBoundKb = 160 * 1024;
    EXPECT_GT(peakKb, 0) << readWholeFile(peakFile);
    EXPECT_LT(peakKb, kPeakBoundKb);
}
