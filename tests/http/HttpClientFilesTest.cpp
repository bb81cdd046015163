// The files of a disk an HTTP client holds count with it from their open to their close, whether or not
// a range of them is in its send queue: a reply that waits for room, and the pieces of a split delivery
// that wait for their time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "http/HttpConnection.h"
#include "http/HttpUrlHandler.h"
#include "http/SplitStreamSender.h"
#include "netlib/AddressDescriptors.h"
#include "netlib/ClientFileCharge.h"
#include "netlib/EventLoops.h"
#include "netlib/IoSession.h"
#include "netlib/NioSocketAcceptor.h"
#include "tests/files/FlvBytes.h"
#include "tests/http/HttpRawClient.h"
#include "tests/http/HttpTestPort.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::eventually;

// A client that pipelines two requests for files of a disk and reads nothing: the first reply's range
// waits in its send queue, the second reply waits for room with no range queued at all. Both files count
// with the client (before, only a file with a queued range did), and go back once the client leaves.
TEST(HttpClientFiles, AFileWhoseReplyWaitsForRoomCountsThoughNoRangeOfItIsQueued) {
    HttpTestPort port;
    port.writeFile("web/a.bin", testsupport::randomBytes(4 << 20, 1));
    port.writeFile("web/b.bin", testsupport::randomBytes(4 << 20, 2));
    ASSERT_TRUE(port.start());
    const int before = ClientFileCharge::filesHeld();

    const int fd = testsupport::connectLoopback(port.port(), 30000, 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testsupport::sendEvery(fd, getRequest("/a.bin") + getRequest("/b.bin")));
    EXPECT_TRUE(eventually([&] { return ClientFileCharge::filesHeld() == before + 2; }))
        << ClientFileCharge::filesHeld() - before;
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return ClientFileCharge::filesHeld() == before; }))
        << ClientFileCharge::filesHeld() - before;
}

// Sends its piece as a split delivery does, and keeps the files of the client it sends to and the counts
// of the port's addresses.
class PieceHandler : public HttpUrlHandler {
public:
    explicit PieceHandler(std::string piece) : piece_(std::move(piece)) {}
    std::string getUrlPrefix() const override { return "/piece"; }
    void handleRequest(HTTPPacket*, IoSession* session) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            client_ = session->clientFiles();
            addresses_ = session->getAcceptor()->loops().shortage().addresses();
        }
        const std::shared_ptr<HttpConnection> connection = HttpConnection::of(session);
        if (!connection) return;
        auto sender = std::make_shared<SplitStreamSender>(*connection);
        sender->sendHead();
        sender->forwardPiece(piece_, 0);
        sender->finish();
    }
    std::shared_ptr<ClientFiles> client() {
        std::lock_guard<std::mutex> lock(mutex_);
        return client_;
    }
    std::shared_ptr<AddressDescriptors> addresses() {
        std::lock_guard<std::mutex> lock(mutex_);
        return addresses_;
    }

private:
    const std::string piece_;
    std::mutex mutex_;
    std::shared_ptr<ClientFiles> client_;           // mutex_
    std::shared_ptr<AddressDescriptors> addresses_;  // mutex_
};

// A piece of 30 s goes out at its pace: its reader holds the file between the steps, counted with the
// client and its address until the client leaves.
TEST(HttpClientFiles, ASplitPieceCountsWithItsClientWhileItsReaderHoldsIt) {
    HttpTestPort port;
    std::string piece = flvbytes::fileHeader();
    for (int t = 0; t <= 30000; t += 100) piece += flvbytes::tag(9, t, flvbytes::avcBody(t % 1000 == 0, 1, "f"));
    port.writeFile("pieces/1.ada", piece);
    auto handler = std::make_unique<PieceHandler>(port.root() + "pieces/1.ada");
    PieceHandler& pieces = *handler;
    port.handlers.install(HttpUrlHandlerRegistry::kAdmin, std::move(handler));
    ASSERT_TRUE(port.start());

    auto client = std::make_unique<HttpRawClient>(port.port());
    ASSERT_TRUE(client->send(getRequest("/piece")));
    ASSERT_TRUE(client->waitForBytes(1000)) << "the head and the first second of tags";
    const std::shared_ptr<ClientFiles> files = pieces.client();
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->held(), 1);
    // Its socket and its piece.
    EXPECT_EQ(pieces.addresses()->heldBy("127.0.0.1"), 2);
    client.reset();
    EXPECT_TRUE(eventually([&] { return files->held() == 0; })) << "the piece is closed as the client leaves";
}

}  // namespace
