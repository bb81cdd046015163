// The built zelkhub at a low limit of open descriptors, with 200 slow readers from many addresses (four
// from each of fifty loopback addresses, each reading a little now and then, as a crowd of slow or hostile
// clients does): they take no descriptor of the reserve, so that the server's own work goes on (a
// recording that starts gets its file and its record, and no open fails for want of a descriptor); they
// hold no more than their addresses' share, so that another address's requests are answered; and while
// their sends wait for room, the server makes no call and reads no byte for them beyond what they take.
#include "tests/support/Eventually.h"
#include "tests/support/LogLines.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/RecordedFiles.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SilentConnections.h"
#include "tests/support/SlowHttpReaders.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::fetchHttp;
using Reader = testsupport::SlowHttpReaders::Reader;

constexpr int kWaitMs = 30000;
constexpr int kReaders = 200;
constexpr int kReadersPerAddress = 4;

// A server with a VOD application "files" (data/files) and a channel that records, at that limit of
// open descriptors, on two loops.
RtmpTestServer::Options atLimit(int limit) {
    RtmpTestServer::Options options;
    options.extraStartup = "<event_loops>2</event_loops>";
    options.vodInfo = "<vods><vod id=\"1\" appname=\"files\" /></vods>";
    options.extraChannels = R"(<live id="3" appname="live" livename="rec" recordType="2" format="flv" />)";
    options.launcher = {"prlimit", "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit)};
    return options;
}

void makeFilesFolder(RtmpTestServer& server) {
    for (const char* folder : {"data", "data/files"}) ::mkdir(server.file(folder).c_str(), 0755);
}

// The readers, four from each of 127.0.0.10, 127.0.0.11, ..., the i-th asking for `target(i)`.
std::vector<Reader> crowd(const std::function<std::string(int)>& target) {
    std::vector<Reader> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back({"127.0.0." + std::to_string(10 + i / kReadersPerAddress), target(i)});
    }
    return readers;
}

// What is wrong with the replies to another address's requests for the files, "" when each is whole.
std::string unansweredFiles(int port, const std::vector<std::pair<std::string, std::string>>& files) {
    std::string wrong;
    for (const auto& [target, content] : files) {
        const std::pair<std::string, std::string> reply = fetchHttp(port, target, "127.0.0.2");
        if (reply.first.rfind("HTTP/1.1 200", 0) != 0 || reply.second != content) {
            wrong += target + ": " + reply.first + ", " + std::to_string(reply.second.size()) + " bytes; ";
        }
    }
    return wrong;
}

// Five files for another address to ask for, written into the application's folder.
std::vector<std::pair<std::string, std::string>> otherFiles(RtmpTestServer& server) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 5; ++i) {
        const std::string name = "other" + std::to_string(i) + ".mp4";
        files.emplace_back("/files/" + name, testsupport::randomBytes(300000 + static_cast<size_t>(i), 40 + i));
        testsupport::writeWholeFile(server.file("data/files/" + name), files.back().second);
    }
    return files;
}

// The lines that must never come: an open, an accept or a send that failed for want of a descriptor.
std::string failedForWantOfDescriptors(const std::string& log) {
    std::string found;
    for (const char* wrong : {"Too many open files", "cannot accept connections", "reads as empty this time"}) {
        if (log.find(wrong) != std::string::npos) found += std::string(wrong) + "; ";
    }
    return found;
}

// The share of one address that the shortage's first line gives ("no address holds more than 64"); 0
// when no such line came.
int shareInLog(const std::string& log) {
    const std::string before = "no address holds more than ";
    const size_t at = log.find(before);
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + before.size());
}

// A file of that size made of a hole: read as zeros, and costing no disk.
void writeHoleFile(const std::string& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, size), 0) << path;
    ::close(fd);
}

