// The in-process HTTP port and a file its open-file cache keeps open: every request for it after the
// first (a range, the whole file, a HEAD; a VOD file and a web file alike), one after another, is answered
// on its event loop, with no look-up and no lock on the disk threads, and a change made to the file or its
// folders is seen by the next request all the same.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/File64.h"
#include "http/FileMediaSenders.h"
#include "http/HttpDeliveryLine.h"
#include "http/OpenFileCache.h"
#include "tests/http/HttpRawClient.h"
#include "tests/http/HttpTestPort.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempFolder.h"

namespace {

// Larger than what the cache keeps as bytes: sent from the kept descriptor.
const std::string kClip = testsupport::randomBytes(200000, 11);
const std::string kPage = testsupport::randomBytes(64 * 1024, 12);

class HttpKeptFileTest : public testing::Test {
protected:
    void SetUp() override {
        port.context.senders = &senders;
        port.writeFile("vod/clip.mp4", kClip);
        port.writeFile("web/page.bin", kPage);
        applications = std::make_unique<ScopedVodApplications>(
            port, "<vods><vod id=\"1\" appname=\"vod\" datapath=\"" + port.root() + "vod\" /></vods>");
        ASSERT_TRUE(port.start());
    }

    // The reply to a GET with a Range header (none when `range` is empty), or to a HEAD.
    HttpRawClient::Reply ask(HttpRawClient& client, const std::string& target, const std::string& range, bool head) {
        if (!head) return client.exchange(getRequest(target, range.empty() ? "" : "Range: bytes=" + range + "\r\n"));
        if (!client.send("HEAD " + target + " HTTP/1.1\r\nHost: media.test\r\n\r\n")) return {};
        return client.readHeadReply();
    }

    HttpTestPort port;
    FileMediaSenders senders;
    std::unique_ptr<ScopedVodApplications> applications;
};

TEST_F(HttpKeptFileTest, RequestsOneAfterAnotherAreAnsweredOnTheLoopWithOneLookUpAndOneLock) {
    const struct {
        std::string target;
        const std::string* content;
        std::string range;  // "first-last", or "" for the whole file (web files are sent whole)
        bool head;
    } cases[] = {
        {"/vod/clip.mp4", &kClip, "1000-150999", false},
        {"/vod/clip.mp4", &kClip, "", false},
        {"/vod/clip.mp4", &kClip, "", true},
        {"/page.bin", &kPage, "", false},
        {"/page.bin", &kPage, "", true},
    };
    HttpRawClient client(port.port());
    for (const char* first : {"/vod/clip.mp4", "/page.bin"}) ASSERT_TRUE(client.get(first).complete) << first;
    // The first requests went to the delivery line, which ends with a step of its own after each reply: a
    // request that came before it ends would wait for its turn on the line.
    ASSERT_TRUE(testsupport::eventually([] { return HttpDeliveryLine::busyLines() == 0; }));
    const OpenFileCache& files = port.files();
    EXPECT_EQ(files.lookUps(), 2u);
    EXPECT_EQ(files.sharedLocks(), 2u);
    const uint64_t posted = HttpDeliveryLine::postedTasks();

    for (int round = 0; round < 10; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.target + " " + c.range + (c.head ? " HEAD" : ""));
            const HttpRawClient::Reply reply = ask(client, c.target, c.range, c.head);
            ASSERT_TRUE(reply.complete);
            if (c.range.empty()) {
                EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
                EXPECT_EQ(reply.field("Content-Length"), std::to_string(c.content->size()));
                EXPECT_TRUE(c.head ? reply.body.empty() : reply.body == *c.content);
            } else {
                const size_t dash = c.range.find('-');
                const size_t from = std::stoul(c.range.substr(0, dash)), to = std::stoul(c.range.substr(dash + 1));
                EXPECT_EQ(reply.statusLine, "HTTP/1.1 206 Partial Content");
                EXPECT_TRUE(reply.body == c.content->substr(from, to - from + 1));
            }
        }
    }
    EXPECT_EQ(HttpDeliveryLine::postedTasks(), posted) << "every request answered on its event loop";
    EXPECT_EQ(files.lookUps(), 2u) << "no look-up on the disk threads after the first";
    EXPECT_EQ(files.sharedLocks(), 2u) << "no lock taken again between the requests";
}

// A change seen at the very next request, the file kept and answered on the loop before it: the file
// renamed over, written in place, deleted; and a VOD file served from the web folder (the application's
// folder has none) once one appears in the application's folder, which comes first.
TEST_F(HttpKeptFileTest, AChangeIsSeenAtTheNextRequest) {
    HttpRawClient client(port.port());
    const auto expectBody = [&](const std::string& target, const std::string& body, const char* step) {
        const HttpRawClient::Reply reply = client.get(target);
        ASSERT_TRUE(reply.complete) << step;
        EXPECT_TRUE(reply.body == body) << step << ": " << reply.body.size() << " bytes";
    };
    const std::string clip = port.root() + "vod/clip.mp4";
    for (int i = 0; i < 2; ++i) expectBody("/vod/clip.mp4", kClip, "kept");

    const std::string renamed = testsupport::randomBytes(kClip.size(), 13);
    port.writeFile("next", renamed);
    ASSERT_EQ(::rename((port.root() + "next").c_str(), clip.c_str()), 0);
    expectBody("/vod/clip.mp4", renamed, "renamed over");
    expectBody("/vod/clip.mp4", renamed, "kept again");

    std::string inPlace = renamed;
    inPlace.replace(0, 3, "new");
    const int descriptor = ::open(clip.c_str(), O_WRONLY);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::pwrite(descriptor, "new", 3, 0), 3);
    ::close(descriptor);
    expectBody("/vod/clip.mp4", inPlace, "written in place");

    ASSERT_EQ(::unlink(clip.c_str()), 0);
    EXPECT_EQ(client.get("/vod/clip.mp4").statusLine, "HTTP/1.1 404 Not Found") << "deleted";

    port.writeFile("web/vod/late.mp4", kPage);
    for (int i = 0; i < 2; ++i) expectBody("/vod/late.mp4", kPage, "from the web folder");
    port.writeFile("vod/late.mp4", kClip);
    expectBody("/vod/late.mp4", kClip, "from the application's folder, which comes first");
}

// A writer of this process (an upload, a recording) gets a file that was just served at once, without
// waiting for the cache to find it unread, and the next request gets what it wrote.
TEST_F(HttpKeptFileTest, AWriterOfThisProcessGetsAServedFileAtOnce) {
    HttpRawClient client(port.port());
    ASSERT_TRUE(client.exchange(getRequest("/vod/clip.mp4", "Range: bytes=0-99\r\n")).complete);
    // The delivery line that answered the first request has let go of the file, and the HEAD, answered
    // on the loop after the range above has left the send queue, lets go of it before its reply leaves:
    // by its reply nobody reads the file but the cache.
    ASSERT_TRUE(testsupport::eventually([] { return HttpDeliveryLine::busyLines() == 0; }));
    ASSERT_TRUE(ask(client, "/vod/clip.mp4", "", true).complete);
    File64 writer;
    ASSERT_TRUE(writer.open((port.root() + "vod/clip.mp4").c_str(), false, false)) << writer.openError();
    ASSERT_TRUE(writer.write(kPage.data(), static_cast<int>(kPage.size())));
    ASSERT_TRUE(writer.close());
    EXPECT_TRUE(client.get("/vod/clip.mp4").body == kPage);
}

}  // namespace
