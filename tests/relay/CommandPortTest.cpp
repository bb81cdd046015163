// The command port in-process: its own port, the manual clock and a task factory of the test.
#include "relay/CommandListener.h"
#include "relay/CommandPort.h"

#include "common/CommandFrame.h"
#include "common/JsonText.h"
#include "platform/Clock.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackTcpPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <optional>

namespace {

using testsupport::eventually;

// Long enough for what must come (a reply, a close), however loaded the machine.
constexpr int kArrivalMs = 30000;
// The reaper's period in these tests: many passes while a test waits.
constexpr int kTestReaperPeriodMs = 20;

// Refuses every task at once: each reports state "error" (as a task whose parameters are refused does)
// until the reaper takes it.
class RefusedTask : public ITransferTask {
public:
    explicit RefusedTask(UniqueSocket connection)
        : connection_(std::move(connection)), createdMs_(platform::nowMs()) {}
    int64_t lastActivityMs() const override { return createdMs_; }
    std::string statusJson() const override {
        Json::Value status;
        status["state"] = "error";
        status["percent"] = 0;
        status["errmsg"] = "";
        return toJsonText(status);
    }

private:
    UniqueSocket connection_;  // held, as a task holds its connection, until the task is reaped
    int64_t createdMs_;
};

class RefusingTaskFactory : public ITransferTaskFactory {
public:
    std::unique_ptr<ITransferTask> create(TransferTaskType, const std::string&, UniqueSocket connection) override {
        return std::make_unique<RefusedTask>(std::move(connection));
    }
};

// One client connection to the command port.
class Client {
public:
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    ~Client() { ::close(fd_); }

    void send(const std::string& bytes) { testsupport::sendText(fd_, bytes); }
    void request(const std::string& command, const std::string& data) {
        std::string bytes;
        appendCommandFrame(bytes, command);
        appendCommandFrame(bytes, data);
        send(bytes);
    }
    // The reply frame, or nullopt when the connection closes (or nothing comes within `limitMs`).
    std::optional<std::string> reply(int limitMs = kArrivalMs) {
        if (!readable(limitMs)) return std::nullopt;
        const std::string header = testsupport::readExactly(fd_, 4);
        if (header.size() != 4) return std::nullopt;
        const uint32_t length = decodeCommandFrameLength(reinterpret_cast<const unsigned char*>(header.data()));
        return testsupport::readExactly(fd_, length);
    }
    // Whether the port has closed the connection within `limitMs` (nothing more to read).
    bool closedWithin(int limitMs) {
        if (!readable(limitMs)) return false;
        char byte = 0;
        return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;  // a close with unread request bytes is a reset
    }

private:
    bool readable(int limitMs) {
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, limitMs) == 1;
    }

    int fd_ = -1;
};

// A task whose status and destructor the test controls.
struct TaskScript {
    std::atomic<bool> running{false};      // state "ok" while set
    std::atomic<bool> blockDestructor{false};
    std::atomic<bool> destructorEntered{false};
    std::atomic<bool> destroyed{false};
};

class ScriptedTask : public ITransferTask {
public:
    ScriptedTask(UniqueSocket connection, std::shared_ptr<TaskScript> script)
        : connection_(std::move(connection)), script_(std::move(script)), lastActivity_(platform::nowMs()) {}
    ~ScriptedTask() override {
        script_->destructorEntered = true;
        while (script_->blockDestructor) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        script_->destroyed = true;
    }
    int64_t lastActivityMs() const override { return lastActivity_; }
    std::string statusJson() const override {
        return script_->running ? "{\"errmsg\":\"\",\"percent\":50,\"state\":\"ok\"}\n"
                                : "{\"errmsg\":\"\",\"percent\":100,\"state\":\"finish\"}\n";
    }

private:
    UniqueSocket connection_;
    std::shared_ptr<TaskScript> script_;
    int64_t lastActivity_;
};

// Hands out the script set for the next task and records what each command asked for.
class ScriptedFactory : public ITransferTaskFactory {
public:
    std::shared_ptr<TaskScript> next = std::make_shared<TaskScript>();
    std::vector<std::pair<TransferTaskType, std::string>> made;

    std::unique_ptr<ITransferTask> create(TransferTaskType type, const std::string& data,
                                          UniqueSocket connection) override {
        made.emplace_back(type, data);
        auto task = std::make_unique<ScriptedTask>(std::move(connection), next);
        next = std::make_shared<TaskScript>();
        return task;
    }
};

