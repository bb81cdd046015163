// The built zelkhub's kept open files: web and VOD files changed, replaced or deleted while kept are
// served as they are now by the next request, an upload to a file being sent is refused while the
// reader gets the old bytes whole, and 10,000 distinct files leave the server within its descriptor
// bound.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/http/HttpRawClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::eventually;
using testsupport::runProgram;
using testsupport::openDescriptors;
using testsupport::randomBytes;
using testsupport::writeWholeFile;

const std::string kLogin = std::string(RtmpTestServer::kUser) + ":" + RtmpTestServer::kPassword;

class HttpFileCacheEndToEndTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        RtmpTestServer::Options options;
        options.vodInfo = "<vods><vod id=\"1\" appname=\"vod\" /></vods>";
        server = new RtmpTestServer(options);
        for (const char* folder : {"web", "web/many", "data", "data/vod"}) ::mkdir(server->file(folder).c_str(), 0755);
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server->httpStarted()) << server->log(); }

    // An upload of the admin API with curl (logged in with -u): its status.
    std::string upload(const std::string& target, const std::string& bytes) {
        writeWholeFile(files.file("upload"), bytes);
        std::string status;
        EXPECT_EQ(runProgram({"curl", "-s", "--max-time", "20", "-u", kLogin, "-o", "/dev/null", "-w", "%{http_code}",
                              "--data-binary", "@" + files.file("upload"), server->httpUrl(target)},
                             status),
                  0);
        return status;
    }

    static RtmpTestServer* server;
    testsupport::TempFolder files;
};

RtmpTestServer* HttpFileCacheEndToEndTest::server = nullptr;

// Each request after a change gets the file as it is now: made after requests found it missing,
// replaced by a rename, rewritten, written in place, deleted, renamed in again; for a small and a large
// web file and a VOD file asked for by range. Each version is asked for again and again before the next
// change, so that the large files are sent from their copies in memory by then.
TEST_F(HttpFileCacheEndToEndTest, TheRequestAfterAChangeGetsTheFileAsItIsNow) {
    struct Case {
        std::string file;    // under the program folder
        std::string target;  // what is asked for
        size_t size;
        std::string range;   // a Range header's value, or ""
    };
    const Case cases[] = {
        {"web/page.html", "/page.html", 300, ""},
        {"web/large.bin", "/large.bin", 200000, ""},
        {"data/vod/clip.mp4", "/vod/clip.mp4", 200000, "bytes=1000-150999"},
    };
    HttpRawClient client(server->httpPort());
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string path = server->file(c.file);
        const auto expect = [&](const std::string& content, const char* step) {
            for (int time = 0; time < 10; ++time) {
                const HttpRawClient::Reply reply =
                    client.exchange(getRequest(c.target, c.range.empty() ? "" : "Range: " + c.range + "\r\n"));
                ASSERT_TRUE(reply.complete) << step << ", time " << time;
                EXPECT_EQ(reply.body, c.range.empty() ? content : content.substr(1000, 150000)) << step << ", time " << time;
                EXPECT_EQ(reply.field("Content-Range"),
                          c.range.empty() ? "" : "bytes 1000-150999/" + std::to_string(content.size()))
                    << step;
            }
        };
        for (const char* step : {"missing", "still missing"}) {
            EXPECT_EQ(client.get(c.target).statusLine, "HTTP/1.1 404 Not Found") << step;
        }
        const std::string first = randomBytes(c.size, seed++);
        writeWholeFile(path, first);
        expect(first, "first");
        expect(first, "again");

        const std::string renamed = randomBytes(c.size, seed++);
        writeWholeFile(files.file("next"), renamed);
        ASSERT_EQ(::rename(files.file("next").c_str(), path.c_str()), 0);
        expect(renamed, "renamed over");

        const std::string rewritten = randomBytes(c.size + 4096, seed++);
        writeWholeFile(path, rewritten);
        expect(rewritten, "rewritten");

        std::string inPlace = rewritten;
        inPlace.replace(0, 2000, std::string(2000, 'x'));
        const int descriptor = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(::pwrite(descriptor, inPlace.data(), 2000, 0), 2000);
        ::close(descriptor);
        expect(inPlace, "written in place");

        ASSERT_EQ(::unlink(path.c_str()), 0);
        EXPECT_EQ(client.get(c.target).statusLine, "HTTP/1.1 404 Not Found") << "deleted";
        EXPECT_EQ(client.get(c.target).statusLine, "HTTP/1.1 404 Not Found") << "deleted, asked again";
        writeWholeFile(files.file("next"), renamed);
        ASSERT_EQ(::rename(files.file("next").c_str(), path.c_str()), 0);
        expect(renamed, "renamed in after its deletion");
    }
}

