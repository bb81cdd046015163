// The HTTP port on a disk whose folder stops answering (the test hook holds every disk call named by a
// path in it, as a hung network mount would): a request for a file there waits, and so do the requests
// pipelined after it, while other applications' files, web pages and the API are answered as usual, and
// so is a file of the held folder that is kept open (answered from memory on the event loop); once the
// disk answers again, the held requests are answered whole and in order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/FileMediaSenders.h"
#include "http/HttpClientAPIHandler.h"
#include "http/HttpConnection.h"
#include "http/HttpDeliveryLine.h"
#include "tests/http/HttpRawClient.h"
#include "tests/http/HttpTestPort.h"
#include "tests/support/SocketPairSession.h"
#include "tests/support/StalledDiskWriters.h"
#include "tests/support/TempFolder.h"

namespace {

const std::string kPage = "<html>page</html>\n";
// Files large enough to be sent from a descriptor rather than kept as their bytes.
const std::string kHeldClip = testsupport::randomBytes(50000, 1);
const std::string kFreeClip = testsupport::randomBytes(50000, 2);
const std::string kKept = "kept notes";

class HttpHeldDiskTest : public testing::Test {
protected:
    void SetUp() override {
        port.context.senders = &senders;
        port.handlers.install(HttpUrlHandlerRegistry::kClient, std::make_unique<HttpClientAPIHandler>());
        port.writeFile("held/clip.mp4", kHeldClip);
        port.writeFile("held/kept.txt", kKept);
        port.writeFile("free/clip.mp4", kFreeClip);
        port.writeFile("web/index.html", kPage);
        port.writeFile("web/other.html", kPage);
        applications = std::make_unique<ScopedVodApplications>(
            port, "<vods><vod id=\"1\" appname=\"held\" datapath=\"" + port.root() + "held\" />"
                  "<vod id=\"2\" appname=\"free\" datapath=\"" + port.root() + "free\" /></vods>");
        ASSERT_TRUE(port.start());
    }

    // A request, and what its reply must be: the status and a part of the body (the whole body when
    // `wholeBody`).
    struct Expected {
        std::string target;
        std::string body;
        bool wholeBody = true;
    };

    static void expectReply(const HttpRawClient::Reply& reply, const Expected& expected) {
        ASSERT_TRUE(reply.complete) << expected.target;
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << expected.target;
        if (expected.wholeBody) {
            EXPECT_TRUE(reply.body == expected.body) << expected.target << ": " << reply.body.size() << " bytes";
        } else {
            EXPECT_NE(reply.body.find(expected.body), std::string::npos) << expected.target << ": " << reply.body;
        }
    }

    HttpTestPort port;
    FileMediaSenders senders;
    std::unique_ptr<ScopedVodApplications> applications;
};

TEST_F(HttpHeldDiskTest, AHeldFolderHoldsOnlyTheRequestsForItsFiles) {
    struct Case {
        std::string held;                  // the folder under the root the disk holds
        std::vector<Expected> waiting;     // pipelined on one connection: held until the disk answers
        std::vector<Expected> answered;    // each on a connection of its own, meanwhile
    };
    const std::vector<Case> cases = {
        {"held",
         {{"/held/clip.mp4", kHeldClip}, {"/held/kept.txt", kKept}, {"/client/ListVodFiles/held", "clip.mp4", false}},
         {{"/free/clip.mp4", kFreeClip}, {"/index.html", kPage}, {"/client/ListVodFiles/free", "clip.mp4", false},
          {"/held/kept.txt", kKept}}},
        {"web",
         {{"/other.html", kPage}},
         {{"/held/clip.mp4", kHeldClip}, {"/client/ListVodFiles/held", "clip.mp4", false}, {"/index.html", kPage}}},
    };
    // Kept open before the disk stops: answered from memory afterwards, without a delivery line.
    expectReply(HttpRawClient(port.port()).get("/held/kept.txt"), {"/held/kept.txt", kKept});
    expectReply(HttpRawClient(port.port()).get("/index.html"), {"/index.html", kPage});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        testsupport::StalledDiskWriters stalled(port.root() + c.held);
        HttpRawClient waiting(port.port());
        std::string pipelined;
        for (const Expected& e : c.waiting) pipelined += getRequest(e.target);
        ASSERT_TRUE(waiting.send(pipelined));
        for (const Expected& e : c.answered) expectReply(HttpRawClient(port.port()).get(e.target), e);
        const uint64_t posted = HttpDeliveryLine::postedTasks();
        expectReply(HttpRawClient(port.port()).get("/index.html"), {"/index.html", kPage});
        EXPECT_EQ(HttpDeliveryLine::postedTasks(), posted) << "a kept page is answered on the event loop";
        EXPECT_FALSE(waiting.hasBytes()) << "nothing is answered before the held request";
        stalled.release();
        for (const Expected& e : c.waiting) expectReply(waiting.readReply(), e);
    }
}

// A URL handler's job for a session that has lost its connection (its client closed while the request was
// being served): nobody is left to answer, and the job, which would touch the disk, does not run on the
// handler's thread, a serving one. A session that never had a connection has it run at once.
class ConnectionlessSessionTest : public testsupport::SocketPairSessionTest {};

TEST_F(ConnectionlessSessionTest, AClosedSessionsJobRunsNowhereAndAnOpenOnesAtOnce) {
    int ran = 0;
    int answered = 0;
    auto post = [&] {
        HttpConnection::continueAfterDiskJob(session, "/data/folder", [&] { ++ran; }, [&] { ++answered; }, 1000);
        HttpConnection::continueAfterJob(session, [&] { ++ran; }, [&] { ++answered; }, 1000,
                                         BlockingJobPool::Kind::kOther);
    };
    post();
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(answered, 2);
    session->close();
    post();
    EXPECT_EQ(ran, 2) << "a closed session's job ran";
    EXPECT_EQ(answered, 2);
}

}  // namespace
