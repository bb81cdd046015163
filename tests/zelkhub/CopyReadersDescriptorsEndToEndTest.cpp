// The built zelkhub at a low limit of open descriptors, with many slow readers of a file it sends from a
// copy in memory: what their sends hold beside their sockets (the pipes of the copy's pages, the
// duplicates they wait for room on) is counted with them and never taken from the reserve, so that
// meanwhile another client's requests for other files are answered whole, a recording that starts opens
// its index and has its record listed, no connection ends for want of a descriptor, and every reader gets
// the file whole.
#include "common/JsonText.h"
#include "tests/support/AdminPortClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::eventually;

constexpr int kWaitMs = 30000;

std::string request(int port, const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// A reply's head, read a byte at a time so that nothing of the body is taken with it; "" when none came.
std::string readHead(int fd) {
    std::string head;
    char byte;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) head += byte;
    return head.find("\r\n\r\n") == std::string::npos ? std::string() : head;
}

size_t contentLength(const std::string& head) {
    const size_t at = head.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
}

// Reads until `body` holds `length` bytes or the connection ends.
void readBody(int fd, size_t length, std::string& body) {
    char chunk[65536];
    while (body.size() < length) {
        const ssize_t got = ::recv(fd, chunk, std::min(sizeof(chunk), length - body.size()), 0);
        if (got <= 0) return;
        body.append(chunk, static_cast<size_t>(got));
    }
}

// A request on a connection of its own: the status line and the body, "" for both when no reply came.
std::pair<std::string, std::string> fetch(int port, const std::string& target) {
    const int fd = testsupport::connectLoopback(port, kWaitMs);
    if (fd < 0) return {};
    std::pair<std::string, std::string> reply;
    const std::string head = testsupport::sendEvery(fd, request(port, target)) ? readHead(fd) : std::string();
    if (!head.empty()) {
        reply.first = head.substr(0, head.find("\r\n"));
        readBody(fd, contentLength(head), reply.second);
    }
    ::close(fd);
    return reply;
}

// Whether the process maps a read-only anonymous area of at least `bytes`: a file's copy in memory.
bool holdsACopyOf(int pid, size_t bytes) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        const size_t dash = range.find('-');
        const unsigned long long start = std::strtoull(range.c_str(), nullptr, 16);
        const unsigned long long end = std::strtoull(range.c_str() + dash + 1, nullptr, 16);
        if (perms == "r--p" && inode == "0" && path.empty() && end - start >= bytes) return true;
    }
    return false;
}

// Readers of one file that take it slowly (about 80 KB a second each), each on its own connection with a
// small receive buffer, until told to take the rest at once. (Much slower, the server's socket buffer of
// 2 MiB would leave room for its next send only after more than the port's idle limit of 30 s, and the
// idle sweep would close them.)
class SlowReaders {
public:
    SlowReaders(int port, const std::string& target, int count) {
        for (int i = 0; i < count; ++i) {
            Reader reader;
            reader.fd = testsupport::connectLoopback(port, kWaitMs, 16384);
            if (reader.fd >= 0 && testsupport::sendEvery(reader.fd, request(port, target))) {
                reader.head = readHead(reader.fd);
            }
            m_readers.push_back(std::move(reader));
        }
        m_trickle = std::thread([this] { trickle(); });
    }
    ~SlowReaders() {
        stopTrickle();
        for (Reader& reader : m_readers) ::close(reader.fd);
    }
    SlowReaders(const SlowReaders&) = delete;
    SlowReaders& operator=(const SlowReaders&) = delete;

    // What is wrong with the heads so far, "" when each reader has a reply of `length` bytes coming.
    std::string wrongHeads(size_t length) const {
        std::string wrong;
        for (size_t i = 0; i < m_readers.size(); ++i) {
            const std::string& head = m_readers[i].head;
            if (head.rfind("HTTP/1.1 200", 0) != 0 || contentLength(head) != length) {
                wrong += "reader " + std::to_string(i) + ": " + head.substr(0, head.find("\r\n")) + "; ";
            }
        }
        return wrong;
    }
    // The rest of each reply at full speed, all at once (a reader left waiting for the others would be
    // idle to the server): the readers whose bodies differ from `expected`, "" when none.
    std::string wrongBodies(const std::string& expected) {
        stopTrickle();
        std::vector<pollfd> open;
        for (const Reader& reader : m_readers) {
            if (reader.body.size() < expected.size()) open.push_back({reader.fd, POLLIN, 0});
        }
        char chunk[65536];
        while (!open.empty() && ::poll(open.data(), open.size(), kWaitMs) > 0) {
            for (size_t i = open.size(); i-- > 0;) {
                if (open[i].revents == 0) continue;
                Reader& reader = readerOf(open[i].fd);
                const size_t wanted = std::min(sizeof chunk, expected.size() - reader.body.size());
                const ssize_t got = ::recv(reader.fd, chunk, wanted, MSG_DONTWAIT);
                if (got > 0) reader.body.append(chunk, static_cast<size_t>(got));
                const bool ended = got == 0 || (got < 0 && errno != EAGAIN);
                if (ended || reader.body.size() == expected.size()) open.erase(open.begin() + static_cast<long>(i));
            }
        }
        std::string wrong;
        for (size_t i = 0; i < m_readers.size(); ++i) {
            const Reader& reader = m_readers[i];
            if (reader.body != expected) {
                wrong += "reader " + std::to_string(i) + ": " + std::to_string(reader.body.size()) + " bytes; ";
            }
        }
        return wrong;
    }

private:
    struct Reader {
        int fd = -1;
        std::string head;
        std::string body;
    };

