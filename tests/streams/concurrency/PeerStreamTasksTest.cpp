// Pulled channels, transcoded outputs and re-publishing engines talk to their peers (the transfer program,
// an RTMP server) through steps on the stream task pool and connect jobs on a bounded pool: however many
// of them run, the process has the same threads, and each one still carries its media.
#include "media/RTMPMessage.h"
#include "streams/OutputBroadcastStream.h"
#include "streams/PullBroadcastStream.h"
#include "streams/PushEngine.h"
#include "streams/StreamServices.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NginxRtmp.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadCount.h"
#include "tests/support/TransferJobsStandIn.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::TransferJobsStandIn;
using Bytes = std::vector<uint8_t>;

constexpr int kStreams = 50;
constexpr std::chrono::seconds kLimit(60);
// A stream fed no more once it has published drops a connection that stays silent for its time-out,
// and makes a new one: the counts of open connections hold only while no connection times out, however
// long a loaded machine takes to bring the other streams that far.
constexpr int kNoSilenceTimeoutMs = 10 * 60 * 1000;

class StandInEngines : public ITransferEngines {
public:
    explicit StandInEngines(int port) : port_(port) {}
    bool find(std::string* ip, int* commandPort) override {
        *ip = "127.0.0.1";
        *commandPort = port_;
        return true;
    }

private:
    const int port_;
};

// Streams of one kind, each with a player subscribed.
template <class Stream>
struct Channels {
    using Start = std::unique_ptr<Stream> (*)(int number, RecordingConsumer& player);

    Channels(Start start, int from, int to) {
        for (int number = from; number <= to; ++number) {
            players.push_back(std::make_unique<RecordingConsumer>());
            streams.push_back(start(number, *players.back()));
        }
    }
    void close() {
        for (size_t i = 0; i < streams.size(); ++i) {
            streams[i]->close();
            streams[i]->unsubscribe(players[i].get());
        }
    }

    std::vector<std::unique_ptr<RecordingConsumer>> players;
    std::vector<std::unique_ptr<Stream>> streams;
};

// The transfer-job stand-in installed as the registered transfer program for the test.
class PeerStreamTasks : public testing::Test {
protected:
    void SetUp() override {
        previous_ = streamServices();
        StreamServices services = previous_;
        services.transferEngines = &engines_;
        installStreamServices(services);
    }
    void TearDown() override { installStreamServices(previous_); }

    // Closes the streams; the transfer program sees each connection end.
    template <class Stream>
    void closeAll(Channels<Stream>& channels) {
        channels.close();
        EXPECT_TRUE(eventually([&] { return standIn_.openConnections() == 0; }, kLimit));
    }

    // The threads of the process besides the stand-in's, which serves each connection on a thread of its
    // own, come back to `before` at most once the stand-in's threads have all started. What this guards
    // against is a thread for each stream; one fewer (a thread of an earlier step that ended meanwhile, as
    // one did once on a loaded machine) is none of the streams'.
    void expectThreads(int before) {
        auto own = [&] { return testsupport::threadCount() - standIn_.openConnections(); };
        EXPECT_TRUE(eventually([&] { return own() <= before; }, kLimit))
            << own() << " threads besides the stand-in's, " << before << " before the streams";
    }

    TransferJobsStandIn standIn_;
    StandInEngines engines_{standIn_.commandPort()};
    StreamServices previous_;
};

const Bytes kVideoConfig = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x1F};
// An AVC decoder configuration with one SPS (baseline, level 3.0) and one PPS.
const Bytes kAvcConfig = {0x17, 0x00, 0x00, 0x00, 0x00,                     // key frame, AVC, header, time 0
                          0x01, 0x42, 0xC0, 0x1E, 0xFF,                     // version, profile, level, 4-byte lengths
                          0xE1, 0x00, 0x04, 0x67, 0x42, 0xC0, 0x1E,         // one SPS of 4 bytes
                          0x01, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80};        // one PPS of 4 bytes

