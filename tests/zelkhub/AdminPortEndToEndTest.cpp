// The admin port of the built zelkhub on loopback: the framing and its limits, the key, the keep-alive
// of registered programs, the relays to the transfer program and the settings that travel through
// files, driven by a framing client that can come from 127.0.0.2 (a remote peer to the server).
#include "common/JsonText.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/AdminPortClient.h"
#include "tests/support/CommandChannelTestServer.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogLines.h"
#include "tests/support/SilentConnections.h"
#include "tests/support/TempFolder.h"
#include "tests/support/UnreadableFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::AdminPortClient;
using testsupport::CommandChannelTestServer;
using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::SilentConnections;
using Request = CommandChannelTestServer::Request;

// A request from 127.0.0.1 on its own connection; "<none>" when no reply came.
std::string ask(const RtmpTestServer& server, const std::string& command, const std::string& body = "") {
    return testsupport::adminRequest(server.adminPort(), command, body).value_or("<none>");
}

std::string frameLengthBytes(uint32_t length) {
    return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                       static_cast<char>(length)};
}

mode_t modeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : 0;
}

std::string registerBody(const std::string& protocol, int commandPort) {
    return "{\"protocol\":\"" + protocol + "\",\"commandPort\":" + std::to_string(commandPort) +
           ",\"name\":\"zelkrelay.exe\"}";
}

// The four counters of a "GetNetworkTraffic" reply, which must be exactly
// {"admin":N,"rtmp":N,"rtsp":N,"http":N}; empty when it is not.
std::vector<long long> trafficCounters(const std::string& text) {
    std::vector<long long> counters;
    size_t at = 0;
    for (const char* name : {"admin", "rtmp", "rtsp", "http"}) {
        const std::string expected = std::string(counters.empty() ? "{" : ",") + "\"" + name + "\":";
        if (text.compare(at, expected.size(), expected) != 0) return {};
        at += expected.size();
        const size_t digits = text.find_first_not_of("0123456789", at);
        if (digits == at || digits == std::string::npos) return {};
        counters.push_back(std::stoll(text.substr(at, digits - at)));
        at = digits;
    }
    return text.substr(at) == "}" ? counters : std::vector<long long>();
}

const char kKey[] = "s3cret-key";

// A server whose admin port asks other addresses than 127.0.0.1 for the key kKey.
RtmpTestServer::Options withKey() {
    RtmpTestServer::Options options;
    options.key = kKey;
    return options;
}

// Opens `count` connections from the address that say nothing; each connects, since the kernel takes
// them before the server does.
void openSilent(std::vector<std::unique_ptr<AdminPortClient>>& silent, int port, const char* address, int count) {
    for (int i = 0; i < count; ++i) {
        silent.push_back(std::make_unique<AdminPortClient>(port, address));
        ASSERT_TRUE(silent.back()->connected()) << "connection " << i << " from " << address;
    }
}

// The lines that count the connections of an address the port closed for sending no whole request,
// for the reason given ("in favour of newer connections", "at the limit of 5000 ms").
std::vector<std::string> silentClosedLines(const std::string& log, int port, const std::string& address,
                                           const std::string& reason) {
    return testsupport::linesWith(log, {"port " + std::to_string(port) + " closed ", " of client " + address +
                                        " that sent no whole request: ", reason});
}

// The lines that count the connections of an address the port closed, idle between their requests, in
// favour of newer ones, for the reason given ("while the address had its 250 sessions").
std::vector<std::string> idleClosedLines(const std::string& log, int port, const std::string& address,
                                         const std::string& reason) {
    return testsupport::linesWith(log, {"port " + std::to_string(port) + " closed ", " of client " + address +
                                        " idle longest between requests, in favour of newer connections: ", reason});
}

// The slowest of `samples` answers to "IsLogin", each on a connection of its own, taking turns from each
// of the sources (the key sent from any but 127.0.0.1), in milliseconds from connecting; -1 when one was
// not answered "ok".
int64_t slowestAnswerMs(int port, int samples, const std::vector<std::string>& sources = {"127.0.0.1"}) {
    int64_t slowest = 0;
    for (int i = 0; i < samples; ++i) {
        const std::string& source = sources[static_cast<size_t>(i) % sources.size()];
        const std::optional<std::string> key =
            source == "127.0.0.1" ? std::nullopt : std::optional<std::string>(kKey);
        const auto start = std::chrono::steady_clock::now();
        if (testsupport::adminRequest(port, "IsLogin", "", source.c_str(), key) != std::optional<std::string>("ok")) {
            return -1;
        }
        slowest = std::max<int64_t>(
            slowest,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    }
    return slowest;
}

Json::Value parsed(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(parseJsonText(text, value)) << text;
    return value;
}

}  // namespace

