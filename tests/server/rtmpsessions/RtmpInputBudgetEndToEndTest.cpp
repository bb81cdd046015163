// The built zelkhub, with a memory budget of 32 MB for its RTMP clients' input, under clients that make it
// hold memory: connections that declare 5 MiB messages and never finish them, and plays that wait for a
// sign-on service that never answers while their connections send acknowledgements. Its resident memory
// stays within the budget plus 64 MiB, goes back after they leave (round after round, so that freed
// message bodies are reused or returned rather than piled up), and another user's ffprobe plays a live
// stream throughout. Under the sanitizer the quarantine is off, so that resident memory shows what the
// server holds there too (its large blocks are the sanitizer's own mappings); an optimised build, where
// glibc's arenas kept the bodies of the earlier rounds, passes the same bounds.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rtmp/RtmpProtocolDecoder.h"
#include "tests/server/rtmpsessions/RtmpRawClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"

namespace {

using testsupport::readWholeFile;
using testsupport::SpawnedProgram;
using Bytes = RtmpRawClient::Bytes;

constexpr int64_t kMiB = 1024 * 1024;
constexpr int kBudgetMb = 32;
constexpr int kWaitMs = 60000;
constexpr int kRounds = 3;
constexpr int kUnfinishedClients = 20;
constexpr int kWaitingPlays = 40;
// The start of the error line of a client closed for the budget, or for its address's share of it.
constexpr const char* kBudgetLine = "[ERROR] RTMP client 127.0.0.1 is closed: the ";

// A sign-on service that takes connections and never answers: a socket that listens and never accepts.
class SilentService {
public:
    SilentService() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_fd, 128);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~SilentService() { ::close(m_fd); }
    SilentService(const SilentService&) = delete;
    SilentService& operator=(const SilentService&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/check"; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A format-0 chunk header of a video message on `channel` (below 64) declaring `size` bytes.
Bytes videoHeader(int channel, uint32_t size) {
    return {static_cast<uint8_t>(channel), 0, 0, 0, static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
            static_cast<uint8_t>(size), 9, 1, 0, 0, 0};
}

// With chunks of 4 MiB, three 5 MiB video messages and one of 1 MiB (16 MiB: the most one connection may
// have unfinished), each sent but for its last part: about 13 MB that never completes. Returns once it is
// all sent or the server has closed the connection.
void sendUnfinishedMessages(RtmpRawClient& client) {
    if (!client.handshake()) return;
    client.setChunkSize(4 * kMiB);
    const Bytes payload(4 * kMiB, 0x27);
    for (int channel = 4; channel < 7; ++channel) {
        client.sendRaw(videoHeader(channel, 5 * kMiB));
        client.sendRaw(payload);
    }
    client.sendRaw(videoHeader(7, kMiB));
    client.sendRaw(Bytes(payload.begin(), payload.begin() + kMiB - 100 * 1024));
}

size_t budgetLines(const std::string& log) {
    size_t count = 0;
    for (size_t at = log.find(kBudgetLine); at != std::string::npos; at = log.find(kBudgetLine, at + 1)) ++count;
    return count;
}

// After its play of a channel with single sign-on: acknowledgements, 5 bytes each (a format-3 header on
// chunk stream 2 and the count) after the first, twice as many bytes as a waiting connection may hold,
// so that the server holds half and must leave the rest in the socket. No more than that: once the
// sign-on check gives up, the server decodes every acknowledgement that came, which on a loaded machine
// would cost the rounds minutes for a megabyte per play.
void sendAcknowledgementsWhilePlayWaits(RtmpRawClient& client) {
    ASSERT_TRUE(client.handshake());
    client.connectApp("live", true);
    client.command(3, 0, "createStream", 2);
    client.command(8, 2, "play", 3, {RtmpRawClient::amfString("guarded?token=t")});
    client.sendMessage(2, 3, 0, {0, 0, 0x10, 0});
    constexpr size_t kBytes = 2 * RtmpProtocolDecoder::kMaxHeldInput;
    Bytes acknowledgements;
    acknowledgements.reserve(kBytes);
    for (uint32_t count = 0; acknowledgements.size() + 5 <= kBytes; count += 4096) {
        acknowledgements.insert(acknowledgements.end(), {0xC2, static_cast<uint8_t>(count >> 24),
                                                         static_cast<uint8_t>(count >> 16),
                                                         static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
    }
    client.sendWithoutWaiting(acknowledgements);
}

}  // namespace

TEST(RtmpInputBudgetEndToEnd, UnfinishedMessagesAndHeldInputStayWithinTheBudgetWhileOthersPlay) {
    SilentService signOn;
    RtmpTestServer::Options options;
    options.extraStartup = "<rtmp_input_memory_mb>" + std::to_string(kBudgetMb) + "</rtmp_input_memory_mb>";
    options.securityXml = "<security><access-policy allowIP=\"true\" domains=\"\" /><sso url=\"" + signOn.url() +
                          "\" headerName=\"X-Token\" /></security>";
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"guarded\" sso=\"true\" />";
    options.environment.push_back(testsupport::asanOptionsForMemoryBounds());
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    const std::string url = server.url("live/stream");

    // Another user's stream: small pictures, so that each of its messages fits in what a connection
    // holds outside the budget.
    SpawnedProgram publisher({"ffmpeg", "-hide_banner", "-loglevel", "warning", "-nostdin", "-re", "-f", "lavfi", "-i",
                              "testsrc=size=320x240:rate=25:duration=600", "-c:v", "libx264", "-preset", "ultrafast",
                              "-pix_fmt", "yuv420p", "-g", "25", "-b:v", "300k", "-f", "flv", url},
                             server.file("publish.out"), server.file("publish.err"));
    ASSERT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes live/stream", kWaitMs)) << server.log();
    int probes = 0;
    auto played = [&] {
        const std::string name = "probe" + std::to_string(++probes);
        SpawnedProgram probe({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "default=nw=1", url},
                             server.file(name + ".out"), server.file(name + ".err"));
        return probe.wait(kWaitMs) == 0 && readWholeFile(server.file(name + ".out")).find("codec_name=h264") != std::string::npos;
    };
    ASSERT_TRUE(played()) << readWholeFile(server.file("probe1.err"));

    const int pid = server.pid();
    ASSERT_GT(pid, 0);
    const int64_t start = testsupport::processStatusBytes(pid, "VmRSS");
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t closedBefore = budgetLines(server.log());
        testsupport::PeakRss peak(pid);
        std::vector<std::unique_ptr<RtmpRawClient>> waiting;
        for (int i = 0; i < kWaitingPlays; ++i) {
            waiting.push_back(std::make_unique<RtmpRawClient>(server.port()));
            sendAcknowledgementsWhilePlayWaits(*waiting.back());
        }
        std::vector<std::unique_ptr<RtmpRawClient>> unfinished;
        std::vector<std::thread> senders;
        for (int i = 0; i < kUnfinishedClients; ++i) {
            unfinished.push_back(std::make_unique<RtmpRawClient>(server.port()));
            senders.emplace_back(sendUnfinishedMessages, std::ref(*unfinished.back()));
        }
        EXPECT_TRUE(played()) << "another user's play while the clients hold the server's memory\n" << server.log();
        for (std::thread& sender : senders) sender.join();
        EXPECT_TRUE(testsupport::eventually([&] { return budgetLines(server.log()) > closedBefore; },
                                            std::chrono::milliseconds(kWaitMs)))
            << "no client was closed for the budget\n" << server.log();
        EXPECT_TRUE(played()) << "another user's play once the budget was reached\n" << server.log();
        const int64_t grown = peak.stop() - start;

        // The clients leave; what they made the server hold goes back.
        waiting.clear();
        unfinished.clear();
        int64_t after = 0;
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                after = testsupport::processStatusBytes(pid, "VmRSS") - start;
                return after < 50 * kMiB;
            },
            std::chrono::milliseconds(kWaitMs)))
            << "resident memory stayed " << after / kMiB << " MiB above its start after the clients left";
        std::printf("round %d: resident memory grew by %lld MiB at most, %lld MiB after the clients left\n", round,
                    static_cast<long long>(grown / kMiB), static_cast<long long>(after / kMiB));
        EXPECT_LT(grown, (kBudgetMb + 64) * kMiB) << "the server's resident memory grew by " << grown / kMiB << " MiB";
    }
    EXPECT_TRUE(played()) << "another user's play after the rounds";
    EXPECT_TRUE(server.running());
}