std::unique_ptr<PullBroadcastStream> startPull(int number, RecordingConsumer& player) {
    auto stream = std::make_unique<PullBroadcastStream>();
    stream->setApp("live");
    stream->setName("cam" + std::to_string(number));
    stream->m_pullUrl = "rtsp://camera/" + stream->getName();
    stream->m_pullRequestJson = "{\"url\":\"rtsp://camera/" + stream->getName() + "\"}\n";
    stream->setTimings(fastTimings());
    PullBroadcastStream::PullTimings timings;
    timings.noEngineWaitMs = 50;
    timings.connectRetryMs = 50;
    timings.ioTimeoutMs = kNoSilenceTimeoutMs;
    stream->setPullTimings(timings);
    stream->subscribe(&player);
    stream->start();
    return stream;
}

// Whether every pull has published the configuration and the six frames its connection brought.
bool allPublished(Channels<PullBroadcastStream>& pulls) {
    for (const auto& player : pulls.players) {
        if (player->count() < 7) return false;
    }
    return true;
}

TEST_F(PeerStreamTasks, FiftyPulledChannelsAddNoThreadAndEachPublishesWhatItsConnectionBrings) {
    std::string records = TransferJobsStandIn::encode(0, 1, kVideoConfig);
    for (uint32_t time = 0; time <= 200; time += 40) records += TransferJobsStandIn::encode(time, 1, {0x17, 0x01, 0, 0, 0, 7});
    standIn_.setPullBytes(records);
    {
        // The first pull starts the pools' threads.
        Channels<PullBroadcastStream> first(startPull, 0, 0);
        ASSERT_TRUE(eventually([&] { return allPublished(first); }, kLimit));
        closeAll(first);
    }
    const int threadsBefore = testsupport::threadCount();

    Channels<PullBroadcastStream> pulls(startPull, 1, kStreams);
    EXPECT_TRUE(eventually([&] { return allPublished(pulls); }, kLimit));
    for (size_t i = 0; i < pulls.streams.size(); ++i) {
        EXPECT_GE(pulls.players[i]->count(), 7u) << pulls.streams[i]->getName();
    }
    ASSERT_EQ(standIn_.openConnections(), kStreams);
    expectThreads(threadsBefore);
    closeAll(pulls);
}

std::unique_ptr<OutputBroadcastStream> startOutput(int number, RecordingConsumer& player) {
    auto stream = std::make_unique<OutputBroadcastStream>("{\"name\":\"small\"}\n");
    stream->setApp("live");
    stream->setName("ch" + std::to_string(number) + "/small");
    stream->setTimings(fastTimings());
    OutputBroadcastStream::OutputTimings timings;
    timings.connectPassMs = 20;
    timings.ioTimeoutMs = kNoSilenceTimeoutMs;
    stream->setOutputTimings(timings);
    stream->start();
    stream->subscribe(&player);
    stream->pushMessage(videoMessage(kVideoConfig, 0).get());
    return stream;
}

// Sends a frame to every output that has not published three messages yet; true once all have.
bool feedUntilPublished(Channels<OutputBroadcastStream>& outputs, int32_t& time) {
    bool all = true;
    time += 40;
    for (size_t i = 0; i < outputs.streams.size(); ++i) {
        if (outputs.players[i]->count() >= 3) continue;
        all = false;
        outputs.streams[i]->pushMessage(videoMessage({0x27, 0x01, 0x00, 0x00, 0x00, 0x01}, time).get());
    }
    return all;
}

TEST_F(PeerStreamTasks, FiftyTranscodedOutputsAddNoThreadAndEachPublishesWhatTheTransferProgramSendsBack) {
    int32_t time = 0;
    {
        // The first output starts the pools' threads.
        Channels<OutputBroadcastStream> first(startOutput, 0, 0);
        ASSERT_TRUE(eventually([&] { return feedUntilPublished(first, time); }, kLimit));
        closeAll(first);
    }
    const int threadsBefore = testsupport::threadCount();

    Channels<OutputBroadcastStream> outputs(startOutput, 1, kStreams);
    EXPECT_TRUE(eventually([&] { return feedUntilPublished(outputs, time); }, kLimit));
    for (size_t i = 0; i < outputs.streams.size(); ++i) {
        EXPECT_GE(outputs.players[i]->count(), 3u) << outputs.streams[i]->getName();
    }
    EXPECT_EQ(standIn_.openConnections(), kStreams);
    expectThreads(threadsBefore);
    closeAll(outputs);
}

