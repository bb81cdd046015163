// Runs the built zelkrelay in a program folder of its own, with a command-channel test server standing in
// for the media server's admin port.
#include "common/CommandFrame.h"
#include "common/JsonText.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/CommandChannelTestServer.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/LoopbackTcpPeer.h"
#include "tests/support/SourceTree.h"
#include "tests/support/ProgramUnderTest.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace {

using testsupport::CommandChannelTestServer;
using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::writeWholeFile;
using Request = CommandChannelTestServer::Request;

// How long a program that is to end may take: an instrumented program starting on a loaded machine
// takes seconds.
constexpr int kProgramEndMs = 60000;

// A program folder with a copy of the binary and the default log configuration.
class RelayFolder {
public:
    // Copies the built binary and the log configuration into a fresh temporary folder, so each
    // test runs a program whose conf and logs belong to it alone; when ZELK_BUILD_DIR is unset it
    // records a failure and returns early, leaving no binary in the folder.
    RelayFolder() {
        const char* build = std::getenv("ZELK_BUILD_DIR");
        if (build == nullptr) {
            ADD_FAILURE() << "run under ctest, or set ZELK_BUILD_DIR";
            return;
        }
        std::filesystem::copy_file(std::string(build) + "/relay/zelkrelay", folder_.file("zelkrelay"));
        ::mkdir(folder_.file("conf").c_str(), 0755);
        std::filesystem::copy_file(testsupport::sourceTree() + "conf/log4j-zelkrelay.properties",
                                   folder_.file("conf/log4j-zelkrelay.properties"));
    }

    // startup.xml whose admin port (port + 1) is `adminPort`.
    void writeStartup(int adminPort) {
        // The relay's admin port is the configured port plus one, so the file holds one less: for
        // a server listening on 40001 it writes 40000, and the relay comes back to 40001.
        writeWholeFile(folder_.file("conf/startup.xml"),
                       "<startup><port>" + std::to_string(adminPort - 1) + "</port></startup>");
    }
    // Names the server address, port and key directly; the tests that use it point startup.xml
    // elsewhere, so only this file can lead the relay to the server.
    void writeTransferSettings(const std::string& ip, int port, const std::string& key) {
        writeWholeFile(folder_.file("conf/zelkrelay.xml"), "<transfer><serverIp>" + ip + "</serverIp><serverPort>" +
                                                                std::to_string(port) + "</serverPort><key>" + key +
                                                                "</key></transfer>");
    }
    // Puts the binary's own path in front as the first argument; standard output and errors go to
    // output.txt and errors.txt in the folder, which output() reads back.
    std::unique_ptr<testsupport::ProgramUnderTest> start(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), folder_.file("zelkrelay"));
        return std::make_unique<testsupport::ProgramUnderTest>(arguments, folder_.file("output.txt"),
                                                               folder_.file("errors.txt"));
    }
    // Read again on every call, so repeated checks see whatever the program has logged by then.
    std::string log() const { return readWholeFile(folder_.file("logs/zelkrelay.log")); }
    std::string output() const { return readWholeFile(folder_.file("output.txt")); }

private:
    testsupport::TempFolder folder_;
};

// The command port announced in a Register body, which must be exactly the transfer program's text.
int announcedCommandPort(const Request& request) {
    const std::string prefix = "{\"protocol\":\"TransferEngine\",\"commandPort\":";
    const std::string suffix = ",\"name\":\"zelkrelay.exe\"}";
    const std::string& body = request.body;
    // Counts as a Register only when the command matches, the body starts with the prefix, ends
    // with the suffix and is longer than both together, so at least one character lies between
    // them; e.g. prefix, then 2001, then suffix yields the digits "2001".
    const bool framed = request.command == "Register" && body.size() > prefix.size() + suffix.size() &&
                        body.compare(0, prefix.size(), prefix) == 0 &&
                        body.compare(body.size() - suffix.size(), suffix.size(), suffix) == 0;
    const std::string digits = framed ? body.substr(prefix.size(), body.size() - prefix.size() - suffix.size()) : "";
    // A sign, a space or nothing at all between prefix and suffix records a failure and returns 0
    // instead of a port.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        ADD_FAILURE() << "not a Register: " << request.command << " " << body;
        return 0;
    }
    return std::stoi(digits);
}

