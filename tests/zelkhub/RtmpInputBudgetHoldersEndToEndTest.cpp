// The built zelkhub with a small RTMP input budget (32 MB, so 15 MB an address) under connections that
// hold it without ever completing a message, beside two 20 Mbit/s publishers whose key frames are of
// several hundred KB: one live before the attack, one that starts during it. The attack is the cheap
// one, connections from one address that finish the handshake, begin three 5 MB video messages on chunk
// streams 4-6 with 100 bytes of each and then send a byte every few seconds so the idle sweep leaves
// them; and the dear one, a connection from each of 127.0.0.2-127.0.0.5 that sends real bytes up to its
// address's share, reopened as the server closes it so that the budget stays full. Both publishers
// publish to their end, their players get every key frame, and the connections closed for the budget
// are the attackers'.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"

namespace {

using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int kBudgetMb = 32;
constexpr int kMediaSeconds = 20;
constexpr int kWaitMs = 120000;
// How long a player waits for data before it takes the stream as ended.
constexpr const char* kQuietEndMicros = "5000000";
constexpr int kCheapConnections = 24;
constexpr uint32_t kDeclaredSize = 5000000;
// What a connection of the dear attack sends of each of its three messages, in chunks of 64 KiB: with
// the bodies grown to the declared size, 15,000,000 bytes, just within an address's share.
constexpr int kShareChunk = 65536;
constexpr int kShareBytesEach = 74 * kShareChunk;

// 1080p pictures of noise at 20 Mbit/s with a key frame every second: key frames of 250 to 750 KB, the
// other pictures of about 100 KB, all beyond the 64 KB a connection holds outside the budget.
testsupport::TestMedia camera() {
    testsupport::TestMedia media;
    media.seconds = kMediaSeconds;
    media.size = "1920x1080";
    media.pattern = "testsrc2";
    media.noisy = true;
    media.keyFrameSeconds = 1;
    media.videoOptions = {"-preset", "ultrafast", "-b:v", "20M", "-maxrate", "20M", "-bufsize", "20M"};
    return media;
}

void appendU24(std::string& out, uint32_t value) {
    out += static_cast<char>(value >> 16);
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value);
}

// A connection that makes the server hold memory and never completes a message: after the handshake it
// begins three 5 MB video messages on chunk streams 4-6, sends part of each and opens one more chunk of
// stream 6, into which it then sends a byte at a time.
class StalledSender {
public:
    StalledSender(int port, const std::string& from) : m_fd(testsupport::connectLoopbackFrom(from, port, 10000)) {}
    ~StalledSender() {
        if (m_fd >= 0) ::close(m_fd);
    }
    StalledSender(const StalledSender&) = delete;
    StalledSender& operator=(const StalledSender&) = delete;