TEST(AdminPortEndToEnd, BadFramesGetTheirReplyOrACloseAndServingGoesOn) {
    RtmpTestServer server(RtmpTestServer::Options{});
    ASSERT_TRUE(server.started()) << server.log();
    const int port = server.adminPort();

    struct Closing {
        const char* what;
        std::string bytes;
    };
    const Closing closing[] = {
        {"command over 256 bytes", frameLengthBytes(257)},
        {"negative command length", frameLengthBytes(0x80000000u)},
        {"body over 16 MiB", AdminPortClient::request("IsLogin", "").substr(0, 11) + frameLengthBytes(16777217)},
        {"negative body length", AdminPortClient::request("IsLogin", "").substr(0, 11) + frameLengthBytes(0xFFFFFFFFu)},
    };
    for (const Closing& bad : closing) {
        AdminPortClient client(port);
        client.send(bad.bytes);
        EXPECT_TRUE(client.closedWithoutReply()) << bad.what;
    }
    {
        // Cut off half way: nothing is answered, and the connection stays until the client leaves.
        AdminPortClient client(port);
        client.send(AdminPortClient::request("IsLogin", "").substr(0, 9));
        EXPECT_FALSE(client.reply(300)) << "a truncated request is not served";
    }

    const struct {
        const char* what;
        std::string command;
        std::string body;
        std::string reply;
    } answered[] = {
        {"zero byte in the command", std::string("IsLogin\0junk", 12), "", "ok"},
        {"zero byte in the body", "GetPlugName", std::string("zelkarchive.exe\0junk", 20), "ok"},
        {"lower case", "islogin", "", "error"},
        {"leading space", " IsLogin", "", "error"},
        {"Register is the admin port's own", "register", "", "error"},
        {"no transfer program: empty reply", "CpuUsage", "", ""},
        {"forward to a node that is not registered", "GetStartupInfo", "7", ""},
        {"not JSON", "SetCrossDomainAccessInfo", "nope", "0"},
        {"wrong type", "SetCrossDomainAccessInfo", "{\"allow\":\"yes\",\"domain\":\"x\"}", "0"},
        {"not an object", "SetSSOConfiguration", "[\"url\"]", "0"},
        {"wrong-typed settings", "SetStartupInfo", "{\"port\":\"80\"}", "0"},
        {"settings not JSON", "SetStartupInfo", "port=80", "0"},
        {"time not JSON", "SetTimeUploadRecord", "tomorrow", "error"},
    };
    for (const auto& request : answered) {
        EXPECT_EQ(ask(server, request.command, request.body), request.reply) << request.what;
    }

    // Two requests in one block are both answered, in order; a request split into single bytes once.
    AdminPortClient pair(port);
    pair.send(AdminPortClient::request("GetPlugName", "nothing.exe") + AdminPortClient::request("connection", ""));
    EXPECT_EQ(pair.reply().value_or("<none>"), "error");
    EXPECT_EQ(pair.reply().value_or("<none>"), "ok");
    AdminPortClient slow(port);
    for (char byte : AdminPortClient::request("IsLogin", "body")) {
        slow.send(std::string(1, byte));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(slow.reply().value_or("<none>"), "ok");
    EXPECT_FALSE(slow.reply(200)) << "answered once";

    // Without a key the server serves this machine: 127.0.0.2 sends the empty key string.
    EXPECT_EQ(testsupport::adminRequest(port, "IsLogin", "", "127.0.0.2", std::string()).value_or("<none>"), "ok");
    EXPECT_NE(server.log().find("the admin key is empty: the admin port serves only this machine"), std::string::npos);
    EXPECT_TRUE(server.running());
}

TEST(AdminPortEndToEnd, AWrongKeyFromAnotherAddressClosesWithoutReplyBytes) {
    RtmpTestServer server(withKey());
    ASSERT_TRUE(server.started()) << server.log();
    const int port = server.adminPort();

    for (const std::string& wrong : {std::string("wrong"), std::string(), std::string("s3cret-ke"), std::string("s3cret-keyy")}) {
        AdminPortClient client(port, "127.0.0.2");
        client.send(AdminPortClient::request("Register", "{\"protocol\":\"zlk\"}", wrong));
        EXPECT_TRUE(client.closedWithoutReply()) << "key '" << wrong << "'";
    }
    {
        // The key is judged when it is complete, before the body arrives.
        AdminPortClient client(port, "127.0.0.2");
        client.send(AdminPortClient::request("IsLogin", "", std::string("nope")).substr(0, 19));
        EXPECT_TRUE(client.closedWithoutReply());
    }
    EXPECT_EQ(testsupport::adminRequest(port, "Register", "{\"protocol\":\"zlk\"}", "127.0.0.2", std::string(kKey))
                  .value_or("<none>"),
              "1");
    EXPECT_EQ(ask(server, "IsLogin"), "ok");  // 127.0.0.1 sends no key
    EXPECT_TRUE(eventually([&] { return server.log().find("the server key is not correct from 127.0.0.2") != std::string::npos; }));
    EXPECT_EQ(server.log().find("s3cret"), std::string::npos) << "the key is never logged";
}

// With a key, a thousand connections from another address that send nothing cannot take the port's
// thousand sessions: that address keeps only its few slots for connections without a request, each new
// one closing the oldest, this machine's commands are answered meanwhile, the silent ones are closed once
// their first request is overdue, and a connection of that address that sends its request is served.
TEST(AdminPortEndToEnd, SilentConnectionsFromOneAddressCannotLockThePort) {
    RtmpTestServer server(withKey());
    ASSERT_TRUE(server.started()) << server.log();
    const int port = server.adminPort();

    std::vector<std::unique_ptr<AdminPortClient>> silent;
    ASSERT_NO_FATAL_FAILURE(openSilent(silent, port, "127.0.0.2", 1000));
    EXPECT_EQ(ask(server, "IsLogin"), "ok") << server.log();
    EXPECT_TRUE(eventually([&] {
        return !silentClosedLines(server.log(), port, "127.0.0.2", "in favour of newer connections").empty();
    })) << server.log();
    // The newest ones, which no newer one closed, once their first request is overdue.
    EXPECT_TRUE(silent.back()->closedWithoutReply(15000)) << server.log();
    EXPECT_EQ(testsupport::adminRequest(port, "Register", "{\"protocol\":\"zlk\"}", "127.0.0.2", std::string(kKey)),
              std::optional<std::string>("1"))
        << "the address is served";
    EXPECT_EQ(server.log().find("exceed the max socket"), std::string::npos);
}

// Silent connections from ten other addresses and from this machine itself, more than their slots and
// reopened as the server closes them, as an attacker would keep them: the commands of this machine over
// IPv4 and IPv6 (the transfer program's and the recording manager's, an operator's) are answered, twenty
// of twenty, within their usual time, measured before the attack; the silent connections closed cost one
// line a minute per address.
TEST(AdminPortEndToEnd, SilentConnectionsFromElevenAddressesLeaveThisMachineItsCommands) {
    RtmpTestServer server(withKey());
    ASSERT_TRUE(server.started()) << server.log();
    const int port = server.adminPort();
    const std::vector<std::string> sources = {"127.0.0.1", "::1"};
    const int64_t before = slowestAnswerMs(port, 6, sources);
    ASSERT_GE(before, 0) << server.log();

    std::vector<std::string> attackers;
    for (int n = 1; n <= 11; ++n) attackers.push_back("127.0.0." + std::to_string(n));
    int64_t during = 0;
    int64_t reopened = 0;
    const auto attackStart = std::chrono::steady_clock::now();
    {
        SilentConnections attack(port, attackers, 16);
        // Measured once the server has closed silent connections and the attack has reopened twice as many
        // as it opened at first.
        ASSERT_TRUE(eventually([&] { return attack.opened() >= 3 * 11 * 16; }, std::chrono::seconds(60)))
            << server.log();
        during = slowestAnswerMs(port, 20, sources);
        reopened = attack.opened();
    }

    EXPECT_GE(during, 0) << "a command of this machine was refused during the attack\n" << server.log();
    EXPECT_LT(during, before + 2000) << "before the attack " << before << " ms, during it " << during << " ms";
    EXPECT_EQ(server.log().find("exceed the max socket"), std::string::npos);
    // The connections closed are counted in lines written within a second.
    EXPECT_TRUE(eventually([&] {
        const std::string log = server.log();
        return std::all_of(attackers.begin(), attackers.end(), [&](const std::string& address) {
            return !silentClosedLines(log, port, address, "").empty();
        });
    })) << server.log();
    const std::string log = server.log();
    const auto attackSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - attackStart).count();
    for (const std::string& address : attackers) {
        EXPECT_LE(silentClosedLines(log, port, address, "").size(), static_cast<size_t>(1 + attackSeconds / 60))
            << address << ": one line a minute";
    }
    std::printf("before the attack %lld ms, during it %lld ms; %lld connections opened by the attack\n",
                static_cast<long long>(before), static_cast<long long>(during), static_cast<long long>(reopened));
}

