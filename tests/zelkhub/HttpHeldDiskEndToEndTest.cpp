// The built zelkhub with one VOD application's folder on a disk that answers each call only after 10 s
// (the test hook of the disk threads, as a hung network mount that comes back): a request for a file
// there waits for the disk, while another application's file, a web page and the client API are
// answered in their usual time; then the waiting request is answered whole. And files whose reads do
// not answer (the test hook of a mount that lists and opens them but does not answer their reads): a
// delivery waits for them no longer than a request waits for its disk.
#include "tests/support/Eventually.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::readWholeFile;
using testsupport::runProgram;

// How long each disk call on the held folder waits before it runs.
constexpr int kHeldCallMs = 10000;

// A request answered by curl: its status and body, and how long it took.
struct Answer {
    std::string status;
    std::string body;
    int64_t ms = -1;
};

Answer fetch(const std::string& url, const std::string& bodyPath) {
    Answer answer;
    const auto asked = Clock::now();
    (void)runProgram({"curl", "-s", "--max-time", "60", "-o", bodyPath, "-w", "%{http_code}", url}, answer.status);
    answer.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    answer.body = readWholeFile(bodyPath);
    return answer;
}

TEST(HttpHeldDiskEndToEnd, AHeldApplicationFolderDelaysOnlyTheRequestsForItsFiles) {
    RtmpTestServer::Options options;
    options.vodInfo = "<vods><vod id=\"1\" appname=\"slow\" /><vod id=\"2\" appname=\"quick\" /></vods>";
    options.environment.push_back("ZELK_TEST_STALLED_WRITES=/data/slow/");
    options.environment.push_back("ZELK_TEST_STALLED_WRITES_MS=" + std::to_string(kHeldCallMs));
    // The request waits for its disk however long (the answer to a request past the limit is
    // HeldDiskAnswersEndToEnd's).
    options.environment.push_back("ZELK_TEST_DISK_GIVE_UP_MS=600000");
    RtmpTestServer server(options);
    for (const char* folder : {"web", "data", "data/slow", "data/quick"}) ::mkdir(server.file(folder).c_str(), 0755);
    const std::string slowClip = testsupport::randomBytes(300000, 1);
    const std::string quickClip = testsupport::randomBytes(300000, 2);
    const std::string page = "<html>page</html>\n";
    testsupport::writeWholeFile(server.file("data/slow/clip.mp4"), slowClip);
    testsupport::writeWholeFile(server.file("data/quick/clip.mp4"), quickClip);
    testsupport::writeWholeFile(server.file("web/page.html"), page);
    ASSERT_TRUE(server.httpStarted()) << server.log();

    struct Other {
        std::string target;
        std::string body;  // the whole body, or for the listing a part of it
        bool wholeBody;
    };
    const std::vector<Other> others = {
        {"/quick/clip.mp4", quickClip, true},
        {"/page.html", page, true},
        {"/client/ListVodFiles/quick", "\"clip.mp4\"", false},
    };
    std::vector<int64_t> usualMs;
    for (const Other& other : others) usualMs.push_back(fetch(server.httpUrl(other.target), server.file("before")).ms);

    testsupport::SpawnedProgram held({"curl", "-s", "--max-time", "120", "-o", server.file("held.body"), "-w",
                                      "%{http_code}", server.httpUrl("/slow/clip.mp4")},
                                     server.file("held.out"), server.file("held.err"));
    const std::string heldLine = "disk-calls: a job on " + server.file("data/slow/clip.mp4") + " has not returned";
    ASSERT_TRUE(server.waitForLog(heldLine, 60000)) << "the look-up is named by the file\n" << server.log();
    for (size_t i = 0; i < others.size(); ++i) {
        const Answer answer = fetch(server.httpUrl(others[i].target), server.file("meanwhile"));
        EXPECT_EQ(answer.status, "200") << others[i].target;
        if (others[i].wholeBody) {
            EXPECT_TRUE(answer.body == others[i].body) << others[i].target << ": " << answer.body.size() << " bytes";
        } else {
            EXPECT_NE(answer.body.find(others[i].body), std::string::npos) << others[i].target << ": " << answer.body;
        }
        EXPECT_LT(answer.ms, usualMs[i] + 5000) << others[i].target << ": " << answer.ms << " ms, " << usualMs[i]
                                                << " ms before";
    }
    EXPECT_TRUE(held.running()) << "answered before its disk did";
    EXPECT_EQ(held.wait(120000), 0) << readWholeFile(server.file("held.err"));
    EXPECT_EQ(readWholeFile(server.file("held.out")), "200");
    EXPECT_TRUE(readWholeFile(server.file("held.body")) == slowClip) << "the held request's body";
    EXPECT_TRUE(server.running());
}