class CommandPortTest : public ::testing::Test {
protected:
    void open(ITransferTaskFactory& factory, const std::string& allowedPeer = "") {
        std::optional<CommandListener> listener = openCommandListener("127.0.0.1", testsupport::freeTcpPort());
        ASSERT_TRUE(listener);
        port_ = std::make_unique<CommandPort>(std::move(*listener), allowedPeer, factory, kTestReaperPeriodMs);
        port_->start();
    }
    int port() const { return port_->port(); }
    // Moves the clock past the idle limit and waits for the reaper's next pass.
    void idleUntilReaped(size_t remaining = 0) {
        clock_.advanceMs(TransferTaskRegistry::kIdleLimitMs + 1);
        EXPECT_TRUE(eventually([&] { return port_->registry().size() == remaining; }));
    }

    platform::ManualClock clock_;
    platform::ScopedClockOverride override_{clock_};
    RefusingTaskFactory refusing_;
    std::unique_ptr<CommandPort> port_;
};

const char kErrorStatus[] = "{\"errmsg\":\"\",\"percent\":0,\"state\":\"error\"}\n";
const char kFinishStatus[] = "{\"errmsg\":\"\",\"percent\":100,\"state\":\"finish\"}\n";

TEST_F(CommandPortTest, TaskCommandsOfThisBuildAreRefusedAndAnsweredAsTheTableSays) {
    open(refusing_);
    // The commands answered with a task id, and those answered with the task's final status at once.
    for (const char* command : {"Transfer", "M3U8Split", "Combine", "ThumbImg"}) {
        Client client(port());
        client.request(command, "{\"url\":\"/data/a.mp4\"}");
        const std::optional<std::string> id = client.reply();
        ASSERT_TRUE(id) << command;
        EXPECT_EQ(id->size(), 36u) << command;
        Client states(port());
        states.request("States", *id);
        EXPECT_EQ(states.reply(), kErrorStatus) << command;
        EXPECT_FALSE(client.closedWithin(100)) << "the connection belongs to the task: " << command;
    }
    for (const char* command : {"GetStreamInfo", "StartSplit", "splitPlayItemLive"}) {
        Client client(port());
        client.request(command, "{\"url\":\"/data/a.mp4\"}");
        EXPECT_EQ(client.reply(), kErrorStatus) << command;
        EXPECT_FALSE(client.closedWithin(100)) << command;
    }
    EXPECT_EQ(port_->registry().size(), 7u);
}

TEST_F(CommandPortTest, AnErrorTaskFinishesWhenTheReaperTakesItAndClosesItsConnection) {
    open(refusing_);
    Client client(port());
    client.request("Transfer", "{\"url\":\"/data/a.mp4\"}");
    const std::optional<std::string> id = client.reply();
    ASSERT_TRUE(id);
    clock_.advanceMs(TransferTaskRegistry::kIdleLimitMs);  // not more than the limit yet
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * kTestReaperPeriodMs));
    {
        Client states(port());
        states.request("States", *id);
        EXPECT_EQ(states.reply(), kErrorStatus);
    }
    idleUntilReaped();
    EXPECT_TRUE(client.closedWithin(kArrivalMs));
    Client states(port());
    states.request("States", *id);
    EXPECT_EQ(states.reply(), kFinishStatus);
}

TEST_F(CommandPortTest, MediaChannelCommandsAnswerNothingAndHoldTheConnectionUntilReaped) {
    open(refusing_);
    Client pull(port());
    pull.request("PullStream", "{\"url\":\"rtsp://cam/live\"}");
    Client transfer(port());
    transfer.request("StreamTransfer", "{\"name\":\"small\"}");
    EXPECT_TRUE(eventually([&] { return port_->registry().size() == 2; }));
    EXPECT_FALSE(pull.closedWithin(300));
    EXPECT_FALSE(transfer.closedWithin(10));
    idleUntilReaped();
    EXPECT_TRUE(pull.closedWithin(kArrivalMs));
    EXPECT_TRUE(transfer.closedWithin(kArrivalMs));
}