// Four other local addresses hold their 250 sessions each, every one of which has sent a request (as a
// local user's connections that ask now and then within the idle limit do): the
// commands of this machine's programs, from 127.0.0.1 and ::1, are answered all the same, each in place
// of the connection idle longest; and a newcomer of an address that has its 250 takes the place of that
// address's own connection idle longest, however long those of others have been idle.
TEST(AdminPortEndToEnd, ConnectionsThatAskNowAndThenFromFourAddressesLeaveThisMachineItsCommands) {
    RtmpTestServer server{RtmpTestServer::Options{}};
    ASSERT_TRUE(server.started()) << server.log();
    const int port = server.adminPort();
    constexpr int kPerAddress = 250;
    const std::vector<std::string> addresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    const auto asked = [port](const char* address) {
        auto client = std::make_unique<AdminPortClient>(port, address);
        // Addresses other than 127.0.0.1 send a key string, here the server's empty one.
        client->send(AdminPortClient::request("IsLogin", "", std::string()));
        return client->reply().has_value() ? std::move(client) : nullptr;
    };

    // The first of all is idle longest; then each address fills its share, one request at a time.
    std::vector<std::vector<std::unique_ptr<AdminPortClient>>> held(addresses.size());
    held[0].push_back(asked(addresses[0].c_str()));
    ASSERT_TRUE(held[0].back()) << server.log();
    std::atomic<int> unanswered{0};
    std::vector<std::thread> fillers;
    for (size_t a = 0; a < addresses.size(); ++a) {
        fillers.emplace_back([&, a] {
            while (held[a].size() < kPerAddress) {
                held[a].push_back(asked(addresses[a].c_str()));
                if (!held[a].back()) ++unanswered;
            }
        });
    }
    for (std::thread& filler : fillers) filler.join();
    ASSERT_EQ(unanswered.load(), 0) << server.log();
    AdminPortClient& idlest = *held[0].front();
    AdminPortClient& idlestOfSecond = *held[1].front();

    // The second address has its share: its newcomer is answered in place of its own oldest.
    std::unique_ptr<AdminPortClient> newcomer = asked(addresses[1].c_str());
    EXPECT_TRUE(newcomer) << server.log();
    EXPECT_TRUE(idlestOfSecond.closedWithoutReply()) << server.log();
    EXPECT_TRUE(eventually([&] {
        return !idleClosedLines(server.log(), port, addresses[1], "1 while the address had its 250 sessions").empty();
    })) << server.log();

    // The port has its 1000: this machine's commands are answered, the first in place of the idlest of all.
    EXPECT_NE(ask(server, "GetBitRates"), "<none>") << server.log();
    EXPECT_TRUE(testsupport::adminRequest(port, "GetBitRates", "", "::1", std::string()).has_value()) << server.log();
    EXPECT_TRUE(idlest.closedWithoutReply()) << server.log();
    EXPECT_TRUE(eventually([&] {
        return !idleClosedLines(server.log(), port, addresses[0], "while the port had its 1000 sessions").empty();
    })) << server.log();
    EXPECT_EQ(server.log().find("exceed the max socket"), std::string::npos);
}

