// The built zelkhub's memory while a publisher sends 4 MB video messages: the late joiners' catch-up is
// bounded in bytes, so the server's resident memory stays within a bound derived from its settings, and a
// late joiner still starts at a key frame.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "media/MediaMessages.h"
#include "netlib/IoBuffer.h"
#include "tests/server/rtmpsessions/RtmpRawClient.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessStatus.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int kWaitMs = 60000;

// The process whose command line is exactly `program`, or -1.
int findProcess(const std::string& program) {
    DIR* processes = ::opendir("/proc");
    int found = -1;
    while (dirent* entry = processes ? ::readdir(processes) : nullptr) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream file("/proc/" + std::string(entry->d_name) + "/cmdline");
        std::string commandLine;
        std::getline(file, commandLine, '\0');
        if (commandLine == program) found = pid;
    }
    if (processes) ::closedir(processes);
    return found;
}

// Reads everything the server sends; counts video messages and keeps the first one's frame type.
struct Player {
    explicit Player(int port) : client(port) {}
    void play() {
        EXPECT_TRUE(client.handshake());
        client.connectApp("live", true);
        EXPECT_EQ("_result", commandName(client.nextCommand(kWaitMs).get()));
        client.command(3, 0, "createStream", 2);
        EXPECT_EQ("_result", commandName(client.nextCommand(kWaitMs).get()));
        client.command(8, 2, "play", 3, {RtmpRawClient::amfString("stream")});
        reader = std::thread([this] {
            while (!stop) {
                std::unique_ptr<Packet> packet = client.nextPacket(200);
                if (!packet || packet->getHeader()->dataType != 9) continue;
                IoBuffer* payload = static_cast<VideoMessage*>(packet->getMessage())->getData();
                if (videos++ == 0) firstFrame = payload->array()[0];
            }
        });
    }
    ~Player() {
        stop = true;
        if (reader.joinable()) reader.join();
    }
    RtmpRawClient client;
    std::thread reader;
    std::atomic<bool> stop{false};
    std::atomic<int> videos{0};
    std::atomic<int> firstFrame{-1};
};

}  // namespace

TEST(RtmpMemoryBound, FourMegabyteVideoMessagesKeepTheServerWithinItsByteBound) {
    constexpr int64_t kMaxBufferSize = 12 * kMiB;
    constexpr int64_t kMessage = 4 * kMiB;
    constexpr int kMessages = 45;
    constexpr int kGroup = 20;  // key frames at 0, 20 and 40
    constexpr int64_t kQuarantine = 16 * kMiB;
    // Freed memory returns to the system after a short quarantine, so that resident memory shows what the
    // server holds (the sanitizer's default quarantine alone is 256 MB).
    const char* inherited = std::getenv("ASAN_OPTIONS");
    const std::string previous = inherited ? inherited : "";
    ::setenv("ASAN_OPTIONS", (previous + ":quarantine_size_mb=16:thread_local_quarantine_size_kb=256").c_str(), 1);
    RtmpTestServer::Options options;
    options.maxBufferSize = static_cast<int>(kMaxBufferSize);
    RtmpTestServer server(options);
    if (inherited) {
        ::setenv("ASAN_OPTIONS", previous.c_str(), 1);
    } else {
        ::unsetenv("ASAN_OPTIONS");
    }
    ASSERT_TRUE(server.started()) << server.log();
    const int pid = findProcess(server.file("zelkhub"));
    ASSERT_GT(pid, 0);

    RtmpRawClient publisher(server.port());
    ASSERT_TRUE(publisher.handshake());
    publisher.connectApp("live", false);
    ASSERT_EQ("_result", commandName(publisher.nextCommand(kWaitMs).get()));
    publisher.command(3, 0, "createStream", 2);
    ASSERT_EQ("_result", commandName(publisher.nextCommand(kWaitMs).get()));
    publisher.command(8, 2, "publish", 3, {RtmpRawClient::amfString("stream"), RtmpRawClient::amfString("live")});
    ASSERT_EQ("onStatus", commandName(publisher.nextCommand(kWaitMs).get()));
    publisher.setChunkSize(static_cast<uint32_t>(kMessage + 16));

    Player first(server.port());
    first.play();
    std::unique_ptr<Player> late;
    const int64_t baseline = testsupport::processStatusBytes(pid, "VmRSS");
    RtmpRawClient::Bytes frame(kMessage, 0x5A);
    frame[1] = 0x01;
    // At most two messages ahead of the players, as a publisher at the pace of its media would be: a
    // player that reads slower than that is cut off by its queue limit, by design.
    // The first player has the first key frame before anything else is sent (a player that asks before
    // the stream has data joins it within a second).
    auto playersCaughtUp = [&](int sent) {
        return first.videos >= std::min(sent, std::max(1, sent - 2)) &&
               (!late || late->videos >= sent - 2 * kGroup - 2);
    };
    for (int i = 0; i < kMessages; ++i) {
        frame[0] = i % kGroup == 0 ? 0x17 : 0x27;
        ASSERT_TRUE(testsupport::eventually([&] { return playersCaughtUp(i); }))
            << "message " << i << ", the first player has " << first.videos << ", the late one "
            << (late ? late->videos.load() : -1) << "\n" << server.log();
        publisher.sendMessage(6, 9, 2, frame, static_cast<uint32_t>(i * 40));
        if (i == 2 * kGroup - 3) {
            // Joins late in a group of pictures that no catch-up within the bound can hold. Not earlier:
            // it receives nothing until the next key frame, and on a busy machine, where each of these
            // messages takes seconds, a longer wait would pass the server's 30 s idle limit.
            late.reset(new Player(server.port()));
            late->play();
            // Joined before the next key frame is published (a busy machine may take seconds to run the
            // play), so that it is the one the late player starts at.
            ASSERT_TRUE(server.waitForLog("subscribe consumer PlayEngine 2", kWaitMs)) << server.log();
        }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline && (first.videos < kMessages || late->videos < kMessages - 40)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int64_t peak = testsupport::processStatusBytes(pid, "VmHWM");

    EXPECT_EQ(kMessages, first.videos.load());
    EXPECT_EQ(0x17, first.firstFrame.load());
    EXPECT_EQ(kMessages - 40, late->videos.load()) << "the late joiner starts at the next key frame";
    EXPECT_EQ(0x17, late->firstFrame.load());
    // What the server may hold at once: the catch-up (three eighths of max_buffer_size), each player's
    // send queue (max_buffer_size), one message being received, decoded, copied for the stream and
    // encoded (four messages), the sanitizer's quarantine, and a few MiB of the allocator's own bookkeeping
    // and new threads' stacks, which made runs on a loaded machine miss by a fraction of a MiB.
    constexpr int64_t kAllocatorSlack = 4 * kMiB;
    const int64_t bound = kMaxBufferSize / 8 * 3 + 2 * kMaxBufferSize + 4 * kMessage + kQuarantine + kAllocatorSlack;
    std::printf("resident before %lld MiB, peak %lld MiB, growth %lld MiB, bound %lld MiB, %lld MiB sent\n",
                static_cast<long long>(baseline / kMiB), static_cast<long long>(peak / kMiB),
                static_cast<long long>((peak - baseline) / kMiB), static_cast<long long>(bound / kMiB),
                static_cast<long long>(kMessages * kMessage / kMiB));
    EXPECT_LE(peak - baseline, bound);
    EXPECT_TRUE(server.running());
}