// The path the server sees for a file or folder of its own (its folder may lie behind a link).
std::string realPathOf(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// 200 readers of an 8 MiB file copied into memory at a limit of 256: before, they took every descriptor
// (those beyond the bound were kept all the same), and another address's requests, the record index's
// lock file and the ports' accept failed. Now the readers beyond the bound are closed as they come, the
// reserve stays the server's, a recording that starts meanwhile opens its file and has its record, and
// another address's five requests are answered, each taking the place of a reader of the address that
// holds the most.
TEST(DescriptorSharesEndToEnd, SlowReadersOfACopyLeaveTheReserveAndOtherAddressesTheirPlace) {
    constexpr int kLimit = 256;
    constexpr int kReserve = kLimit / 8;
    RtmpTestServer server(atLimit(kLimit));
    makeFilesFolder(server);
    const std::string hot = testsupport::randomBytes(8 << 20, 1);
    testsupport::writeWholeFile(server.file("data/files/hot.mp4"), hot);
    const auto others = otherFiles(server);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const int port = server.httpPort();
    // Asked for twice, the file is copied into memory by a disk thread.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(fetchHttp(port, "/files/hot.mp4").second.size(), hot.size()) << server.log();
    ASSERT_TRUE(eventually([&] { return testsupport::holdsACopyOf(server.pid(), hot.size()); },
                           std::chrono::milliseconds(kWaitMs)))
        << "the file was not copied into memory";
    testsupport::TestMedia media;
    media.seconds = 300;
    const std::vector<std::string> publish = testsupport::publishCommand(media, server.url("live/rec"));

    testsupport::SlowHttpReaders readers(port, crowd([](int) { return "/files/hot.mp4"; }), 4096, false);
    ASSERT_TRUE(server.waitForLog("descriptors run short: port " + std::to_string(port), kWaitMs)) << server.log();
    EXPECT_GE(readers.answered(), static_cast<size_t>(kReaders / 2)) << server.log();
    EXPECT_LE(testsupport::openDescriptors(server.pid()), kLimit - kReserve / 2) << "the reserve is the server's";

    // Meanwhile a recording starts, and another address asks for files.
    testsupport::SpawnedProgram publisher(publish, server.file("publish.out"), server.file("publish.err"));
    ASSERT_TRUE(server.waitForLog("[INFO] recording of live/rec starts: ", 60000)) << server.log();
    const std::string recorded = testsupport::recordingFileInLog(server.log(), "live/rec");
    EXPECT_TRUE(eventually([&] { return testsupport::recordListedOnAdminPort(server.adminPort(), recorded); },
                           std::chrono::milliseconds(kWaitMs)))
        << recorded << "\n" << server.log();
    EXPECT_EQ(unansweredFiles(port, others), "") << server.log();
    EXPECT_TRUE(eventually([&] {
        return testsupport::hasLineWith(server.log(), {"port " + std::to_string(port) + " closed ",
                                                       " while descriptors ran short: ",
                                                       " in favour of other addresses' connections"});
    }, std::chrono::milliseconds(kWaitMs))) << server.log();
    EXPECT_LE(testsupport::openDescriptors(server.pid()), kLimit - kReserve / 2) << "the reserve is the server's";
    EXPECT_EQ(failedForWantOfDescriptors(server.log()), "") << server.log();
    EXPECT_TRUE(publisher.running()) << testsupport::readWholeFile(server.file("publish.err"));
    EXPECT_TRUE(server.running());
}

// The same crowd, each reader of a file of its own that is asked for once and so not copied: each holds
// the file's descriptor beside its socket, counted with its connection. The readers beyond the bound are
// closed as they come, the files of those closed give their descriptors back, no open fails, and another
// address's five requests are answered.
TEST(DescriptorSharesEndToEnd, ReadersOfManyDistinctFilesCountTheirFilesAndLeaveOtherAddressesTheirPlace) {
    constexpr int kLimit = 256;
    constexpr int kReserve = kLimit / 8;
    RtmpTestServer::Options options = atLimit(kLimit);
    options.sendBufferSize = 65536;  // so that a reply of 512 KiB waits in its file, not in the socket
    RtmpTestServer server(options);
    makeFilesFolder(server);
    const std::string content = testsupport::randomBytes(512 << 10, 2);  // about 25 s at the readers' pace
    for (int i = 0; i < kReaders; ++i) {
        testsupport::writeWholeFile(server.file("data/files/f" + std::to_string(i) + ".mp4"), content);
    }
    const auto others = otherFiles(server);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const int port = server.httpPort();

    testsupport::SlowHttpReaders readers(
        port, crowd([](int i) { return "/files/f" + std::to_string(i) + ".mp4"; }), 4096, false, 2048);
    ASSERT_TRUE(server.waitForLog("descriptors run short: port " + std::to_string(port), kWaitMs)) << server.log();
    EXPECT_GE(readers.answered(), static_cast<size_t>(kReaders / 4)) << server.log();
    EXPECT_LE(testsupport::openDescriptors(server.pid()), kLimit - kReserve / 2) << "the reserve is the server's";
    EXPECT_EQ(unansweredFiles(port, others), "") << server.log();
    EXPECT_LE(testsupport::openDescriptors(server.pid()), kLimit - kReserve / 2) << "the reserve is the server's";
    EXPECT_EQ(failedForWantOfDescriptors(server.log()), "") << server.log();
    EXPECT_TRUE(server.running());
}

// One address opens 250 slow readers (4 KB receive buffers, 1 KB taken every 100 ms), each of a 20 MB file
// of its own asked for once, so not copied: each holds its socket and its file. Before, about ninety got
// in and that address kept them all for as long as they read, some 180 descriptors against its share of
// 64, while another address's pages were refused. Now the address gives back its oldest connections as it
// passes its share, whatever they are doing, and another address's pages are answered; 20 s in, it still
// holds its share and no more.
TEST(DescriptorSharesEndToEnd, AnAddressOfSlowReadersOfDistinctFilesKeepsToItsShareAndOthersAreAnswered) {
    constexpr int kLimit = 256;
    constexpr int kReserve = kLimit / 8;
    constexpr int kSlowReaders = 250;
    const std::string slowAddress = "127.0.0.3";
    RtmpTestServer::Options options = atLimit(kLimit);
    options.sendBufferSize = 65536;  // so that a reply waits in its file, not in the socket
    RtmpTestServer server(options);
    makeFilesFolder(server);
    std::vector<Reader> slowReaders;
    for (int i = 0; i < kSlowReaders; ++i) {
        const std::string name = "large" + std::to_string(i) + ".mp4";
        writeHoleFile(server.file("data/files/" + name), 20 << 20);
        slowReaders.push_back({slowAddress, "/files/" + name});
    }
    const auto others = otherFiles(server);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const int port = server.httpPort();
    // What the slow address holds: each of its connections, its socket and its file.
    const auto slowHeld = [&] { return 2 * testsupport::establishedFrom(slowAddress, port); };

    const auto start = std::chrono::steady_clock::now();
    testsupport::SlowHttpReaders readers(port, slowReaders, 4096, false, 1024);
    ASSERT_TRUE(server.waitForLog("descriptors run short: port " + std::to_string(port), kWaitMs)) << server.log();
    const int share = shareInLog(server.log());
    ASSERT_GE(share, 64) << server.log();
    EXPECT_EQ(unansweredFiles(port, others), "") << server.log();
    EXPECT_TRUE(eventually([&] { return slowHeld() <= share; }, std::chrono::milliseconds(kWaitMs))) << slowHeld();
    // The time the readers were seen holding too much.
    std::this_thread::sleep_until(start + std::chrono::seconds(20));
    // A connection being ended is still established until its loop has ended it, a moment on a busy
    // machine.
    int held = 0;
    EXPECT_TRUE(eventually([&] { return (held = slowHeld()) <= share; }, std::chrono::milliseconds(kWaitMs))) << held;
    EXPECT_GE(held, share / 2) << "the address gave back more than it held beyond its share";
    EXPECT_EQ(unansweredFiles(port, others), "") << server.log();
    EXPECT_TRUE(testsupport::hasLineWith(server.log(), {"port " + std::to_string(port) + " closed ",
                                                        " of client " + slowAddress + " while descriptors ran short: ",
                                                        "the oldest first, this address holding more than its share"}))
        << server.log();
    EXPECT_LE(testsupport::openDescriptors(server.pid()), kLimit - kReserve / 2) << "the reserve is the server's";
    EXPECT_EQ(failedForWantOfDescriptors(server.log()), "") << server.log();
    EXPECT_TRUE(server.running());
}

// Files kept open for the next request while descriptors were plentiful, and read by nobody since, give
// their descriptors back within a sweep of the kept files once descriptors run short: before, they stayed
// open through the shortage, whatever it closed meanwhile.
TEST(DescriptorSharesEndToEnd, KeptFilesNobodyReadsAreClosedOnceDescriptorsRunShort) {
    constexpr int kLimit = 256;
    constexpr int kKept = 40;
    RtmpTestServer server(atLimit(kLimit));
    makeFilesFolder(server);
    std::vector<std::pair<std::string, std::string>> kept;
    for (int i = 0; i < kKept; ++i) {
        // Above what is kept as its bytes, so kept with its descriptor.
        kept.emplace_back("/files/kept" + std::to_string(i) + ".mp4", testsupport::randomBytes(65536, 60 + i));
        testsupport::writeWholeFile(server.file("data/files/kept" + std::to_string(i) + ".mp4"), kept.back().second);
    }
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const int port = server.httpPort();
    EXPECT_EQ(unansweredFiles(port, kept), "") << server.log();
    const std::string keptFiles = realPathOf(server.file("data/files")) + "/kept";
    ASSERT_TRUE(eventually([&] { return testsupport::openFilesUnder(server.pid(), keptFiles) == kKept; }))
        << testsupport::openFilesUnder(server.pid(), keptFiles);

    testsupport::SilentConnections silent(port, {"127.0.0.3", "127.0.0.4", "127.0.0.5"}, 60);
    ASSERT_TRUE(server.waitForLog("descriptors run short: port " + std::to_string(port), kWaitMs)) << server.log();
    EXPECT_TRUE(eventually([&] { return testsupport::openFilesUnder(server.pid(), keptFiles) == 0; },
                           std::chrono::milliseconds(kWaitMs)))
        << testsupport::openFilesUnder(server.pid(), keptFiles);
    EXPECT_TRUE(server.running());
}

// 200 readers of a file too large to be copied (so read from the page cache by the loops) whose sends
// wait for room, at a limit that holds them all with room to spare: over 10 s the server's read calls and
// the bytes they read come to what the readers took, and a read ahead for each, no more. Before, each
// waiting session took a duplicate of its socket to wait on, none from the reserve, and so at this limit
// the last thirty or so had none and tried their sends again every 20 ms, reading their file each time.
TEST(DescriptorSharesEndToEnd, ReadersWaitingForRoomCostNoReadsBeyondWhatTheyTake) {
    constexpr int kLimit = 440;
    constexpr uint64_t kReadAhead = 256 << 10;  // the most one read of a loop takes: kept until sent
    RtmpTestServer::Options options = atLimit(kLimit);
    options.sendBufferSize = 65536;
    RtmpTestServer server(options);
    makeFilesFolder(server);
    // Above a quarter of the copies' budget (64 MiB), so never copied.
    const std::string large = testsupport::randomBytes((65 << 20) + 1, 3);
    testsupport::writeWholeFile(server.file("data/files/large.mp4"), large);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const int port = server.httpPort();

    testsupport::SlowHttpReaders readers(port, crowd([](int) { return "/files/large.mp4"; }), 4096, false);
    ASSERT_EQ(readers.wrongHeads(large.size()), "") << server.log();
    // Each reader has had the first of its reply and its send waits.
    ASSERT_TRUE(eventually([&] { return readers.taken() >= kReaders * 8192ULL; }, std::chrono::milliseconds(kWaitMs)));
    const uint64_t takenBefore = readers.taken();
    const std::pair<uint64_t, uint64_t> before = testsupport::readsOf(server.pid());
    // A while of the readers' pace: what it costs the server is what is measured.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const std::pair<uint64_t, uint64_t> after = testsupport::readsOf(server.pid());
    const uint64_t taken = readers.taken() - takenBefore;
    EXPECT_GT(taken, 0u);
    EXPECT_LE(after.second - before.second, taken + kReaders * kReadAhead) << "bytes read; the readers took " << taken;
    // Besides the reads of the file (up to 256 KiB each), the timers and wake-ups of the loops and the
    // server's threads read a few bytes each, a hundred times a second at most.
    EXPECT_LE(after.first - before.first, taken / 65536 + 1000) << "read calls; the readers took " << taken;
    EXPECT_EQ(failedForWantOfDescriptors(server.log()), "") << server.log();
    EXPECT_TRUE(server.running());
}

}  // namespace