// One address has eight slots for connections without a request: a ninth silent connection is taken and
// the oldest of the eight closed in its place, at once (not when its first request is overdue); another
// address is served meanwhile, and so is the ninth, which sends its request later.
TEST(AdminPortEndToEnd, ANinthSilentConnectionFromOneAddressTakesTheSlotOfTheOldest) {
    RtmpTestServer server(withKey());
    ASSERT_TRUE(server.started()) << server.log();
    const int port = server.adminPort();

    std::vector<std::unique_ptr<AdminPortClient>> silent;
    ASSERT_NO_FATAL_FAILURE(openSilent(silent, port, "127.0.0.2", 8));
    AdminPortClient ninth(port, "127.0.0.2");
    // Well within the five seconds after which a silent connection is closed in any case.
    EXPECT_TRUE(silent.front()->closedWithoutReply(2500)) << server.log();
    EXPECT_TRUE(eventually([&] {
        return !silentClosedLines(server.log(), port, "127.0.0.2", "1 in favour of newer connections").empty();
    })) << server.log();
    AdminPortClient elsewhere(port, "127.0.0.3");
    elsewhere.send(AdminPortClient::request("IsLogin", "", std::string(kKey)));
    EXPECT_EQ(elsewhere.reply(), std::optional<std::string>("ok"));

    ninth.send(AdminPortClient::request("IsLogin", "", std::string(kKey)));
    EXPECT_EQ(ninth.reply(), std::optional<std::string>("ok"));
    silent[1]->send(AdminPortClient::request("IsLogin", "", std::string(kKey)));
    EXPECT_EQ(silent[1]->reply(), std::optional<std::string>("ok"));
}