// A reader that takes a large range slowly keeps the file being read: the admin upload to it answers
// "500 ERROR" and the reader gets the original bytes whole; once it is done the upload goes through and
// the next request gets the new bytes.
TEST_F(HttpFileCacheEndToEndTest, AnUploadToAFileBeingReadIsRefusedAndTheReaderGetsItWhole) {
    const std::string original = randomBytes(32 * 1024 * 1024, 7);
    writeWholeFile(server->file("data/vod/big.mp4"), original);
    HttpRawClient reader(server->httpPort());
    // Kept by a first request, and idle: the slow reader then reads the kept file.
    ASSERT_EQ(reader.exchange(getRequest("/vod/big.mp4", "Range: bytes=0-99\r\n")).body, original.substr(0, 100));
    ASSERT_TRUE(reader.send(getRequest("/vod/big.mp4", "Range: bytes=0-" + std::to_string(original.size() - 1) + "\r\n")));
    ASSERT_TRUE(reader.waitForBytes(1)) << "the reply has begun; the rest waits for the reader";

    EXPECT_EQ(upload("/admin/UploadVodFile/vod/big.mp4", "replacement"), "500");

    const HttpRawClient::Reply reply = reader.readReply();
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 206 Partial Content");
    EXPECT_TRUE(reply.body == original) << "the reader's bytes are the file's original bytes";

    EXPECT_TRUE(eventually([&] { return upload("/admin/UploadVodFile/vod/big.mp4", "replacement") == "201"; }))
        << "accepted once nobody reads";
    EXPECT_EQ(reader.get("/vod/big.mp4").body, "replacement");
}

// 10,000 distinct files asked for: the server holds at most the cache's 1,024 descriptors for them.
TEST_F(HttpFileCacheEndToEndTest, TenThousandFilesStayWithinTheDescriptorBound) {
    constexpr int kFiles = 10000;
    // Sparse files above the size kept in memory, so that each kept file is a descriptor.
    for (int i = 0; i < kFiles; ++i) {
        const std::string folder = server->file("web/many/" + std::to_string(i % 50));
        if (i < 50) ::mkdir(folder.c_str(), 0755);
        const std::string file = folder + "/" + std::to_string(i);
        writeWholeFile(file, "");
        ASSERT_EQ(::truncate(file.c_str(), 20000), 0);
    }
    HttpRawClient client(server->httpPort());
    ASSERT_EQ(client.get("/page-that-is-not-there").statusLine, "HTTP/1.1 404 Not Found");
    const int before = openDescriptors(server->pid());
    ASSERT_GT(before, 0);
    // HEAD requests: each file is looked up and opened, and only its header goes out.
    constexpr int kBatch = 100;
    for (int first = 0; first < kFiles; first += kBatch) {
        std::string requests;
        for (int i = first; i < first + kBatch; ++i) {
            requests += "HEAD" + getRequest("/many/" + std::to_string(i % 50) + "/" + std::to_string(i)).substr(3);
        }
        ASSERT_TRUE(client.send(requests));
        for (int i = first; i < first + kBatch; ++i) {
            const HttpRawClient::Reply reply = client.readHeadReply();
            ASSERT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << i;
            ASSERT_EQ(reply.field("Content-Length"), "20000") << i;
        }
        // A file pushed out closes once the disk thread's call that lets go of its lock has run, a moment
        // after its reply on a busy machine.
        int held = 0;
        EXPECT_TRUE(eventually([&] { return (held = openDescriptors(server->pid()) - before) <= 1024; }))
            << held << " descriptors after " << first + kBatch << " files";
    }
    EXPECT_GT(openDescriptors(server->pid()) - before, 512) << "the latest files are kept open";
}

}  // namespace