// A connection to the relay's command port; -1 when it cannot be made.
int connectCommandPort(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    ::close(fd);
    return -1;
}

// One command on the relay's command port and its reply frame ("" when none came).
std::string askCommandPort(int port, const std::string& command, const std::string& data) {
    // Sends two frames, the command and then its data, reads a four-byte length header and then
    // exactly that many bytes; the reply stays "" when the connection is refused or closed before
    // a full header arrives.
    const int fd = connectCommandPort(port);
    std::string reply;
    if (fd >= 0) {
        std::string request;
        appendCommandFrame(request, command);
        appendCommandFrame(request, data);
        testsupport::sendText(fd, request);
        // readExactly gives fewer bytes when the peer closes early, which is why the header size
        // is checked before its length is decoded.
        const std::string header = testsupport::readExactly(fd, 4);
        if (header.size() == 4) {
            reply = testsupport::readExactly(
                fd, decodeCommandFrameLength(reinterpret_cast<const unsigned char*>(header.data())));
        }
        ::close(fd);
    }
    return reply;
}

// "States" on the relay's command port.
std::string askStates(int port, const std::string& id) { return askCommandPort(port, "States", id); }

// E.g. a Register followed by three Pings gives 3 for "Ping" and 1 for "Register".
size_t countOf(const std::vector<Request>& requests, const std::string& command) {
    size_t count = 0;
    for (const Request& request : requests) count += request.command == command ? 1 : 0;
    return count;
}

// A relay in watchdog mode beside a stand-in for the server that answers it.
struct RegisteredRelay {
    // Members are built in declaration order, so server is already listening when the body writes
    // its port; the single argument starts the relay in watchdog mode.
    RegisteredRelay() {
        folder.writeStartup(server.port());
        relay = folder.start({"zlk"});
    }
    // Once its first Ping came, it is registered.
    bool pinging() const {
        // Polls the server's recorded requests for up to 15 seconds.
        return eventually([&] { return countOf(server.requests(), "Ping") >= 1; }, std::chrono::seconds(15));
    }

    // A Register gets "1", the registration id the relay then sends in each Ping; everything else
    // gets "ok".
    CommandChannelTestServer server{[](const Request& request) -> std::optional<std::string> {
        return std::string(request.command == "Register" ? "1" : "ok");
    }};
    RelayFolder folder;
    std::unique_ptr<testsupport::ProgramUnderTest> relay;
};

// The exact reply, trailing newline included, compared byte for byte with what States returns for
// a finished or unknown task.
const char kFinishStatus[] = "{\"errmsg\":\"\",\"percent\":100,\"state\":\"finish\"}\n";