TEST(AdminPortEndToEnd, RegisteredProgramsKeepAliveAndTheTransferProgramIsAskedForByName) {
    RtmpTestServer server(RtmpTestServer::Options{});
    ASSERT_TRUE(server.started()) << server.log();

    EXPECT_EQ(ask(server, "GetPlugName", "zelkrelay.exe"), "register");
    EXPECT_EQ(ask(server, "GetPlugName", "zelkarchive.exe"), "ok");
    EXPECT_EQ(ask(server, "GetPlugName", "ZelkRelay.exe"), "error");
    // The watchdog starts last, after the channels start-up makes; until then the list is null.
    EXPECT_TRUE(eventually([&] { return ask(server, "GetStartedPlugins") == "[\"zelkrelay.exe\",\"zelkarchive.exe\"]\n"; }))
        << ask(server, "GetStartedPlugins");

    EXPECT_EQ(ask(server, "Register", "{\"protocol\":\"zlk\"}"), "1");
    EXPECT_EQ(ask(server, "Register", "not json"), "2");
    EXPECT_EQ(ask(server, "Ping", "1"), "ok");
    EXPECT_EQ(ask(server, "Ping", "1,abc"), "ok");
    EXPECT_EQ(ask(server, "Ping", "99"), "error");
    EXPECT_EQ(ask(server, "Ping", "x,1"), "error");

    EXPECT_EQ(ask(server, "Register", registerBody("TransferEngine", 2000)), "3");
    EXPECT_EQ(ask(server, "GetPlugName", "zelkrelay.exe"), "ok");
    const auto registered = std::chrono::steady_clock::now();
    // Dropped 10 s after its last keep-alive.
    ASSERT_TRUE(eventually([&] { return ask(server, "GetPlugName", "zelkrelay.exe") == "register"; },
                           std::chrono::seconds(30)));
    EXPECT_GE(std::chrono::steady_clock::now() - registered, std::chrono::milliseconds(9500));
    EXPECT_EQ(ask(server, "Ping", "3"), "error");
}

TEST(AdminPortEndToEnd, SevenCommandsAreRelayedUnchangedAndASlowOneDelaysNoKeepAlive) {
    RtmpTestServer server(RtmpTestServer::Options{});
    ASSERT_TRUE(server.started()) << server.log();
    const char* relayed[] = {"M3U8Split", "Transfer", "Combine", "ThumbImg", "GetStreamInfo", "States", "CpuUsage"};
    for (const char* command : relayed) EXPECT_EQ(ask(server, command, "{}"), "") << command;

    // The engine holds the command with the body "slow" until the test lets it answer.
    std::mutex heldMutex;
    std::condition_variable heldWake;
    bool slowArrived = false;  // guarded by heldMutex
    bool released = false;     // guarded by heldMutex
    CommandChannelTestServer engine([&](const Request& request) -> std::optional<std::string> {
        if (request.body == "slow") {
            std::unique_lock<std::mutex> lock(heldMutex);
            slowArrived = true;
            heldWake.notify_all();
            heldWake.wait(lock, [&] { return released; });
        }
        return "reply of " + request.command + " to " + request.body;
    });
    const std::string id = ask(server, "Register", registerBody("TransferEngine", engine.port()));
    ASSERT_EQ(id, "1");
    for (const char* command : relayed) {
        const std::string body = std::string("{\"job\":\"") + command + "\", \"x\": [1, 2]}";
        EXPECT_EQ(ask(server, command, body), "reply of " + std::string(command) + " to " + body);
    }
    const std::vector<Request> requests = engine.requests();
    ASSERT_EQ(requests.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(requests[i].command, relayed[i]);
        EXPECT_EQ(requests[i].body, std::string("{\"job\":\"") + relayed[i] + "\", \"x\": [1, 2]}");
    }

    std::string slowReply;
    std::thread slow([&] { slowReply = ask(server, "GetStreamInfo", "slow"); });
    {
        std::unique_lock<std::mutex> lock(heldMutex);
        EXPECT_TRUE(heldWake.wait_for(lock, std::chrono::seconds(60), [&] { return slowArrived; }));
    }
    // Answered while the engine still holds the slow command.
    EXPECT_EQ(ask(server, "Ping", id), "ok");
    EXPECT_EQ(ask(server, "IsLogin"), "ok");
    {
        std::lock_guard<std::mutex> lock(heldMutex);
        released = true;
    }
    heldWake.notify_all();
    slow.join();
    EXPECT_EQ(slowReply, "reply of GetStreamInfo to slow");
    EXPECT_NE(server.log().find("find a TransferEngine, ip:127.0.0.1, port:" + std::to_string(engine.port())),
              std::string::npos);
}