    Reader& readerOf(int fd) {
        return *std::find_if(m_readers.begin(), m_readers.end(),
                             [fd](const Reader& reader) { return reader.fd == fd; });
    }

    static constexpr int kStepMs = 100;
    static constexpr size_t kStepBytes = 8192;

    void trickle() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            for (Reader& reader : m_readers) {
                char chunk[kStepBytes];
                const ssize_t got = ::recv(reader.fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (got > 0) reader.body.append(chunk, static_cast<size_t>(got));
            }
            // The pace of a slow peer, not a wait for the server.
            m_stopped.wait_for(lock, std::chrono::milliseconds(kStepMs), [this] { return m_stop; });
        }
    }
    void stopTrickle() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_stopped.notify_all();
        if (m_trickle.joinable()) m_trickle.join();
    }

    std::vector<Reader> m_readers;
    std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stop = false;
    std::thread m_trickle;
};

// 60 slow readers of an 8 MiB file copied into memory at a limit of 256 descriptors: before their sends
// were counted, each held a pipe and a duplicate beside its socket, about 250 descriptors in all, and the
// port, the disk threads and the record index found none left.
TEST(CopyReadersDescriptorsEndToEnd, SlowReadersOfACopyLeaveTheReserveToEverythingElse) {
    constexpr int kLimit = 256;
    constexpr int kReserve = kLimit / 8;
    constexpr int kReaders = 60;
    constexpr int kOtherFiles = 10;
    RtmpTestServer::Options options;
    options.extraStartup = "<event_loops>2</event_loops>";
    options.vodInfo = "<vods><vod id=\"1\" appname=\"files\" /></vods>";
    options.extraChannels = R"(<live id="3" appname="live" livename="rec" recordType="2" format="flv" />)";
    options.launcher = {"prlimit", "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit)};
    RtmpTestServer server(options);
    for (const char* folder : {"data", "data/files"}) ::mkdir(server.file(folder).c_str(), 0755);
    const std::string hot = testsupport::randomBytes(8 << 20, 1);
    testsupport::writeWholeFile(server.file("data/files/hot.mp4"), hot);
    std::vector<std::string> others;
    for (int i = 0; i < kOtherFiles; ++i) {
        others.push_back(testsupport::randomBytes(200000 + static_cast<size_t>(i), static_cast<unsigned>(10 + i)));
        testsupport::writeWholeFile(server.file("data/files/other" + std::to_string(i) + ".mp4"), others.back());
    }
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const int port = server.httpPort();

    // Asked for twice, the file is copied into memory by a disk thread.
    for (int i = 0; i < 2; ++i) {
        const auto reply = fetch(port, "/files/hot.mp4");
        ASSERT_EQ(reply.first.rfind("HTTP/1.1 200", 0), 0u) << reply.first << "\n" << server.log();
        ASSERT_TRUE(reply.second == hot) << reply.second.size() << " bytes";
    }
    ASSERT_TRUE(eventually([&] { return holdsACopyOf(server.pid(), hot.size()); }, std::chrono::milliseconds(kWaitMs)))
        << "the file was not copied into memory";

    // The publisher's clip is made before the readers come, so that they read no longer than they must.
    testsupport::TestMedia media;
    media.seconds = 300;
    const std::vector<std::string> publish = testsupport::publishCommand(media, server.url("live/rec"));

    SlowReaders readers(port, "/files/hot.mp4", kReaders);
    ASSERT_EQ(readers.wrongHeads(hot.size()), "") << server.log();
    const int held = testsupport::openDescriptors(server.pid());
    EXPECT_LT(held, kLimit - kReserve) << "descriptors held with the readers' sends waiting";

    // Meanwhile another client asks for other files, each twice, and a recording starts.
    testsupport::SpawnedProgram publisher(publish, server.file("publish.out"), server.file("publish.err"));
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kOtherFiles; ++i) {
            const std::string target = "/files/other" + std::to_string(i) + ".mp4";
            const auto reply = fetch(port, target);
            EXPECT_EQ(reply.first.rfind("HTTP/1.1 200", 0), 0u) << target << ": " << reply.first;
            EXPECT_TRUE(reply.second == others[static_cast<size_t>(i)])
                << target << ": " << reply.second.size() << " bytes";
        }
    }
    const std::string starts = "[INFO] recording of live/rec starts: ";
    ASSERT_TRUE(server.waitForLog(starts, 60000)) << server.log();
    const std::string log = server.log();
    const size_t file = log.find(starts) + starts.size();
    const std::string recorded = log.substr(file, log.find(".flv", file) + 4 - file);
    EXPECT_TRUE(eventually([&] {
        Json::Value records;
        parseJsonText(testsupport::adminRequest(server.adminPort(), "ListRecordFileIndexs").value_or(""), records);
        for (const Json::Value& record : records) {
            if (record["fileName"].asString() == recorded) return true;
        }
        return false;
    }, std::chrono::milliseconds(kWaitMs))) << recorded << "\n" << server.log();
    EXPECT_LT(testsupport::openDescriptors(server.pid()), kLimit - kReserve) << held << " before the other requests";

    EXPECT_EQ(readers.wrongBodies(hot), "") << server.log();
    const std::string after = server.log();
    for (const char* wrong : {"Too many open files", "Resource temporarily unavailable", "reads as empty this time",
                              "descriptors run short", "sending to client"}) {
        EXPECT_EQ(after.find(wrong), std::string::npos) << wrong << "\n" << after;
    }
    EXPECT_TRUE(publisher.running()) << testsupport::readWholeFile(server.file("publish.err"));
    EXPECT_TRUE(server.running());
}

}  // namespace