TEST(RelayProgram, WatchdogModeRegistersWithoutKeyAndPingsEveryTwoSeconds) {
    // Ids start at 1 and grow with each Register, so a second registration would show up as Pings
    // carrying 2.
    std::atomic<int> nextId{1};
    std::vector<std::chrono::steady_clock::time_point> pingTimes;
    // pingTimes is filled inside the server's handler and read by the test body, so both sides
    // hold timesMutex.
    std::mutex timesMutex;
    CommandChannelTestServer server([&](const Request& request) -> std::optional<std::string> {
        if (request.command == "Register") return std::to_string(nextId++);
        std::lock_guard<std::mutex> lock(timesMutex);
        pingTimes.push_back(std::chrono::steady_clock::now());
        return std::string("ok");
    });
    RelayFolder folder;
    folder.writeStartup(server.port());
    auto relay = folder.start({"zlk"});

    // A request is listed before its answer is made, so the second ping's time may come a moment later.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(timesMutex);
        return pingTimes.size() >= 2;
    }));
    const std::vector<Request> requests = server.requests();
    // The first request must be the Register; the port it announces is where States is asked
    // below.
    const int commandPort = announcedCommandPort(requests[0]);
    EXPECT_GE(commandPort, 2000);
    // Every later request is a Ping carrying the id 1 from the first Register, so no second
    // registration took place.
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].command, "Ping");
        EXPECT_EQ(requests[i].body, "1");
    }
    {
        std::lock_guard<std::mutex> lock(timesMutex);
        // Two seconds between Pings, with room either side: under 1.5 s would mean an extra Ping,
        // over 4 s a skipped one.
        const auto gap = pingTimes[1] - pingTimes[0];
        EXPECT_GT(gap, std::chrono::milliseconds(1500));  // 2 s, less how much later the first was read
        EXPECT_LT(gap, std::chrono::milliseconds(4000)) << "no ping left out";
    }
    // An id the relay never issued still reports finish at 100 percent rather than an error.
    EXPECT_EQ(askStates(commandPort, "no-such-task"), kFinishStatus);
    EXPECT_NE(folder.log().find("registered with the server 127.0.0.1:" + std::to_string(server.port()) +
                                ", registration id 1"),
              std::string::npos)
        << folder.log();
    EXPECT_NE(folder.log().find("zelkrelay starts (process "), std::string::npos) << folder.log();
    EXPECT_NE(folder.log().find(", with an argument, as the server's watchdog starts it)"), std::string::npos)
        << folder.log();
    // Its soft limit of descriptors is raised to the hard one, and the figure logged.
    EXPECT_NE(folder.log().find("[INFO] open descriptors: the limit is "), std::string::npos) << folder.log();
    EXPECT_TRUE(relay->running());
}

TEST(RelayProgram, APingAnsweredErrorRegistersAgainAndTheNewIdIsUsed) {
    // Ids start at 7, so the first Register gets 7 and the one after the failed Ping gets 8.
    std::atomic<int> nextId{7};
    std::atomic<int> pings{0};
    CommandChannelTestServer server([&](const Request& request) -> std::optional<std::string> {
        if (request.command == "Register") return std::to_string(nextId++);
        // pings++ == 0 holds only once, so only the first Ping is answered "error".
        return std::string(pings++ == 0 ? "error" : "ok");
    });
    RelayFolder folder;
    folder.writeStartup(server.port());
    auto relay = folder.start({"zlk"});

    // The four requests are the Register, the failed Ping, a second Register and a Ping with the
    // new id.
    ASSERT_TRUE(eventually([&] { return server.requests().size() >= 4; }));
    const std::vector<Request> requests = server.requests();
    const int commandPort = announcedCommandPort(requests[0]);
    EXPECT_EQ(requests[1].command, "Ping");
    EXPECT_EQ(requests[1].body, "7");
    // The second registration announces the same command port, so the listener is kept across
    // registrations.
    EXPECT_EQ(announcedCommandPort(requests[2]), commandPort);
    EXPECT_EQ(requests[3].command, "Ping");
    EXPECT_EQ(requests[3].body, "8");
}

TEST(RelayProgram, TowardsLoopbackTheKeyOfTheSettingsIsNotSent) {
    CommandChannelTestServer server([](const Request& request) -> std::optional<std::string> {
        return std::string(request.command == "Register" ? "1" : "ok");
    });
    RelayFolder folder;
    // startup.xml points 100 ports away from the server, so a Register arriving at all shows the
    // relay took the address from zelkrelay.xml.
    folder.writeStartup(server.port() + 100);  // the settings file names the server, not startup.xml
    folder.writeTransferSettings("127.0.0.1", server.port(), "s3cretKey");
    auto relay = folder.start({});

    ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }));
    // Had a key frame been sent, the server (expecting none) would have read it as the body.
    announcedCommandPort(server.requests()[0]);
    EXPECT_EQ(server.requests()[0].key, "");
}