// Files of a VOD application whose reads do not answer for a minute, as a network mount's that lists and
// opens them but has stopped answering reads: a request for a byte range of one, which the server opens on
// a disk thread, is answered 503 with Retry-After once its first read has waited the (shortened) give-up
// time, instead of a 206 head with a body that does not come; a whole file whose reply the event loop
// began at once, the file being kept open since a HEAD of it, ends its connection once a read of its body
// has waited that long. Either way the client is answered or let go within the limit and a few seconds.
TEST(HttpHeldDiskEndToEnd, ADeliveryWaitsForItsFilesReadsNoLongerThanARequest) {
    constexpr int64_t kGiveUpMs = 2000;
    constexpr int kFileBytes = 1 << 20;
    RtmpTestServer::Options options;
    options.vodInfo = "<vods><vod id=\"1\" appname=\"vod\" /></vods>";
    options.environment = {"ZELK_TEST_HELD_RANGE_READ=/data/vod/held-", "ZELK_TEST_HELD_RANGE_READ_MS=60000",
                           "ZELK_TEST_DISK_GIVE_UP_MS=" + std::to_string(kGiveUpMs)};
    RtmpTestServer server(options);
    for (const char* folder : {"data", "data/vod"}) ::mkdir(server.file(folder).c_str(), 0755);
    for (const char* name : {"held-range.mp4", "held-whole.mp4"}) {
        testsupport::writeWholeFile(server.file(std::string("data/vod/") + name),
                                    testsupport::randomBytes(kFileBytes, 3));
    }
    ASSERT_TRUE(server.httpStarted()) << server.log();
    // Its status, header and body, and how long it took.
    const auto request = [&](const std::string& name, std::vector<std::string> extra) {
        std::vector<std::string> command = {"curl", "-s", "--max-time", "50", "-D", server.file(name + ".header"),
                                            "-o", server.file(name + ".body"), "-w", "%{http_code}"};
        command.insert(command.end(), extra.begin(), extra.end());
        Answer answer;
        const auto asked = Clock::now();
        (void)runProgram(command, answer.status);
        answer.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
        answer.body = readWholeFile(server.file(name + ".body"));
        return answer;
    };
    const int64_t answeredWithinMs = kGiveUpMs + 5000;

    const Answer range =
        request("range", {"-H", "Range: bytes=1000-600999", server.httpUrl("/vod/held-range.mp4")});
    EXPECT_EQ(range.status, "503") << readWholeFile(server.file("range.header")) << server.log();
    EXPECT_NE(readWholeFile(server.file("range.header")).find("\r\nRetry-After: "), std::string::npos);
    EXPECT_LE(range.ms, answeredWithinMs);

    const Answer head = request("head", {"-I", server.httpUrl("/vod/held-whole.mp4")});
    ASSERT_EQ(head.status, "200") << server.log();
    const Answer whole = request("whole", {server.httpUrl("/vod/held-whole.mp4")});
    EXPECT_LE(whole.ms, answeredWithinMs) << server.log();
    // The reply the event loop began (or, on a machine so loaded that the file's last look at the disk
    // is too old to answer from memory, the 503 of a delivery on a disk thread).
    if (whole.status == "200") {
        EXPECT_LT(whole.body.size(), static_cast<size_t>(kFileBytes));
    } else {
        EXPECT_EQ(whole.status, "503") << readWholeFile(server.file("whole.header"));
    }
    EXPECT_TRUE(server.running());
}

}  // namespace
