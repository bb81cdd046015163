// The built zelkhub with 1,000 clients of one address that ask for a large file from its first byte on
// (`Range: bytes=0-`) through 4 KB receive buffers and then read nothing. Each one's socket takes the
// first of the file and then only part of a read, its loop's from the page cache or a disk thread's; what
// it does not take is kept for the reader's next room only within the budget of such bytes, of which one
// address holds at most its share (16 MiB, 64 reads). So the server's resident memory grows by that share
// and what the connections hold besides, where before each reader kept up to 256 KiB (some 120 MiB for
// the 1,000 of the page cache, some 300 MiB of the disk threads). A reader whose bytes went for later
// readers' gets the file whole once it reads. Under the sanitizer the quarantine is off, so that resident
// memory shows what the server holds.
//
// The server's sockets hold some 2 MiB each that their readers do not take, which brings the kernel near
// its bound of socket memory: it then says of sockets that they have room that a send finds none in, and
// the loops try those readers again and again, reading their bytes again (for a file only disk threads
// read, on those threads, so that the reader whose body is read waits behind those reads). Such a reader
// takes no room from readers that went on since, so that what is kept is not freed and made again at each
// try.
#include "tests/support/LoopbackClient.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SlowHttpReaders.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using testsupport::fetchHttp;

constexpr int64_t kMiB = 1024 * 1024;
constexpr int kReaders = 1000;
// One address's share of the bytes kept for readers, as the README states it.
constexpr int64_t kShare = 16 * kMiB;
// What 1,000 open connections and their replies hold besides (sessions, requests, their file's state,
// the allocator's own bookkeeping), measured at 7 to 9 MiB under the sanitizer.
constexpr int64_t kConnectionsMargin = 24 * kMiB;

std::string rangeRequest(int port, const std::string& target, const std::string& range) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nRange: bytes=" + range +
           "\r\n\r\n";
}

// The next `length` bytes of the connection, fewer when it ends first.
std::string readBody(int fd, size_t length) {
    std::string body;
    std::vector<char> chunk(1 << 16);
    while (body.size() < length) {
        const ssize_t got = ::recv(fd, chunk.data(), std::min(chunk.size(), length - body.size()), 0);
        if (got <= 0) break;
        body.append(chunk.data(), static_cast<size_t>(got));
    }
    return body;
}

// The soft limit of this process's descriptors raised to hold `count` and some to spare; false when the
// hard limit does not allow it.
bool descriptorsFor(int count) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t wanted = static_cast<rlim_t>(count) + 256;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Connections that have each asked for the range and read the head of the reply, and read nothing more
// until told; each closed with the object.
class StalledReaders {
public:
    StalledReaders(int port, const std::string& target, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = testsupport::connectLoopback(port, 30000, 4096);
            m_fds.push_back(fd);
            std::string head;
            if (fd >= 0 && testsupport::sendEvery(fd, rangeRequest(port, target, "0-"))) {
                head = testsupport::readHttpHead(fd);
            }
            m_heads.push_back(head.substr(0, head.find("\r\n")));
        }
    }
    ~StalledReaders() {
        for (int fd : m_fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    StalledReaders(const StalledReaders&) = delete;
    StalledReaders& operator=(const StalledReaders&) = delete;

    // The readers whose head is not a 206, "" when none.
    std::string wrongHeads() const {
        std::string wrong;
        for (size_t i = 0; i < m_heads.size(); ++i) {
            if (m_heads[i].rfind("HTTP/1.1 206", 0) != 0) wrong += std::to_string(i) + ": " + m_heads[i] + "; ";
        }
        return wrong;
    }

    // The i-th reader takes its body at full speed.
    std::string body(size_t i, size_t length) {
        const int buffer = 1 << 20;
        setsockopt(m_fds[i], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        return readBody(m_fds[i], length);
    }

private:
    std::vector<int> m_fds;
    std::vector<std::string> m_heads;
};

TEST(StalledRangeReadersEndToEnd, AThousandStalledReadersOfOneAddressKeepNoMoreThanItsShare) {
    if (!descriptorsFor(kReaders)) GTEST_SKIP() << "the hard limit of open descriptors is below " << kReaders;
    struct Case {
        const char* what;
        std::vector<std::string> environment;
    };
    const Case cases[] = {
        {"read by the loops from the page cache", {}},
        // The test hook makes the file one of a file system whose reads may ask a server: only disk
        // threads read it, each read held for a moment.
        {"read by disk threads", {"ZELK_TEST_HELD_RANGE_READ=/data/files/large", "ZELK_TEST_HELD_RANGE_READ_MS=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RtmpTestServer::Options options;
        options.extraStartup = "<event_loops>2</event_loops>";
        options.vodInfo = "<vods><vod id=\"1\" appname=\"files\" /></vods>";
        options.environment = c.environment;
        options.environment.push_back(testsupport::asanOptionsForMemoryBounds());
        options.debugLog = false;
        RtmpTestServer server(options);
        for (const char* folder : {"data", "data/files"}) ::mkdir(server.file(folder).c_str(), 0755);
        // Above what a file copied into memory may hold (64 MiB), so that every reader is sent it from the
        // file.
        const std::string large = testsupport::randomBytes((65 << 20) + 1, 9);
        testsupport::writeWholeFile(server.file("data/files/large.mp4"), large);
        ASSERT_TRUE(server.httpStarted()) << server.log();
        const int port = server.httpPort();

        // A few whole ranges first, on each loop, so that what a first reader makes for good (the loops'
        // read buffers, the file kept open) is there before the measure.
        for (int i = 0; i < 4; ++i) {
            const int fd = testsupport::connectLoopback(port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(testsupport::sendEvery(fd, rangeRequest(port, "/files/large.mp4", "0-1048575")));
            ASSERT_EQ(testsupport::readHttpHead(fd).rfind("HTTP/1.1 206", 0), 0u) << server.log();
            const std::string body = readBody(fd, 1 << 20);
            ::close(fd);
            ASSERT_TRUE(body == large.substr(0, 1 << 20)) << body.size() << " bytes";
        }
        const int64_t before = testsupport::processStatusBytes(server.pid(), "VmRSS");
        testsupport::PeakRss peak(server.pid());

        StalledReaders readers(port, "/files/large.mp4", kReaders);
        ASSERT_EQ(readers.wrongHeads(), "") << server.log();
        // Another client's request on each loop is answered after the readers' sends: the loops are past
        // them.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(fetchHttp(port, "/files/missing.mp4").first.rfind("HTTP/1.1 404", 0), 0u) << server.log();
        }
        const int64_t grown = peak.stop() - before;
        EXPECT_LE(grown, kShare + kConnectionsMargin) << "resident memory grew by " << grown / kMiB << " MiB";

        // A reader a hundred before the last, whose bytes went for those of the 64 after it that keep theirs
        // (and soon enough after it came that the idle sweep has not closed it), reads the file whole.
        EXPECT_TRUE(readers.body(kReaders - 100, large.size()) == large) << "the reader's body";
        EXPECT_TRUE(server.running());
    }
}

}  // namespace