TEST(RelayProgram, TowardsAnotherAddressTheKeyIsSentAndNeverLogged) {
    CommandChannelTestServer server(
        [](const Request& request) -> std::optional<std::string> {
            return std::string(request.command == "Register" ? "1" : "ok");
        },
        "127.0.0.2", true);
    RelayFolder folder;
    folder.writeStartup(server.port() + 100);
    folder.writeTransferSettings("127.0.0.2", server.port(), "s3cretKey");
    auto relay = folder.start({});

    // The Register and the first Ping must each carry the key.
    ASSERT_TRUE(eventually([&] { return server.requests().size() >= 2; }));
    const std::vector<Request> requests = server.requests();
    const int commandPort = announcedCommandPort(requests[0]);
    EXPECT_EQ(requests[0].key, "s3cretKey");
    EXPECT_EQ(requests[1].key, "s3cretKey");
    EXPECT_EQ(requests[1].body, "1");
    EXPECT_NE(folder.log().find("registered with the server 127.0.0.2:"), std::string::npos);
    // The key must appear neither in the log nor in standard output, although the registration
    // with that address is logged.
    EXPECT_EQ(folder.log().find("s3cretKey"), std::string::npos);
    EXPECT_EQ(folder.output().find("s3cretKey"), std::string::npos);
    // Only the server may send commands when it is not on loopback.
    EXPECT_EQ(askStates(commandPort, "x"), "");
}

// A server that stops, as it does at each of its stops, is no error; one never reached is.
TEST(RelayProgram, EndsWhenTheServerStopsAnsweringAndCallsOnlyAServerNeverReachedAnError) {
    RegisteredRelay registered;
    ASSERT_TRUE(registered.pinging());
    // Stopping the server makes the Pings fail; the relay must then exit with status 0 within
    // kProgramEndMs.
    registered.server.stop();
    EXPECT_EQ(registered.relay->wait(kProgramEndMs), 0);
    const std::string stopped = registered.folder.log();
    EXPECT_NE(stopped.find("[INFO] the server 127.0.0.1:" + std::to_string(registered.server.port()) +
                           " has stopped (it no longer answers): zelkrelay ends"),
              std::string::npos)
        << stopped;
    // No ERROR line at all, so an ordinary server stop is logged only at INFO level.
    EXPECT_EQ(stopped.find("[ERROR]"), std::string::npos) << stopped;

    RelayFolder nowhere;
    // A free port that nobody listens on, so registration never succeeds; the relay still exits
    // with status 0, but logs an ERROR.
    const int port = testsupport::freeTcpPort();
    nowhere.writeStartup(port);
    auto relay = nowhere.start({"zlk"});
    EXPECT_EQ(relay->wait(kProgramEndMs), 0);
    EXPECT_NE(nowhere.log().find("[ERROR] the server 127.0.0.1:" + std::to_string(port) +
                                 " cannot be reached or does not take registrations"),
              std::string::npos)
        << nowhere.log();
}

// systemd and Docker stop a program with SIGTERM, a console with SIGINT: it ends with status 0 and says
// why in its log.
TEST(RelayProgram, SigtermOrSigintEndsItWithStatusZeroAndOneLogLine) {
    // Each signal gets a freshly registered relay, since the previous one has ended after its
    // signal.
    const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
    for (const auto& [signalNumber, name] : signals) {
        RegisteredRelay registered;
        ASSERT_TRUE(registered.pinging()) << name;

        // Sent only after the first Ping, so the signal arrives after registration.
        registered.relay->signal(signalNumber);
        EXPECT_EQ(registered.relay->wait(kProgramEndMs), 0) << name << "\n" << registered.folder.log();
        EXPECT_NE(registered.folder.log().find(std::string("stopping: ") + name + " received, the program ends"),
                  std::string::npos)
            << registered.folder.log();
    }
}

TEST(RelayProgram, WithoutStartupXmlItEnds) {
    RelayFolder folder;
    auto relay = folder.start({"zlk"});
    // No startup.xml was written; the relay exits with status 0 and names the missing file in its
    // log.
    EXPECT_EQ(relay->wait(kProgramEndMs), 0);
    EXPECT_NE(folder.log().find("startup.xml is Unavailable"), std::string::npos) << folder.log();
}