// A key frame or an inter frame of `size` bytes for an engine's queue.
void pushFrame(PushEngine& engine, bool key, int32_t time, size_t size) {
    Bytes body(size, 0x11);
    body[0] = key ? 0x17 : 0x27;
    body[1] = 0x01;
    RTMPMessage envelope;
    envelope.setBody(videoMessage(body, time).release());
    engine.pushMessage(&envelope, 0);
}

int64_t fileSize(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : 0;
}

TEST(PeerStreamTasksPush, FiftyRepublishingEnginesAddNoThreadAndEachReachesItsTarget) {
    // nginx records what each target receives, so that each engine's media can be seen arriving.
    testsupport::TempFolder records;
    testsupport::NginxRtmp nginx("live on; record all; record_unique off; record_path " + records.path() + ";");
    ClientBroadcastStream source;
    source.setApp("live");
    source.setName("src");
    source.setTimings(fastTimings());
    source.start();
    auto engineFor = [&](int number) {
        return std::make_unique<PushEngine>(source, nginx.url("live/fwd" + std::to_string(number)));
    };
    {
        // The first engine starts the pools' threads.
        std::unique_ptr<PushEngine> first = engineFor(0);
        ASSERT_TRUE(eventually([&] { return first->isConnected(); }, kLimit)) << nginx.errors();
    }
    const int threadsBefore = testsupport::threadCount();

    std::vector<std::unique_ptr<PushEngine>> engines;
    for (int i = 1; i <= kStreams; ++i) engines.push_back(engineFor(i));
    for (const auto& engine : engines) {
        EXPECT_TRUE(eventually([&] { return engine->isConnected(); }, kLimit)) << engine->getUrl();
    }
    EXPECT_EQ(testsupport::threadCount(), threadsBefore) << "an engine starts no thread of its own";

    // The decoder configuration, a key frame and 20 more frames of 2 KB each, every 40 ms of media: each
    // target records them all (nginx records H.264 from its configuration on).
    constexpr size_t kFrameBytes = 2000;
    for (const auto& engine : engines) {
        RTMPMessage envelope;
        envelope.setBody(videoMessage(kAvcConfig, 0).release());
        engine->pushMessage(&envelope, 0);
    }
    for (int frame = 0; frame <= 20; ++frame) {
        for (const auto& engine : engines) pushFrame(*engine, frame == 0, frame * 40, kFrameBytes);
    }
    auto recorded = [&](int number) {
        return fileSize(records.file("fwd" + std::to_string(number) + ".flv")) >= int64_t(21 * kFrameBytes);
    };
    EXPECT_TRUE(eventually([&] {
        for (int i = 1; i <= kStreams; ++i) {
            if (!recorded(i)) return false;
        }
        return true;
    }, kLimit)) << nginx.errors();
    for (int i = 1; i <= kStreams; ++i) {
        EXPECT_TRUE(recorded(i)) << "fwd" << i << ".flv has " << fileSize(records.file("fwd" + std::to_string(i) + ".flv"));
    }
    EXPECT_EQ(testsupport::threadCount(), threadsBefore);
    engines.clear();
    source.close();
}

// A target whose listening queue is full drops each connect's SYN, as a black-holed address does. The
// engine gives up after its link time-out rather than the kernel's SYN retries (about two minutes), so
// that its connect job does not hold a thread of the bounded connect pool for that long.
TEST(PeerStreamTasksPush, AConnectThatIsNeverAnsweredGivesUpAfterTheLinkTimeOut) {
    testsupport::LogCapture log;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // One connection fills the queue of a listener with a backlog of 0; it is never accepted.
    const int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    ClientBroadcastStream source;
    source.setApp("live");
    source.setName("src");
    source.setTimings(fastTimings());
    source.start();
    PushEngine::Timings timings;
    timings.retryMs = 600000;  // one attempt in the test's time
    timings.linkTimeoutSeconds = 1;
    const auto started = std::chrono::steady_clock::now();
    PushEngine engine(source, "rtmp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/live/unanswered",
                      timings);
    EXPECT_TRUE(eventually([&] { return log.contains("RTMP_Connect Fail"); }, std::chrono::seconds(30)))
        << "no give-up within 30 s of "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
        << " s";
    EXPECT_FALSE(engine.isConnected());
    engine.stop();
    source.close();
    ::close(queued);
    ::close(listener);
}

}  // namespace