TEST(AdminPortEndToEnd, SettingsSecurityScheduleAndPlansRoundTripThroughTheirFiles) {
    RtmpTestServer::Options options;
    options.key = "node-key";
    options.extraStartup = "<atrm_record>0</atrm_record><video enable=\"false\"><imgs><img type=\"jpg\" "
                           "size=\"300x200\" /></imgs></video>";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string startupPath = server.file("conf/startup.xml");
    const std::string before = readWholeFile(startupPath);

    // Settings: the members a body names are written, the others keep the file's values.
    const Json::Value original = parsed(ask(server, "GetStartupInfo"));
    EXPECT_EQ(original["port"].asInt(), server.port());
    EXPECT_EQ(ask(server, "SetStartupInfo",
                  "{\"rtsp_port\":1234,\"http_port\":9999,\"thumb_enable\":true,\"thumb\":[{\"type\":\"png\",\"size\":\"64x48\"}]}"),
              "ok");
    const std::string after = readWholeFile(startupPath);
    EXPECT_NE(after.find("<rtsp_port>1234</rtsp_port>"), std::string::npos) << after;
    EXPECT_NE(after.find("<port>" + std::to_string(server.port()) + "</port>"), std::string::npos) << after;
    EXPECT_NE(after.find("<http_port>" + std::to_string(server.httpPort()) + "</http_port>"), std::string::npos);
    EXPECT_NE(after.find("<key>node-key</key>"), std::string::npos);
    EXPECT_NE(after.find("<img type=\"png\" size=\"64x48\" />"), std::string::npos) << after;
    EXPECT_EQ(after.find("300x200"), std::string::npos);
    EXPECT_NE(after.find("<video enable=\"true\">"), std::string::npos);
    EXPECT_EQ(modeOf(startupPath), 0600u);
    const Json::Value changed = parsed(ask(server, "GetStartupInfo"));
    EXPECT_EQ(changed["rtsp_port"].asInt(), 1234);
    EXPECT_EQ(changed["http_port"].asInt(), server.httpPort());
    EXPECT_EQ(changed["p2p_port"], original["p2p_port"]);
    EXPECT_TRUE(changed["thumb_enable"].asBool());

    // The three security sections: defaults without a file, then what was set, with a newline.
    EXPECT_EQ(ask(server, "GetSSOConfiguration"), "{\"url\":\"\",\"headerName\":\"\"}");
    EXPECT_EQ(ask(server, "GetCrossDomainAccessInfo"), "{\"domain\":\"\",\"allow\":true}");
    EXPECT_EQ(ask(server, "GetAccessPolicyInfo"), "{\"allowIP\":true,\"domains\":\"\"}\n");  // the fixture's file
    EXPECT_EQ(ask(server, "SetCrossDomainAccessInfo", "{\"domain\":\"x.example\",\"allow\":false}"), "ok");
    EXPECT_EQ(ask(server, "SetSSOConfiguration", "{\"url\":\"http://sso.example/check\"}"), "ok");
    EXPECT_EQ(ask(server, "SetAccessPolicyInfo", "{\"domains\":\"a.example,b.example\",\"allowIP\":true}"), "ok");
    EXPECT_EQ(ask(server, "GetCrossDomainAccessInfo"), "{\"allow\":false,\"domain\":\"x.example\"}\n");
    EXPECT_EQ(ask(server, "GetSSOConfiguration"), "{\"headerName\":\"\",\"url\":\"http://sso.example/check\"}\n");
    EXPECT_EQ(ask(server, "GetAccessPolicyInfo"), "{\"allowIP\":true,\"domains\":\"a.example,b.example\"}\n");
    const std::string security = readWholeFile(server.file("conf/security.xml"));
    EXPECT_NE(security.find("<cross-domain-access allow=\"false\" domain=\"x.example\" />"), std::string::npos) << security;
    EXPECT_NE(security.find("<sso url=\"http://sso.example/check\" headerName=\"\" />"), std::string::npos) << security;
    EXPECT_EQ(modeOf(server.file("conf/security.xml")), 0600u);

    // The delete timer and the record keep days.
    EXPECT_EQ(ask(server, "GetTimeUploadRecord"), "{\"date\":\"\",\"time\":\"\"}\n");
    EXPECT_EQ(ask(server, "SetTimeUploadRecord", "{\"date\":\"2024-01-02\",\"time\":\"03:04:05\"}"), "ok");
    EXPECT_EQ(ask(server, "GetTimeUploadRecord"), "{\"date\":\"2024-01-02\",\"time\":\"03:04:05\"}\n");
    EXPECT_NE(readWholeFile(startupPath).find("<time_delete>2024-01-02 03:04:05</time_delete>"), std::string::npos);
    EXPECT_EQ(ask(server, "SetAtrmRecord", "7"), "ok");
    EXPECT_EQ(ask(server, "GetAtrmRecord"), "7");
    EXPECT_NE(readWholeFile(startupPath).find("<atrm_record>7</atrm_record>"), std::string::npos);
    EXPECT_EQ(ask(server, "ShareDisk"), "false");

    // The recording manager's schedule is stored as it comes.
    EXPECT_EQ(ask(server, "GetRecordXml"), "");
    const std::string schedule = "<schedules>\r\n<s id=\"1\" />\r\n</schedules>";
    EXPECT_EQ(ask(server, "UploadRecordXml", schedule), "ok");
    EXPECT_EQ(ask(server, "GetRecordXml"), schedule);
    EXPECT_EQ(modeOf(server.file("conf/zelkarchive.xml")), 0600u);
    EXPECT_EQ(ask(server, "UploadRecordXml", ""), "ok");
    EXPECT_EQ(ask(server, "GetRecordXml"), "");

    // Cluster nodes fetch the channel file whole; there is no VOD file.
    EXPECT_EQ(ask(server, "DownloadLiveFile"), readWholeFile(server.file("conf/liveinfo.xml")));
    EXPECT_EQ(ask(server, "DownloadVodFile"), "");

    // Transcoding plans.
    EXPECT_EQ(ask(server, "GetTransferPlans"), "null\n");
    EXPECT_EQ(ask(server, "AddTransferPlan", "{\"name\":\"small\",\"width\":320,\"height\":240}"), "ok");
    EXPECT_EQ(ask(server, "AddTransferPlan", "not json"), "error");
    Json::Value plans = parsed(ask(server, "GetTransferPlans"));
    ASSERT_EQ(plans.size(), 1u);
    const std::string planId = plans[0]["id"].asString();
    EXPECT_EQ(ask(server, "EditTransferPlan", "{\"id\":\"" + planId + "\",\"name\":\"tiny\",\"width\":160}"), "ok");
    plans = parsed(ask(server, "GetTransferPlans"));
    EXPECT_EQ(plans[0]["name"].asString(), "tiny");
    EXPECT_EQ(plans[0]["width"].asInt(), 160);
    EXPECT_EQ(ask(server, "DelTransferPlan", "{\"id\":\"" + planId + "\"}"), "ok");
    EXPECT_EQ(ask(server, "GetTransferPlans"), "null\n");
    EXPECT_TRUE(server.running());
}