TEST_F(CommandPortTest, StatesOfAnUnknownIdIsFinished) {
    open(refusing_);
    Client client(port());
    client.request("States", "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(client.reply(), kFinishStatus);
    EXPECT_TRUE(client.closedWithin(kArrivalMs));
}

TEST_F(CommandPortTest, RequestsThatAreNotCommandsCloseUnanswered) {
    open(refusing_);
    testsupport::LogCapture log;
    struct BadRequest {
        const char* name;
        std::string bytes;
        const char* logged;
    };
    std::string unknown;
    appendCommandFrame(unknown, "Reboot");
    appendCommandFrame(unknown, "now");
    std::string longCommand;
    appendCommandFrame(longCommand, std::string(kMaxCommandFrameBytes + 1, 'A'));
    std::string longData;
    appendCommandFrame(longData, "Transfer");
    longData += std::string("\x01\x00\x00\x01", 4);  // 16 MiB + 1
    const BadRequest requests[] = {
        {"unknown command", unknown, "INFO unknown command Reboot\n"},
        {"command over 256 bytes", longCommand, "INFO unknown command \n"},
        {"top-bit length", std::string("\x80\x00\x00\x05" "Hello", 9), "INFO unknown command \n"},
        {"data over 16 MiB", longData, "INFO unknown command \n"},
    };
    for (const BadRequest& request : requests) {
        Client client(port());
        client.send(request.bytes);
        EXPECT_TRUE(client.closedWithin(kArrivalMs)) << request.name;
        EXPECT_TRUE(eventually([&] { return log.contains(request.logged); })) << request.name;
    }
    EXPECT_EQ(port_->registry().size(), 0u);
}

TEST_F(CommandPortTest, SilenceIsClosedAfterThreeSecondsAsAnEmptyCommand) {
    open(refusing_);
    testsupport::LogCapture log;
    Client client(port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.closedWithin(6000));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_TRUE(eventually([&] { return log.contains("INFO unknown command \n"); }));
}

TEST_F(CommandPortTest, CpuUsageAnswersADecimalAndLogsNoCommandLineForEmptyData) {
    open(refusing_);
    testsupport::LogCapture log;
    Client first(port());
    first.request("CpuUsage", "");
    EXPECT_EQ(first.reply(), "0");
    clock_.advanceMs(300);
    Client second(port());
    second.request("CpuUsage", "");
    const std::optional<std::string> usage = second.reply();
    ASSERT_TRUE(usage);
    EXPECT_FALSE(usage->empty());
    EXPECT_EQ(usage->find_first_not_of("0123456789"), std::string::npos) << *usage;
    EXPECT_FALSE(log.contains("command:"));
}

// The job's data as the server sends it: a JSON text that ends with a newline, shown on one line.
TEST_F(CommandPortTest, TheCommandLineShowsUrlsWithoutUserInfoAndQuery) {
    open(refusing_);
    testsupport::LogCapture log;
    testing::internal::CaptureStdout();
    Client client(port());
    client.request("Transfer", "{\"url\":\"rtsp://admin:s3cret@cam:554/live?token=abc\",\"outFile\":\"/data/o.mp4\"}\n");
    ASSERT_TRUE(client.reply());
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string expected = "command:Transfer data:{\"url\":\"rtsp://cam:554/live\",\"outFile\":\"/data/o.mp4\"}";
    EXPECT_TRUE(log.contains("DEBUG " + expected + "\n")) << log.text();
    EXPECT_FALSE(log.contains(expected + "\n\n")) << log.text();
    EXPECT_NE(printed.find(expected + "\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find(expected + "\n\n"), std::string::npos) << printed;
    EXPECT_FALSE(log.contains("s3cret"));
    EXPECT_FALSE(log.contains("token"));
}

TEST_F(CommandPortTest, ARequestDuringAWaitForAFinalStatusIsAnsweredAfterIt) {
    ScriptedFactory factory;
    open(factory);
    factory.next->running = true;
    std::shared_ptr<TaskScript> info = factory.next;

    Client getInfo(port());
    getInfo.request("GetStreamInfo", "{\"url\":\"/data/a.mp4\"}");
    ASSERT_TRUE(eventually([&] { return port_->registry().size() == 1; }));
    Client states(port());
    states.request("States", "unknown");
    EXPECT_FALSE(states.reply(500)) << "the dispatcher is still waiting for the GetStreamInfo task";

    info->running = false;
    EXPECT_EQ(getInfo.reply(), kFinishStatus);
    EXPECT_EQ(states.reply(), kFinishStatus);
    ASSERT_EQ(factory.made.size(), 1u);
    EXPECT_EQ(factory.made[0].first, TransferTaskType::GetStreamInfo);
    EXPECT_EQ(factory.made[0].second, "{\"url\":\"/data/a.mp4\"}");
}

TEST_F(CommandPortTest, ATaskSlowToStopDoesNotHoldUpStates) {
    ScriptedFactory factory;
    open(factory);
    std::shared_ptr<TaskScript> slow = factory.next;
    slow->blockDestructor = true;
    Client transfer(port());
    transfer.request("Transfer", "{}");
    ASSERT_TRUE(transfer.reply());

    clock_.advanceMs(TransferTaskRegistry::kIdleLimitMs + 1);
    ASSERT_TRUE(eventually([&] { return slow->destructorEntered.load(); }));
    Client states(port());
    states.request("States", "unknown");
    EXPECT_EQ(states.reply(), kFinishStatus);
    slow->blockDestructor = false;
    EXPECT_TRUE(eventually([&] { return slow->destroyed.load(); }));
}

TEST_F(CommandPortTest, ConnectionsFromOtherThanTheServerAreClosedOnAccept) {
    open(refusing_, "127.0.0.2");
    testsupport::LogCapture log;
    Client client(port());
    client.request("States", "x");
    EXPECT_TRUE(client.closedWithin(kArrivalMs));
    EXPECT_TRUE(eventually([&] {
        return log.contains("WARN command port: connection from 127.0.0.1 closed, only 127.0.0.2 may send commands");
    }));
}

// What the tasks of a stop saw: the reasons they were told, and how many had been told when the first
// wait for one began.
struct StopSeen {
    std::mutex mutex;
    std::map<std::string, std::string> told;  // mutex: by task
    int toldAtFirstWait = -1;                 // mutex
};

// A task of the registry, a pull or not, whose work ends at once or never.
class StoppingTask : public ITransferTask {
public:
    StoppingTask(std::string id, bool pull, bool ends, StopSeen& seen)
        : id_(std::move(id)), pull_(pull), ends_(ends), seen_(seen) {}
    int64_t lastActivityMs() const override { return platform::nowMs(); }
    std::string statusJson() const override { return TransferTaskRegistry::finishedStatus(); }
    bool endForStop(const std::string& reason) override {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        seen_.told[id_] = reason;
        return pull_;
    }
    bool endedBy(std::chrono::steady_clock::time_point deadline) override {
        {
            std::lock_guard<std::mutex> lock(seen_.mutex);
            if (seen_.toldAtFirstWait < 0) seen_.toldAtFirstWait = static_cast<int>(seen_.told.size());
        }
        if (!ends_) std::this_thread::sleep_until(deadline);
        return ends_;
    }

private:
    const std::string id_;
    const bool pull_;
    const bool ends_;
    StopSeen& seen_;
};

// At the transfer program's stop every task is asked, and every pull told why, before any is waited for, so
// that a pull whose work does not end holds up neither the others' last records nor the stop past its limit.
TEST(TransferTaskRegistryTest, EveryPullIsToldTheStopBeforeAnyIsWaitedForAndTheWaitEndsAtTheLimit) {
    TransferTaskRegistry registry;
    StopSeen seen;
    registry.add("a-stuck-pull", std::make_unique<StoppingTask>("a-stuck-pull", true, false, seen));
    registry.add("b-pull", std::make_unique<StoppingTask>("b-pull", true, true, seen));
    registry.add("c-job", std::make_unique<StoppingTask>("c-job", false, true, seen));
    const auto asked = std::chrono::steady_clock::now();
    registry.endPulls("the transfer program stops: SIGINT", 300);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300)) << "the stuck pull's limit";
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.toldAtFirstWait, 3);
    for (const char* id : {"a-stuck-pull", "b-pull", "c-job"}) {
        EXPECT_EQ(seen.told[id], "the transfer program stops: SIGINT") << id;
    }
    EXPECT_EQ(registry.size(), 3u) << "the tasks stay for the end of the program";
}

TEST(CommandListener, SearchesUpwardPastAPortInUse) {
    std::optional<CommandListener> first = openCommandListener("127.0.0.1", testsupport::freeTcpPort());
    ASSERT_TRUE(first);
    std::optional<CommandListener> second = openCommandListener("127.0.0.1", first->port);
    ASSERT_TRUE(second);
    EXPECT_GT(second->port, first->port);
}

}  // namespace
