// The built zelkhub's copies of hot files in memory: many small hot files grow the server by what their
// copies hold, within the copies' budget, and a kept file changed where no folder watch sees it (through
// a second hard link in another folder) is served new within the bound of its checks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/http/HttpRawClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::eventually;
using testsupport::processStatusBytes;
using testsupport::randomBytes;
using testsupport::writeWholeFile;

// The copies' budget of the process (CopyBudget::process) and what the test allows beside it: the server's
// own growth while it answers 2,000 requests under the sanitizers.
constexpr int64_t kCopyBudget = int64_t{256} << 20;
constexpr int64_t kMargin = int64_t{64} << 20;

std::string hugePageSetting() {
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    std::getline(setting, line);
    return line.empty() ? "(not known)" : line;
}

// A field of /proc/<pid>/smaps_rollup counted in kB ("AnonHugePages"), in bytes; -1 when not found.
int64_t rollupBytes(int pid, const std::string& field) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
    }
    return -1;
}

class HotFileCopiesEndToEndTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        RtmpTestServer::Options options;
        // Resident memory shows what the server holds, not what the sanitizer keeps of what it freed.
        options.environment.push_back(testsupport::asanOptionsForMemoryBounds());
        server = new RtmpTestServer(options);
        for (const char* folder : {"web", "web/hot", "web/linked", "elsewhere"}) {
            ::mkdir(server->file(folder).c_str(), 0755);
        }
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server->httpStarted()) << server->log(); }

    static RtmpTestServer* server;
};

RtmpTestServer* HotFileCopiesEndToEndTest::server = nullptr;

// 1,000 hot files of 20 KiB, each fetched twice (and so copied into memory), grow the server by no more
// than the copies' budget and a margin: each copy maps and is charged 20 KiB of small pages, not a huge
// page of 2 MiB (which made 2 GB of the same requests). The system's setting of transparent huge pages is
// logged: with `never`, a copy that wasted a huge page would not show.
TEST_F(HotFileCopiesEndToEndTest, AThousandSmallHotFilesGrowTheServerWithinTheCopyBudget) {
    std::printf("transparent huge pages: %s\n", hugePageSetting().c_str());
    constexpr int kFiles = 1000;
    constexpr size_t kFileBytes = 20 * 1024;
    const auto target = [](int i) { return "/hot/" + std::to_string(i % 20) + "/" + std::to_string(i); };
    for (int i = 0; i < kFiles; ++i) {
        const std::string folder = server->file("web/hot/" + std::to_string(i % 20));
        if (i < 20) ::mkdir(folder.c_str(), 0755);
        writeWholeFile(folder + "/" + std::to_string(i), randomBytes(kFileBytes, static_cast<unsigned>(i)));
    }
    HttpRawClient client(server->httpPort());
    ASSERT_EQ(client.get("/page-that-is-not-there").statusLine, "HTTP/1.1 404 Not Found");
    const int pid = server->pid();
    const int64_t before = processStatusBytes(pid, "VmRSS");
    const int64_t hugeBefore = rollupBytes(pid, "AnonHugePages");
    ASSERT_GT(before, 0);
    testsupport::PeakRss peak(pid);
    // Every file twice, then once more once the copies are made, 100 requests at a time.
    constexpr int kBatch = 100;
    const auto fetchAll = [&](const char* round) {
        for (int first = 0; first < kFiles; first += kBatch) {
            std::string requests;
            for (int i = first; i < first + kBatch; ++i) requests += getRequest(target(i));
            ASSERT_TRUE(client.send(requests)) << round;
            for (int i = first; i < first + kBatch; ++i) {
                const HttpRawClient::Reply reply = client.readReply();
                ASSERT_TRUE(reply.complete) << round << ", file " << i;
                ASSERT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << round << ", file " << i;
                ASSERT_EQ(reply.body.size(), kFileBytes) << round << ", file " << i;
                if (i % 97 == 0) {
                    EXPECT_TRUE(reply.body == randomBytes(kFileBytes, static_cast<unsigned>(i))) << round << i;
                }
            }
        }
    };
    fetchAll("first");
    fetchAll("second");
    // The disk threads copy the files meanwhile: 20 MB of copies come, and the memory settles once they
    // are done. Without them the bound below would say nothing.
    EXPECT_TRUE(eventually([&] {
        return processStatusBytes(pid, "VmRSS") - before >= int64_t{kFiles} * static_cast<int64_t>(kFileBytes) / 2;
    })) << "no copies were made";
    int64_t settled = processStatusBytes(pid, "VmRSS");
    for (int wait = 0; wait < 50; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int64_t now = processStatusBytes(pid, "VmRSS");
        const bool still = std::llabs(now - settled) < (int64_t{1} << 20);
        settled = now;
        if (still && wait >= 4) break;
    }
    fetchAll("from the copies");
    const int64_t after = processStatusBytes(pid, "VmRSS");
    const int64_t highest = std::max(peak.stop(), after);
    const int64_t hugeAfter = rollupBytes(pid, "AnonHugePages");
    std::printf("zelkhub resident: %.1f MB before, %.1f MB after, %.1f MB at the highest; huge pages %.1f -> %.1f MB\n",
                before / 1e6, after / 1e6, highest / 1e6, hugeBefore / 1e6, hugeAfter / 1e6);
    EXPECT_LE(highest - before, kCopyBudget + kMargin) << "the copies hold more than their budget";
}

// A kept file rewritten through a second hard link made in a folder that no watch covers is served new
// within the bound of its checks (about 2 s plus a check's time while it is asked for): a file large
// enough to be copied into memory, asked for until it is served from its copy, and a small one kept as
// its bytes; with the link left in place and with the link taken away again, where only the file's
// times tell. The wait is bounded at 10 s; the test asserts that the new bytes come, not how fast.
TEST_F(HotFileCopiesEndToEndTest, AFileChangedThroughAnotherHardLinkIsServedNew) {
    const struct {
        const char* kept;
        size_t size;
    } cases[] = {{"copied", 200 * 1024}, {"kept as its bytes", 300}};
    HttpRawClient client(server->httpPort());
    unsigned seed = 100;
    for (const auto& kept : cases) {
        for (const bool linkStays : {true, false}) {
            SCOPED_TRACE(std::string(kept.kept) + (linkStays ? ", the link kept" : ", the link taken away"));
            const std::string name = std::to_string(seed);
            const std::string path = server->file("web/linked/" + name);
            const std::string original = randomBytes(kept.size, seed++);
            const std::string changed = randomBytes(kept.size, seed++);
            writeWholeFile(path, original);
            for (int time = 0; time < 5; ++time) {
                ASSERT_TRUE(client.get("/linked/" + name).body == original) << time;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            const std::string link = server->file("elsewhere/" + name);
            ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
            writeWholeFile(link, changed);
            if (!linkStays) {
                ASSERT_EQ(::unlink(link.c_str()), 0);
            }
            const auto start = std::chrono::steady_clock::now();
            const auto deadline = start + std::chrono::seconds(10);
            bool served = false;
            int requests = 0;
            while (!served && std::chrono::steady_clock::now() < deadline) {
                const HttpRawClient::Reply reply = client.get("/linked/" + name);
                ASSERT_TRUE(reply.complete);
                served = reply.body == changed;
                ++requests;
                if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            std::printf("%s, %s: new after %lld ms, %d requests\n", kept.kept,
                        linkStays ? "link kept" : "link taken away",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count()),
                        requests);
            EXPECT_TRUE(served) << "still the old bytes after 10 s";
            if (linkStays) ::unlink(link.c_str());
        }
    }
}

}  // namespace