// The two commands that rewrite conf/startup.xml answer "error" when the file they rewrite cannot be
// read, and leave the running values as they were; a file that is read but lacks the element of the
// record keep days is saved and answered "ok", the running value unchanged.
TEST(AdminPortEndToEnd, ARefusedChangeOfTheStartupFileIsAnsweredError) {
    RtmpTestServer::Options options;
    options.extraStartup = "<atrm_record>3</atrm_record>";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string startupPath = server.file("conf/startup.xml");
    const std::string started = readWholeFile(startupPath);

    const struct {
        const char* what;
        std::function<void()> place;  // puts the case's startup.xml in place
        const char* reply;
        std::string timeDelete;  // what GetTimeUploadRecord then gives
    } cases[] = {
        {"broken", [&] { testsupport::writeWholeFile(startupPath, "<startup><port>1935</port>"); }, "error",
         "{\"date\":\"\",\"time\":\"\"}\n"},
        {"missing", [&] { std::filesystem::remove(startupPath); }, "error", "{\"date\":\"\",\"time\":\"\"}\n"},
        {"a folder",
         [&] {
             std::filesystem::remove(startupPath);
             std::filesystem::create_directory(startupPath);
         },
         "error",
         "{\"date\":\"\",\"time\":\"\"}\n"},
        {"without atrm_record", [&] { testsupport::writeWholeFile(startupPath, "<startup><port>1935</port></startup>"); },
         "ok", "{\"date\":\"2024-01-02\",\"time\":\"03:04:05\"}\n"},
    };
    for (const auto& each : cases) {
        each.place();
        EXPECT_EQ(ask(server, "SetAtrmRecord", "7"), each.reply) << each.what;
        EXPECT_EQ(ask(server, "GetAtrmRecord"), "3") << each.what;
        EXPECT_EQ(ask(server, "SetTimeUploadRecord", "{\"date\":\"2024-01-02\",\"time\":\"03:04:05\"}"), each.reply)
            << each.what;
        EXPECT_EQ(ask(server, "GetTimeUploadRecord"), each.timeDelete) << each.what;
        std::filesystem::remove_all(startupPath);
        testsupport::writeWholeFile(startupPath, started);
    }
    EXPECT_TRUE(eventually([&] { return server.log().find("SetAtrmRecord: settings file") != std::string::npos; }));
}

