// The /hls/ handler of the built zelkhub: what it serves, what it refuses, and the HLS viewer cookie.
#include "tests/support/Eventually.h"
#include "tests/support/HlsPlaylistSegments.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

struct CurlReply {
    std::string status;
    std::string header;
    std::string body;
};

CurlReply curl(const std::string& url, std::vector<std::string> extra = {}) {
    testsupport::TempFolder files;
    std::vector<std::string> arguments = {"curl", "-s", "--path-as-is", "--max-time", "20", "-D", files.file("header"),
                                          "-o", files.file("body"), "-w", "%{http_code}"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(url);
    CurlReply reply;
    testsupport::runProgram(arguments, reply.status);
    reply.header = readWholeFile(files.file("header"));
    reply.body = readWholeFile(files.file("body"));
    return reply;
}

std::string cookieOf(const CurlReply& reply) {
    const std::string name = "Set-Cookie: ZLK_SESSION_ID=";
    const size_t start = reply.header.find(name);
    if (start == std::string::npos) return "<none>";
    const size_t end = reply.header.find_first_of(";\r", start + name.size());
    return reply.header.substr(start + name.size(), end - start - name.size());
}

// One connection to the HTTP port, read as far as the test asks.
class RawConnection {
public:
    // A receiveBuffer above 0 makes the socket's receive buffer that small: a large reply then waits in
    // the server while the test reads nothing.
    explicit RawConnection(int port, int receiveBuffer = 0) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const timeval limit{20, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        if (receiveBuffer > 0) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawConnection() { ::close(m_fd); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send(const std::string& bytes) {
        return m_connected && ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The next reply's status line and Content-Length once its header has come; nullopt when it did not.
    std::optional<std::pair<std::string, size_t>> readHeader() {
        while (m_pending.find("\r\n\r\n") == std::string::npos && receiveUntil(m_pending.size() + 1)) {
        }
        const size_t end = m_pending.find("\r\n\r\n");
        if (end == std::string::npos) return std::nullopt;
        const std::string header = m_pending.substr(0, end + 4);
        m_pending.erase(0, end + 4);
        const size_t field = header.find("Content-Length: ");
        const size_t length = field == std::string::npos ? 0 : std::strtoul(header.c_str() + field + 16, nullptr, 10);
        return std::make_pair(header.substr(0, header.find("\r\n")), length);
    }
    // The next `length` bytes; nullopt when the connection ended first.
    std::optional<std::string> readBody(size_t length) {
        if (!receiveUntil(length)) return std::nullopt;
        std::string body = m_pending.substr(0, length);
        m_pending.erase(0, length);
        return body;
    }
    // Nothing has come (and the connection is open), without waiting.
    bool nothingCame() {
        char byte;
        return m_pending.empty() && ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
               (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    bool receiveUntil(size_t bytes) {
        char piece[65536];
        while (m_connected && m_pending.size() < bytes) {
            const ssize_t count = ::recv(m_fd, piece, sizeof(piece), 0);
            if (count <= 0) return false;
            m_pending.append(piece, static_cast<size_t>(count));
        }
        return m_connected;
    }

    const int m_fd;
    bool m_connected = false;
    std::string m_pending;
};

struct RawReply {
    std::string status;  // "HTTP/1.1 200 OK", "" when the reply did not come whole
    std::string body;
};

// Sends all requests on one connection at once, then reads `count` replies by their Content-Length.
std::vector<RawReply> pipelined(int port, const std::vector<std::string>& targets) {
    std::vector<RawReply> replies;
    RawConnection connection(port);
    std::string requests;
    for (const std::string& target : targets) requests += "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
    if (!connection.send(requests)) return replies;
    for (size_t i = 0; i < targets.size(); ++i) {
        const auto header = connection.readHeader();
        if (!header) break;
        const std::optional<std::string> body = connection.readBody(header->second);
        if (!body) break;
        replies.push_back({header->first, *body});
    }
    return replies;
}

// Options of a server with one channel, live/tv, with HLS output of the `hls` element of startup.xml.
RtmpTestServer::Options hlsChannel(const std::string& hls) {
    RtmpTestServer::Options options;
    options.extraStartup = hls;
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"tv\" enableHLS=\"true\" />";
    return options;
}

// The segments live/tv's playlist lists once it lists at least `count` (fewer when a minute passes first).
std::vector<std::string> listedSegments(RtmpTestServer& server, size_t count) {
    std::vector<std::string> listed;
    (void)testsupport::eventually([&] {
        listed = testsupport::listedHlsSegments(curl(server.httpUrl("/hls/live/tv/stream.m3u8")).body);
        return listed.size() >= count;
    }, std::chrono::seconds(60));
    return listed;
}

TEST(HlsEndToEnd, ServesOnlyTheRunningStreamsPlaylistAndSegmentsAndGivesUnknownCookiesAFreshHlsId) {
    RtmpTestServer server(hlsChannel("<hls duration=\"1\" slicenum=\"2\" />"));
    ASSERT_TRUE(server.httpStarted()) << server.log();
    testsupport::TestMedia media;
    media.seconds = 30;
    SpawnedProgram publisher(testsupport::publishCommand(media, server.url("live/tv")), server.file("publish.out"),
                             server.file("publish.err"));
    ASSERT_TRUE(testsupport::eventually([&] { return curl(server.httpUrl("/hls/live/tv/stream.m3u8")).status == "200"; },
                                        std::chrono::seconds(60)))
        << server.log();
    // A file the recordings could have left in the folder is not served.
    std::ofstream(server.file("data/live/tv/record.flv")) << "recording";

    // Any .m3u8 name gives the playlist; an unknown cookie is not taken over.
    const CurlReply playlist = curl(server.httpUrl("/hls/live/tv/anything.m3u8"), {"-b", "ZLK_SESSION_ID=madeup"});
    ASSERT_EQ("200", playlist.status);
    EXPECT_EQ(0u, playlist.body.find("#EXTM3U\n"));
    const std::string id = cookieOf(playlist);
    EXPECT_EQ(0u, id.find("HLS_")) << playlist.header;
    EXPECT_NE("madeup", id);
    // The viewer's id comes back with its next request, and is no admin session.
    EXPECT_EQ(id, cookieOf(curl(server.httpUrl("/hls/live/tv/stream.m3u8"), {"-b", "ZLK_SESSION_ID=" + id})));
    EXPECT_EQ("401", curl(server.httpUrl("/admin/GetStartupInfo"), {"-b", "ZLK_SESSION_ID=" + id}).status);

    const size_t segmentAt = playlist.body.find("/hls/live/tv/out-");
    ASSERT_NE(std::string::npos, segmentAt);
    const std::string segmentUrl = playlist.body.substr(segmentAt, playlist.body.find('\n', segmentAt) - segmentAt);
    const CurlReply segment = curl(server.httpUrl(segmentUrl));
    ASSERT_EQ("200", segment.status);
    EXPECT_NE(std::string::npos, segment.header.find("Content-Type: video/mp2t"));
    ASSERT_GE(segment.body.size(), 188u);
    EXPECT_EQ(0, segment.body.size() % 188);
    EXPECT_EQ(0x47, static_cast<uint8_t>(segment.body[0]));
    // HEAD (curl -I) gets the GET's header without the body: the second HEAD on the same connection
    // finds its reply right after the first one's header (a body would stand where curl reads it). curl
    // -I also prints each header as its output: the first to the body file, the second amid the codes.
    const CurlReply heads = curl(server.httpUrl(segmentUrl), {"-I", server.httpUrl("/hls/live/tv/stream.m3u8")});
    EXPECT_EQ(0u, heads.status.find("200HTTP/1.1 200 OK\r\n")) << heads.status;
    EXPECT_EQ(heads.status.size() - 3, heads.status.rfind("\r\n\r\n200")+4) << heads.status;
    EXPECT_NE(std::string::npos, heads.header.find("Content-Length: " + std::to_string(segment.body.size()) + "\r\n"))
        << heads.header;
    EXPECT_NE(std::string::npos, heads.header.find("Content-Type: application/x-mpegurl")) << heads.header;
    EXPECT_EQ(0u, heads.body.find("HTTP/1.1 200 OK\r\n")) << heads.body;
    EXPECT_EQ(heads.body.size(), heads.body.find("\r\n\r\n") + 4) << "HEAD got body bytes: " << heads.body;

    for (const char* refused : {"/hls/live", "/hls/live/tv/record.flv", "/hls/live/tv/../../conf/startup.xml",
                                "/hls/live/../live/tv/stream.m3u8", "/hls/live/tv/out-999999.ts", "/hls/live/none/stream.m3u8",
                                "/hls/live/tv/%2e%2e/%2e%2e/conf/startup.xml"}) {
        EXPECT_EQ("404", curl(server.httpUrl(refused)).status) << refused;
    }
    EXPECT_TRUE(server.running());
}

// Players and pages pipeline: HLS files, web files and API answers made at once keep their places
// among requests that wait for another part of the server, and every reply arrives whole.
TEST(HlsEndToEnd, PipelinedHlsWebAndApiRequestsComeBackInOrderAndWhole) {
    RtmpTestServer::Options options = hlsChannel("<hls duration=\"1\" slicenum=\"2\" />");
    // A queue smaller than a segment: segments go out as the client takes them.
    options.httpBufferSize = 65536;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    ::mkdir(server.file("web").c_str(), 0755);
    const std::string page = "<html>player</html>\n";
    std::ofstream(server.file("web/player.html")) << page;
    testsupport::TestMedia media;
    media.seconds = 30;
    media.noisy = true;  // segments of hundreds of KB
    SpawnedProgram publisher(testsupport::publishCommand(media, server.url("live/tv")), server.file("publish.out"),
                             server.file("publish.err"));
    ASSERT_TRUE(testsupport::eventually([&] { return curl(server.httpUrl("/hls/live/tv/stream.m3u8")).status == "200"; },
                                        std::chrono::seconds(60)))
        << server.log();
    const std::string list = curl(server.httpUrl("/hls/live/tv/stream.m3u8")).body;
    const size_t segmentAt = list.find("/hls/live/tv/out-");
    ASSERT_NE(std::string::npos, segmentAt);
    const std::string segmentUrl = list.substr(segmentAt, list.find('\n', segmentAt) - segmentAt);
    const std::string segment = curl(server.httpUrl(segmentUrl)).body;
    ASSERT_GT(segment.size(), 65536u) << "a segment larger than the send queue";

    const std::vector<std::string> targets = {
        "/hls/live/tv/stream.m3u8", segmentUrl, "/player.html", "/client/GetStartupInfo", segmentUrl,
        "/client/ListVodFiles/none", "/hls/live/tv/out-999999.ts", "/player.html", segmentUrl,
        "/client/GetStartupInfo", "/hls/live/tv/stream.m3u8"};
    const std::vector<RawReply> replies = pipelined(server.httpPort(), targets);
    ASSERT_EQ(replies.size(), targets.size());
    for (size_t i : {0, 10}) EXPECT_EQ(0u, replies[i].body.find("#EXTM3U\n")) << i;
    for (size_t i : {1, 4, 8}) EXPECT_TRUE(replies[i].body == segment) << i;
    for (size_t i : {2, 7}) EXPECT_EQ(page, replies[i].body) << i;
    for (size_t i : {3, 9}) {
        EXPECT_EQ("HTTP/1.1 200 OK", replies[i].status) << i;
        EXPECT_EQ('{', replies[i].body.front()) << i << " " << replies[i].body;
    }
    EXPECT_EQ("HTTP/1.1 404 Not Found", replies[5].status);
    EXPECT_EQ("HTTP/1.1 404 Not Found", replies[6].status);
    EXPECT_TRUE(server.running());
}

// 40 s at 20 Mbit/s: 2.5 MB a second.
testsupport::TestMedia twentyMegabits() {
    testsupport::TestMedia media;
    media.seconds = 40;
    media.size = "640x360";
    media.noisy = true;
    media.videoOptions = {"-preset", "ultrafast", "-b:v", "20M", "-minrate", "20M", "-maxrate", "20M", "-bufsize", "2M",
                          "-x264-params", "nal-hrd=cbr"};
    return media;
}

// A channel at 20 Mbit/s with 10-second segments: each segment (about 25 MB) is larger than the bound
// of the HLS disk writer's queue, and each reaches the disk all the same, as the playlist there says.
TEST(HlsEndToEnd, SegmentsLargerThanTheDiskWritersBoundAreWritten) {
    RtmpTestServer server(hlsChannel("<hls duration=\"10\" slicenum=\"3\" />"));
    ASSERT_TRUE(server.httpStarted()) << server.log();
    SpawnedProgram publisher(testsupport::publishCommand(twentyMegabits(), server.url("live/tv")), server.file("publish.out"),
                             server.file("publish.err"));
    const std::string folder = server.file("data/live/tv/");
    std::vector<std::string> listed;
    ASSERT_TRUE(testsupport::eventually(
        [&] { return (listed = testsupport::listedHlsSegments(readWholeFile(folder + "stream.m3u8"))).size() >= 2; },
        std::chrono::seconds(120)))
        << server.log();
    for (const std::string& url : listed) {
        const std::string file = folder + url.substr(url.rfind('/') + 1);
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0) << file << " is listed and not on disk\n" << server.log();
        EXPECT_GT(status.st_size, 16 << 20) << file;
        EXPECT_EQ(status.st_size % 188, 0) << file;
    }
    EXPECT_EQ(server.log().find("the disk does not keep up"), std::string::npos) << server.log();
}

// With the segments' memory bounded to nothing (ZELK_TEST_HLS_MEMORY_BYTES), every segment leaves memory
// as it is made: players get each from its file, whole, also HEAD; one whose file is not whole on disk,
// or gone, is in neither place and answers 404, as one past the window does.
TEST(HlsEndToEnd, SegmentsBeyondTheMemoryBoundComeFromTheirFilesAndOnesInNeitherPlaceAnswer404) {
    RtmpTestServer::Options options = hlsChannel("<hls duration=\"1\" slicenum=\"5\" />");
    options.environment.push_back("ZELK_TEST_HLS_MEMORY_BYTES=1");
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    testsupport::TestMedia media;
    media.seconds = 60;
    SpawnedProgram publisher(testsupport::publishCommand(media, server.url("live/tv")), server.file("publish.out"),
                             server.file("publish.err"));
    const std::string folder = server.file("data/live/tv/");
    const std::vector<std::string> listed = listedSegments(server, 3);
    ASSERT_GE(listed.size(), 3u) << server.log();
    auto fileOf = [&](const std::string& url) { return folder + url.substr(url.rfind('/') + 1); };
    for (const std::string& url : listed) {
        SCOPED_TRACE(url);
        ASSERT_TRUE(testsupport::eventually([&] { return std::ifstream(fileOf(url)).good(); }));
        const CurlReply segment = curl(server.httpUrl(url));
        EXPECT_EQ("200", segment.status);
        EXPECT_EQ(segment.body, readWholeFile(fileOf(url)));
        EXPECT_GE(segment.body.size(), 188u);
        const CurlReply head = curl(server.httpUrl(url), {"-I"});
        EXPECT_NE(std::string::npos, head.header.find("Content-Length: " + std::to_string(segment.body.size()) + "\r\n"))
            << head.header;
    }
    // A file cut short (as a write that failed leaves it), and one gone.
    ASSERT_EQ(::truncate(fileOf(listed[1]).c_str(), 188), 0);
    ASSERT_EQ(::unlink(fileOf(listed[2]).c_str()), 0);
    EXPECT_EQ("404", curl(server.httpUrl(listed[1])).status);
    EXPECT_EQ("404", curl(server.httpUrl(listed[2])).status);
    EXPECT_EQ("200", curl(server.httpUrl(listed[0])).status);
    EXPECT_TRUE(server.running());
}

// The files in one channel's HLS folder lie on a disk that does not answer (the test hook holds every
// call on a path below the folder; the folder's writer, named by the folder itself, goes on), and
// segments leave memory as they are made (ZELK_TEST_HLS_MEMORY_BYTES): a request for one of its segments
// waits for the segment's file to open, alone. Meanwhile another channel's players get every segment its
// playlist lists from their files, whole, on other connections, and the held channel's playlist, which
// stays in memory, is served too.
TEST(HlsEndToEnd, ASegmentOnADiskThatDoesNotAnswerHoldsOnlyItsOwnRequest) {
    RtmpTestServer::Options options = hlsChannel("<hls duration=\"1\" slicenum=\"5\" />");
    options.extraChannels += "<live id=\"4\" appname=\"live\" livename=\"held\" enableHLS=\"true\" />";
    // The held request waits for its disk however long the test takes (the answer to a request past the
    // limit is HeldDiskAnswersEndToEnd's).
    options.environment = {"ZELK_TEST_HLS_MEMORY_BYTES=1", "ZELK_TEST_STALLED_WRITES=/data/live/held/",
                           "ZELK_TEST_DISK_GIVE_UP_MS=600000"};
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    testsupport::TestMedia media;
    media.seconds = 120;
    SpawnedProgram tv(testsupport::publishCommand(media, server.url("live/tv")), server.file("tv.out"),
                      server.file("tv.err"));
    SpawnedProgram heldPublisher(testsupport::publishCommand(media, server.url("live/held")), server.file("held.out"),
                                 server.file("held.err"));
    std::vector<std::string> heldListed;
    ASSERT_TRUE(testsupport::eventually([&] {
        heldListed = testsupport::listedHlsSegments(curl(server.httpUrl("/hls/live/held/stream.m3u8")).body);
        return !heldListed.empty();
    }, std::chrono::seconds(60)))
        << server.log();

    RawConnection held(server.httpPort());
    ASSERT_TRUE(held.send("GET " + heldListed.back() + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    // The disk call that opens the segment is named by its file.
    const std::string segmentFile = heldListed.back().substr(heldListed.back().rfind('/') + 1);
    ASSERT_TRUE(server.waitForLog("/data/live/held/" + segmentFile + " has not returned within", 60000)) << server.log();

    const std::string folder = server.file("data/live/tv/");
    const std::vector<std::string> listed = listedSegments(server, 3);
    ASSERT_GE(listed.size(), 3u) << server.log();
    for (const std::string& url : listed) {
        SCOPED_TRACE(url);
        const std::string file = folder + url.substr(url.rfind('/') + 1);
        ASSERT_TRUE(testsupport::eventually([&] { return std::ifstream(file).good(); }));
        const CurlReply segment = curl(server.httpUrl(url));
        EXPECT_EQ("200", segment.status);
        EXPECT_EQ(segment.body, readWholeFile(file));
    }
    EXPECT_EQ("200", curl(server.httpUrl("/hls/live/held/stream.m3u8")).status);
    EXPECT_TRUE(held.nothingCame()) << "the held segment was answered before its disk";
    EXPECT_TRUE(server.running());
}

// The files of memory that hold the segments (descriptors of the process `pid`).
int memoryFilesOf(int pid) {
    int count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && entry != end; entry.increment(error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry->path(), unreadable).string().rfind("/memfd:", 0) == 0) ++count;
    }
    return count;
}

// Segments in files of memory hold descriptors: under a low descriptor limit (lowered while the server
// runs: the bound is the limit of the moment) at most a quarter of it holds segments, however many
// channels cut them, and the rest are served from their files: every segment a playlist lists is
// served whole.
TEST(HlsEndToEnd, UnderALowDescriptorLimitAQuarterOfItHoldsSegmentsAndEverySegmentListedIsServed) {
    constexpr int kChannels = 4;
    constexpr rlim_t kLimit = 256;
    RtmpTestServer::Options options = hlsChannel("<hls duration=\"1\" slicenum=\"15\" />");
    for (int n = 1; n < kChannels; ++n) {
        options.extraChannels += "<live id=\"" + std::to_string(10 + n) + "\" appname=\"live\" livename=\"tv" +
                                 std::to_string(n) + "\" enableHLS=\"true\" />";
    }
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const rlimit limit{kLimit, kLimit};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    testsupport::TestMedia media;
    media.seconds = 120;
    std::vector<std::string> names = {"tv"};
    for (int n = 1; n < kChannels; ++n) names.push_back("tv" + std::to_string(n));
    std::vector<std::unique_ptr<SpawnedProgram>> publishers;
    for (const std::string& name : names) {
        publishers.push_back(std::make_unique<SpawnedProgram>(testsupport::publishCommand(media, server.url("live/" + name)),
                                                              server.file(name + ".out"), server.file(name + ".err")));
    }
    // Each channel has cut 30 segments, and keeps up to 31 for its players: four would hold 124 in memory.
    auto playlistOf = [&](const std::string& name) { return curl(server.httpUrl("/hls/live/" + name + "/stream.m3u8")).body; };
    int mostMemoryFiles = 0;
    ASSERT_TRUE(testsupport::eventually([&] {
        mostMemoryFiles = std::max(mostMemoryFiles, memoryFilesOf(server.pid()));
        for (const std::string& name : names) {
            const std::vector<std::string> listed = testsupport::listedHlsSegments(playlistOf(name));
            if (listed.empty() || std::atoi(listed.back().c_str() + listed.back().rfind("out-") + 4) < 30) return false;
        }
        return true;
    }, std::chrono::seconds(180)))
        << server.log();
    mostMemoryFiles = std::max(mostMemoryFiles, memoryFilesOf(server.pid()));
    // Each writer holds its newest segment's file for a moment before the cache takes it (and lets the
    // oldest go): one more per channel at most.
    EXPECT_LE(mostMemoryFiles, static_cast<int>(kLimit / 4) + kChannels);
    EXPECT_GT(mostMemoryFiles, 0) << "the newest segments are still in memory";
    for (const std::string& name : names) {
        const std::vector<std::string> listed = testsupport::listedHlsSegments(playlistOf(name));
        EXPECT_EQ(listed.size(), 15u) << name;
        for (const std::string& url : listed) {
            const CurlReply segment = curl(server.httpUrl(url));
            EXPECT_EQ(segment.status, "200") << url << "\n" << server.log();
            EXPECT_GE(segment.body.size(), 188u) << url;
            EXPECT_EQ(segment.body.size() % 188, 0u) << url;
        }
    }
    EXPECT_EQ(server.log().find("Too many open files"), std::string::npos) << server.log();
}

// A player that reads slowly holds a segment's reply while the writer moves on and the cache lets the
// segment go (a new request for it answers 404): the reply still arrives whole, the bytes of the file
// on disk.
TEST(HlsEndToEnd, ASegmentStillBeingSentWhenTheCacheLetsItGoArrivesWholeAsOnDisk) {
    // Segments of about 5 MB, more than the sockets' buffers take at once.
    RtmpTestServer server(hlsChannel("<hls duration=\"2\" slicenum=\"1\" />"));
    ASSERT_TRUE(server.httpStarted()) << server.log();
    SpawnedProgram publisher(testsupport::publishCommand(twentyMegabits(), server.url("live/tv")), server.file("publish.out"),
                             server.file("publish.err"));
    const std::vector<std::string> listed = listedSegments(server, 1);
    ASSERT_FALSE(listed.empty()) << server.log();
    const std::string url = listed.back();
    RawConnection slow(server.httpPort(), 4096);
    ASSERT_TRUE(slow.send("GET " + url + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    const auto header = slow.readHeader();
    ASSERT_TRUE(header);
    EXPECT_EQ("HTTP/1.1 200 OK", header->first);
    EXPECT_GT(header->second, 3u << 20);
    ASSERT_TRUE(testsupport::eventually([&] { return curl(server.httpUrl(url)).status == "404"; },
                                        std::chrono::seconds(60)))
        << "the cache keeps " << url;
    const std::string onDisk = readWholeFile(server.file("data/live/tv/") + url.substr(url.rfind('/') + 1));
    const std::optional<std::string> body = slow.readBody(header->second);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), onDisk.size());
    EXPECT_TRUE(*body == onDisk);
    EXPECT_TRUE(server.running());
}

}  // namespace