TEST(RelayProgram, APortInUseFromTwoThousandOnMakesTheNextOneTheCommandPort) {
    // Holds the first port from 2000 on that the relay would take: with SO_REUSEADDR as the relay binds,
    // so that connections of earlier tests still in TIME_WAIT there do not keep the holder off.
    int held = 0;
    int holder = -1;
    // Scans upwards from 2000, closing each socket that fails to bind or listen; the loop stops at
    // the first success with holder left open on that port, and held stays 0 if every port up to
    // 65534 is taken.
    for (int port = 2000; port < 65535 && held == 0; ++port) {
        holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(holder, 1) == 0) {
            held = port;
        } else {
            ::close(holder);
        }
    }
    ASSERT_NE(held, 0);
    CommandChannelTestServer server([](const Request& request) -> std::optional<std::string> {
        return std::string(request.command == "Register" ? "1" : "ok");
    });
    RelayFolder folder;
    folder.writeStartup(server.port());
    auto relay = folder.start({"zlk"});
    ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }));
    const int commandPort = announcedCommandPort(server.requests()[0]);
    // The relay must skip the held port, announce a higher one, and answer commands on it.
    EXPECT_GT(commandPort, held);
    EXPECT_EQ(askStates(commandPort, "no-such-task"), kFinishStatus);
    ::close(holder);
}

// A relay registered with a stand-in server, and its command port.
class RunningRelay {
public:
    // server_ is declared first, so it is listening before the body writes its port into
    // startup.xml; relay_ is declared after folder_ and server_, so it is destroyed before both of
    // them.
    RunningRelay()
        : server_([](const Request& request) -> std::optional<std::string> {
              return std::string(request.command == "Register" ? "1" : "ok");
          }) {
        folder_.writeStartup(server_.port());
        relay_ = folder_.start({"zlk"});
        EXPECT_TRUE(eventually([&] { return !server_.requests().empty(); }));
        // commandPort_ stays 0 if no Register arrived in time.
        if (!server_.requests().empty()) commandPort_ = announcedCommandPort(server_.requests()[0]);
    }
    int commandPort() const { return commandPort_; }
    std::string log() const { return folder_.log(); }

private:
    CommandChannelTestServer server_;
    RelayFolder folder_;
    std::unique_ptr<testsupport::ProgramUnderTest> relay_;
    int commandPort_ = 0;
};

// Returns the status's state field, or "" when the text is not JSON, so a missing reply never
// matches an expected state.
std::string stateIn(const std::string& status) {
    Json::Value parsed;
    return parseJsonText(status, parsed) ? parsed["state"].asString() : "";
}