// The commands that change the record index or the transcoding plans answer "error" when the file
// cannot be read now, and leave it exactly as it is (nothing set aside, nothing written over); once it
// can be read they are answered "ok" again.
TEST(AdminPortEndToEnd, ChangesOfAnIndexOrPlansThatCannotBeReadAreAnsweredError) {
    RtmpTestServer server(RtmpTestServer::Options{});
    ASSERT_TRUE(server.started()) << server.log();
    const std::string index = server.file("recordIndex/recordIndex.xml");
    const std::string plans = server.file("conf/transferPlan.xml");
    const struct {
        const std::string& path;
        const char* command;
        const char* body;
    } changes[] = {
        {index, "DelRecordFile", "[{\"id\":\"a\"}]"},
        // No stream of that name is live: the stop is the index's only.
        {index, "StopRecord", "{\"appName\":\"live\",\"name\":\"nobody\"}"},
        {plans, "AddTransferPlan", "{\"name\":\"small\"}"},
        {plans, "EditTransferPlan", "{\"id\":\"2\",\"name\":\"tiny\"}"},
        {plans, "DelTransferPlan", "2"},
    };
    // Across processes a file can be unreadable only by what stands in its place.
    for (testsupport::Unreadable way : {testsupport::Unreadable::Folder, testsupport::Unreadable::LinkLoop}) {
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string(testsupport::unreadableName(way)) + ", " + change.command);
            {
                testsupport::UnreadableFile file(way, change.path, "");
                EXPECT_EQ(ask(server, change.command, change.body), "error");
                EXPECT_EQ(file.changes(), "");
                const std::string line = change.path + " " + testsupport::unreadableReason(way) +
                                         ": the change is refused and the file is not written";
                EXPECT_TRUE(eventually([&] { return server.log().find(line) != std::string::npos; })) << line;
            }
            EXPECT_EQ(ask(server, change.command, change.body), "ok");
        }
    }
    EXPECT_TRUE(server.running());
}

TEST(AdminPortEndToEnd, TrafficCountersKeepTheirOrderAndGrowAndTheRootFoldersDiskIsListed) {
    RtmpTestServer server(RtmpTestServer::Options{});
    ASSERT_TRUE(server.started()) << server.log();
    const std::string firstText = ask(server, "GetNetworkTraffic");
    const std::vector<long long> first = trafficCounters(firstText);
    ASSERT_EQ(first.size(), 4u) << firstText;
    ask(server, "GetStartupInfo");
    const std::string secondText = ask(server, "GetNetworkTraffic");
    const std::vector<long long> second = trafficCounters(secondText);
    ASSERT_EQ(second.size(), 4u) << secondText;
    EXPECT_GT(second[0], first[0]);
    EXPECT_EQ(second[2], 0) << "no RTSP port yet";
    EXPECT_EQ(second[3], 0) << "no HTTP request yet";

    // The mount point holding the program folder: the longest mount point that starts its path.
    std::string mount;
    const std::string mounts = readWholeFile("/proc/self/mounts");
    for (size_t at = 0; at < mounts.size();) {
        const size_t end = mounts.find('\n', at);
        const std::string line = mounts.substr(at, end - at);
        at = end == std::string::npos ? mounts.size() : end + 1;
        const size_t space = line.find(' ');
        std::string point = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
        if (point.back() != '/') point += '/';
        if (server.folder().rfind(point, 0) == 0 && point.size() > mount.size()) mount = point;
    }
    const Json::Value drives = parsed(ask(server, "GetDiskSpace"));
    bool listed = false;
    for (const Json::Value& drive : drives) {
        if (drive["name"].asString() != mount) continue;
        listed = true;
        EXPECT_FALSE(drive["total"].asString().empty());
        EXPECT_FALSE(drive["free"].asString().empty());
    }
    EXPECT_TRUE(listed) << mount << " in " << drives.toStyledString();
    EXPECT_GE(std::stoll(ask(server, "GetServerStartTime")), 0);
}