    // Sends `bytesEach` of each message (a multiple of `chunkSize`) in chunks of `chunkSize`; false when
    // the connection failed or the server closed it first.
    bool begin(int chunkSize, int bytesEach) {
        if (m_fd < 0 || !handshake()) return false;
        std::string bytes;
        bytes.reserve(3 * static_cast<size_t>(bytesEach + bytesEach / chunkSize + 32));
        // Set Chunk Size on chunk stream 2: format-0 header, time 0, length 4, type 1, stream 0.
        bytes += std::string{0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0};
        bytes += std::string{static_cast<char>(chunkSize >> 24), static_cast<char>(chunkSize >> 16),
                             static_cast<char>(chunkSize >> 8), static_cast<char>(chunkSize)};
        for (char channel = 4; channel < 7; ++channel) {
            // Format-0 header: time 0, the declared length, type 9 (video), stream 1 (little-endian).
            bytes += channel;
            appendU24(bytes, 0);
            appendU24(bytes, kDeclaredSize);
            bytes += std::string{9, 1, 0, 0, 0};
            for (int sent = 0; sent < bytesEach; sent += chunkSize) {
                if (sent > 0) bytes += static_cast<char>(0xC0 | channel);  // format 3: the next chunk
                bytes.append(static_cast<size_t>(chunkSize), static_cast<char>(0x27));
            }
        }
        bytes += static_cast<char>(0xC6);  // the chunk the byte at a time goes into
        return testsupport::sendEvery(m_fd, bytes) && !closed();
    }
    // One more byte; false once the server has closed the connection.
    bool trickle() { return !closed() && ::send(m_fd, "\x27", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1; }
    // Whether the server has closed the connection, without waiting.
    bool closed() {
        if (m_fd < 0) return true;
        char drain[256];
        for (;;) {
            const ssize_t count = ::recv(m_fd, drain, sizeof(drain), MSG_DONTWAIT);
            if (count > 0) continue;
            return count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }

private:
    // C0 and C1, then S0, S1 and S2, then C2 (S1 again).
    bool handshake() {
        std::string c0c1(1 + 1536, '\0');
        c0c1[0] = 3;
        if (!testsupport::sendEvery(m_fd, c0c1)) return false;
        std::string reply(1 + 2 * 1536, '\0');
        size_t got = 0;
        while (got < reply.size()) {
            const ssize_t count = ::recv(m_fd, &reply[got], reply.size() - got, 0);
            if (count <= 0) return false;
            got += static_cast<size_t>(count);
        }
        return testsupport::sendEvery(m_fd, reply.substr(1, 1536));
    }

    int m_fd;
};

// Keeps a connection from `from` holding its address's share: opens one, sends its bytes, sends a byte
// every two seconds, and once the server closes it opens another a second later, until it is stopped.
class ShareFiller {
public:
    ShareFiller(int port, std::string from)
        : m_thread([this, port, from = std::move(from)] {
              while (!m_stop) {
                  StalledSender sender(port, from);
                  const bool begun = sender.begin(kShareChunk, kShareBytesEach);
                  ++m_opened;
                  int ticks = 0;
                  while (begun && !m_stop && !sender.closed()) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                      if (++ticks % 20 == 0) sender.trickle();
                  }
                  if (m_stop) break;
                  ++m_closed;
                  std::this_thread::sleep_for(std::chrono::seconds(1));
              }
          }) {}
    ~ShareFiller() {
        m_stop = true;
        m_thread.join();
    }
    ShareFiller(const ShareFiller&) = delete;
    ShareFiller& operator=(const ShareFiller&) = delete;

    int closed() const { return m_closed.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_opened{0};
    std::atomic<int> m_closed{0};
    std::thread m_thread;  // last: it uses the members above
};

// The cheap attack: connections from 127.0.0.1 with 100 bytes of each message, a byte every two seconds.
class CheapHolders {
public:
    explicit CheapHolders(int port) {
        for (int i = 0; i < kCheapConnections; ++i) {
            m_senders.push_back(std::make_unique<StalledSender>(port, "127.0.0.1"));
            m_senders.back()->begin(100, 100);
        }
        m_thread = std::thread([this] {
            for (int ticks = 1; !m_stop; ++ticks) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (ticks % 20 != 0) continue;
                for (const auto& sender : m_senders) sender->trickle();
            }
        });
    }
    ~CheapHolders() {
        m_stop = true;
        m_thread.join();
    }
    CheapHolders(const CheapHolders&) = delete;
    CheapHolders& operator=(const CheapHolders&) = delete;

    // Safe beside the trickle: closed() only reads.
    int closed() const {
        int count = 0;
        for (const auto& sender : m_senders) count += sender->closed() ? 1 : 0;
        return count;
    }

private:
    std::vector<std::unique_ptr<StalledSender>> m_senders;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

size_t count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// A player reading the stream to its end with ffprobe, which lists each packet's kind, time and flags.
struct Player {
    // Starts the player and waits until the server plays `path` to it: `joinedAt` is then the publisher's
    // media time, read from its progress file. The player's own start (a process, then its probe of the
    // stream) takes longer on a loaded machine, and the publisher goes on meanwhile.
    Player(const RtmpTestServer& server, const std::string& playerName, const std::string& path,
           const std::string& publisherProgress)
        : name(playerName), playsBefore(playsOf(server, path)),
          probe({"ffprobe", "-v", "error", "-rw_timeout", kQuietEndMicros, "-show_entries",
                 "packet=codec_type,pts_time,flags", "-of", "csv=p=0", server.url(path)},
                server.file(name + ".out"), server.file(name + ".err")),
          output(server.file(name + ".out")), errors(server.file(name + ".err")) {
        EXPECT_TRUE(testsupport::eventually([&] { return playsOf(server, path) > playsBefore; },
                                            std::chrono::milliseconds(kWaitMs)))
            << name << " was never played " << path << ": " << readWholeFile(errors);
        joinedAt = testsupport::publishedSeconds(publisherProgress);
    }

    static size_t playsOf(const RtmpTestServer& server, const std::string& path) {
        return count(server.log(), " plays " + path + "\n");
    }

    // The times of the key frames it received, in order.
    std::vector<double> keyFrames() const {
        std::vector<double> times;
        std::istringstream lines(readWholeFile(output));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("video,", 0) != 0 || line.find(",K") == std::string::npos) continue;
            times.push_back(std::atof(line.c_str() + 6));
        }
        std::sort(times.begin(), times.end());
        return times;
    }

    const std::string name;
    const size_t playsBefore;  // the server's plays of the path before this player's
    double joinedAt = 0;       // the publisher's media time when the server began playing to it
    SpawnedProgram probe;
    const std::string output;
    const std::string errors;
};