TEST(RelayProgram, JobsOverTheCommandPortRunAndReportTheirStates) {
    RunningRelay relay;
    testsupport::TempFolder media;
    const std::string clip = media.file("clip.mp4");
    ASSERT_TRUE(testsupport::makeMp4(testsupport::Mp4Fixture::DefaultLayout, clip));

    // Transfer answers at once with a 36-character task id; the job runs afterwards and is
    // followed through States.
    const std::string id = askCommandPort(relay.commandPort(), "Transfer",
                                          R"({"url":")" + clip + R"(","outFile":")" + media.file("out.mp4") + "\"}");
    ASSERT_EQ(id.size(), 36u) << id;
    std::string status;
    // Polls for up to 30 s; status keeps the last reply, so a timeout prints it.
    ASSERT_TRUE(eventually([&] {
        status = askStates(relay.commandPort(), id);
        return stateIn(status) == "finish";
    }, std::chrono::seconds(30))) << status;
    EXPECT_NE(status.find("\"percent\":100"), std::string::npos) << status;
    // rfind at position 0 is a prefix test: the box list must begin with ftyp followed directly by
    // moov.
    EXPECT_EQ(testsupport::boxOrder(media.file("out.mp4")).rfind("ftyp moov", 0), 0u);
    const testsupport::ProbedFile probed = testsupport::probeFile(media.file("out.mp4"));
    EXPECT_EQ(probed.packetsOf("video").size(), 75u);
    EXPECT_FALSE(probed.packetsOf("audio").empty());

    const std::string info = askCommandPort(relay.commandPort(), "GetStreamInfo", R"({"url":")" + clip + "\"}");
    Json::Value parsed;
    ASSERT_TRUE(parseJsonText(info, parsed)) << info;
    EXPECT_EQ(parsed["state"].asString(), "finish");
    EXPECT_EQ(parsed["width"].asInt(), 160);
    EXPECT_NEAR(parsed["duration"].asInt(), 3000, 100);

    // StartSplit replies with the finished state itself; the piece from 0 to 2 s lands under clip
    // + subDir as index plus ".ada", here clip + ".vsplit/1.ada".
    const std::string split = askCommandPort(
        relay.commandPort(), "StartSplit",
        R"({"url":")" + clip + R"(","subDir":".vsplit","format":"flv","index":1,"startTime":0,"endTime":2,"cliplength":2})");
    EXPECT_EQ(stateIn(split), "finish") << split;
    EXPECT_NEAR(testsupport::probeFile(clip + ".vsplit/1.ada").duration, 2.0, 0.3);

    // A url given as a number still gets a task id, but that task is in the error state at once.
    const std::string refused = askCommandPort(relay.commandPort(), "Transfer", R"({"url":5})");
    ASSERT_EQ(refused.size(), 36u);
    EXPECT_EQ(stateIn(askStates(relay.commandPort(), refused)), "error");
    // Taken by the program's reaper: idle for more than 10 s, looked at every 2 s.
    EXPECT_TRUE(eventually([&] { return stateIn(askStates(relay.commandPort(), refused)) == "finish"; },
                           std::chrono::seconds(60)));
}

TEST(RelayProgram, AStreamTransferRecordWithAHugeLengthClosesOnlyItsConnection) {
    RunningRelay relay;
    // Both connections are put into stream-transfer mode by the same request, so only the record
    // sent next differs between them.
    const int good = connectCommandPort(relay.commandPort());
    const int bad = connectCommandPort(relay.commandPort());
    ASSERT_GE(good, 0);
    ASSERT_GE(bad, 0);
    for (int fd : {good, bad}) {
        std::string request;
        appendCommandFrame(request, "StreamTransfer");
        appendCommandFrame(request, R"({"vTransfer":false,"aTransfer":false})");
        testsupport::sendText(fd, request);
    }
    // This record's length field is larger than the relay accepts, so it closes only this
    // connection and logs "media record longer than".
    testsupport::sendText(bad, std::string("\0\0\0\0\x01\xFF\xFF\xFF\xF0", 9));
    // An empty read means the relay closed the connection without sending anything.
    EXPECT_EQ(testsupport::readExactly(bad, 1), "");  // closed
    // The other connection still answers: an ADTS frame comes back as the AAC header and the frame.
    const std::string adts("\xAF\x01\x21\x10\x04", 5);
    std::string record("\0\0\0\x28\0\0\0\0\x04\xAF\x00\x12\x10", 13);
    record += std::string("\0\0\0\x28\0\0\0\0\x05", 9) + adts;
    testsupport::sendText(good, record);
    // 13 bytes come back for the first record and 14 for the second, its 9-byte head plus the 5
    // ADTS bytes; offsets 9 and 13 + 9 skip each 9-byte head.
    const std::string back = testsupport::readExactly(good, 13 + 14);
    EXPECT_EQ(back.substr(9, 4), std::string("\xAF\x00\x12\x10", 4));
    EXPECT_EQ(back.substr(13 + 9), adts);
    ::close(good);
    ::close(bad);
    EXPECT_NE(relay.log().find("media record longer than"), std::string::npos);
}

}  // namespace
