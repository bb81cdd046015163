// The built zelkhub at a low limit of open descriptors, with many slow readers of a file it sends from a
// copy in memory: what their sends hold beside their sockets (the pipes of the copy's pages) is counted
// with them and never taken from the reserve, and they wait for room on their sockets alone, so that
// meanwhile another client's requests for other files are answered whole, a recording that starts opens
// its index and has its record listed, no connection ends for want of a descriptor, and every reader gets
// the file whole.
#include "tests/support/Eventually.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/RecordedFiles.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SlowHttpReaders.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::fetchHttp;
using testsupport::holdsACopyOf;

constexpr int kWaitMs = 30000;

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
        const auto reply = fetchHttp(port, "/files/hot.mp4");
        ASSERT_EQ(reply.first.rfind("HTTP/1.1 200", 0), 0u) << reply.first << "\n" << server.log();
        ASSERT_TRUE(reply.second == hot) << reply.second.size() << " bytes";
    }
    ASSERT_TRUE(eventually([&] { return holdsACopyOf(server.pid(), hot.size()); }, std::chrono::milliseconds(kWaitMs)))
        << "the file was not copied into memory";

    // The publisher's clip is made before the readers come, so that they read no longer than they must.
    testsupport::TestMedia media;
    media.seconds = 300;
    const std::vector<std::string> publish = testsupport::publishCommand(media, server.url("live/rec"));

    const std::vector<testsupport::SlowHttpReaders::Reader> hotReaders(kReaders, {"", "/files/hot.mp4"});
    testsupport::SlowHttpReaders readers(port, hotReaders);
    ASSERT_EQ(readers.wrongHeads(hot.size()), "") << server.log();
    const int held = testsupport::openDescriptors(server.pid());
    EXPECT_LT(held, kLimit - kReserve) << "descriptors held with the readers' sends waiting";

    // Meanwhile another client asks for other files, each twice, and a recording starts.
    testsupport::SpawnedProgram publisher(publish, server.file("publish.out"), server.file("publish.err"));
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kOtherFiles; ++i) {
            const std::string target = "/files/other" + std::to_string(i) + ".mp4";
            const auto reply = fetchHttp(port, target);
            EXPECT_EQ(reply.first.rfind("HTTP/1.1 200", 0), 0u) << target << ": " << reply.first;
            EXPECT_TRUE(reply.second == others[static_cast<size_t>(i)])
                << target << ": " << reply.second.size() << " bytes";
        }
    }
    ASSERT_TRUE(server.waitForLog("[INFO] recording of live/rec starts: ", 60000)) << server.log();
    const std::string recorded = testsupport::recordingFileInLog(server.log(), "live/rec");
    EXPECT_TRUE(eventually([&] { return testsupport::recordListedOnAdminPort(server.adminPort(), recorded); },
                           std::chrono::milliseconds(kWaitMs)))
        << recorded << "\n" << server.log();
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