// Every key frame from the player's first on, a second apart, to the end of the stream.
void expectEveryKeyFrame(const Player& player) {
    const std::vector<double> keys = player.keyFrames();
    ASSERT_FALSE(keys.empty()) << player.name << ": " << readWholeFile(player.errors);
    for (size_t i = 1; i < keys.size(); ++i) {
        EXPECT_LT(keys[i] - keys[i - 1], 1.5) << player.name << ": no key frame between " << keys[i - 1] << " s and "
                                              << keys[i] << " s";
    }
    // The player joined `joinedAt` into the stream; its last key frame is the stream's last, a second
    // before its end.
    EXPECT_GE(keys.back() - keys.front(), kMediaSeconds - player.joinedAt - 3.0)
        << player.name << ": key frames from " << keys.front() << " s to " << keys.back() << " s only, joined at "
        << player.joinedAt << " s; " << readWholeFile(player.errors);
}

}  // namespace

TEST(RtmpInputBudgetHoldersEndToEnd, PublishersGoOnAndTheConnectionsThatHoldTheBudgetWithoutProgressAreClosed) {
    const testsupport::TestMedia media = camera();
    ASSERT_FALSE(testsupport::encodedClip(media, "flv").empty());
    RtmpTestServer::Options options;
    options.extraStartup = "<rtmp_input_memory_mb>" + std::to_string(kBudgetMb) + "</rtmp_input_memory_mb>";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();

    const std::string progressA = server.file("publish-a.progress");
    SpawnedProgram publisherA(testsupport::publishCommand(media, server.url("live/stream"), progressA),
                              server.file("publish-a.out"), server.file("publish-a.err"));
    ASSERT_TRUE(testsupport::eventually([&] { return testsupport::publishedSeconds(progressA) >= 1.0; },
                                        std::chrono::milliseconds(kWaitMs)))
        << readWholeFile(server.file("publish-a.err"));
    Player playerA(server, "player-a", "live/stream", progressA);
    ASSERT_TRUE(testsupport::eventually([&] { return !playerA.keyFrames().empty(); },
                                        std::chrono::milliseconds(kWaitMs)))
        << readWholeFile(playerA.errors);

    // The attack, while the first publisher is live.
    CheapHolders cheap(server.port());
    std::vector<std::unique_ptr<ShareFiller>> fillers;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        fillers.push_back(std::make_unique<ShareFiller>(server.port(), from));
    }
    EXPECT_TRUE(testsupport::eventually(
        [&] { return count(server.log(), "is closed: the memory budget of all RTMP clients, 32 MB") > 0; },
        std::chrono::milliseconds(kWaitMs)))
        << "the budget was never full\n" << server.log();

    // The second publisher starts while the budget is full.
    const std::string progressB = server.file("publish-b.progress");
    SpawnedProgram publisherB(testsupport::publishCommand(media, server.url("live/second"), progressB),
                              server.file("publish-b.out"), server.file("publish-b.err"));
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::publishedSeconds(progressB) >= 0.5; },
                                        std::chrono::milliseconds(kWaitMs)))
        << readWholeFile(server.file("publish-b.err"));
    Player playerB(server, "player-b", "live/second", progressB);

    EXPECT_EQ(0, publisherA.wait(kWaitMs)) << "the first publisher\n" << readWholeFile(server.file("publish-a.err"));
    EXPECT_EQ(0, publisherB.wait(kWaitMs)) << "the second publisher\n" << readWholeFile(server.file("publish-b.err"));
    playerA.probe.wait(kWaitMs);
    playerB.probe.wait(kWaitMs);
    expectEveryKeyFrame(playerA);
    expectEveryKeyFrame(playerB);

    // The connections closed for the budget were the attackers': each line from 127.0.0.1 is one of the
    // cheap connections the server closed, and the dear ones were closed again and again.
    const std::string log = server.log();
    const size_t closedFromHere = count(log, "[ERROR] RTMP client 127.0.0.1 is closed: the ");
    EXPECT_TRUE(testsupport::eventually([&] { return static_cast<size_t>(cheap.closed()) >= closedFromHere; }))
        << closedFromHere << " lines for 127.0.0.1, " << cheap.closed() << " of its attacking connections closed\n"
        << log;
    int fillersClosed = 0;
    for (const auto& filler : fillers) fillersClosed += filler->closed();
    EXPECT_GT(fillersClosed, 0) << log;
    std::printf("%zu connections closed for the budget, %zu of them from 127.0.0.1 (%d of its %d attacking "
                "connections closed), the share fillers' connections closed %d times; key frames played: %zu and %zu\n",
                count(log, "is closed: the memory budget of all RTMP clients"), closedFromHere, cheap.closed(),
                kCheapConnections, fillersClosed, playerA.keyFrames().size(), playerB.keyFrames().size());
    EXPECT_GT(count(log, "is closed: the memory budget of all RTMP clients, 32 MB"), 0u) << log;
    EXPECT_TRUE(server.running());
}
