#include "netlib/IoSession.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "netlib/AddressDescriptors.h"
#include "netlib/ClientFileCharge.h"
#include "netlib/EventLoops.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoHandler.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/OpenedFile.h"
#include "netlib/ProtocolEncoder.h"
#include "tests/netlib/TestClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SocketPairSession.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::eventually;
using testsupport::plug;
using testsupport::zeroBytes;

// A message that says when it is deleted.
class Note : public BaseObject {
public:
    Note(std::string content, bool& deleted) : text(std::move(content)), m_deleted(deleted) {}
    ~Note() override { m_deleted = true; }
    const char* getClassName() const override { return "Note"; }
    std::string text;

private:
    bool& m_deleted;
};

// Writes a Note's text as one buffer, and an IoBuffer as it is.
class NoteEncoder : public ProtocolEncoder {
public:
    void encode(IoSession*, BaseObject* message, ProtocolEncoderOutput* output) override {
        if (std::strcmp(message->getClassName(), "IoBuffer") == 0) {
            output->write(static_cast<IoBuffer*>(message));
            return;
        }
        auto* buffer = new IoBuffer();
        buffer->putString(static_cast<Note*>(message)->text);
        output->write(buffer);
    }
};

class RecordingHandler : public IoHandler {
public:
    void exceptionCaught(IoSession*) override {}
    void sessionCreated(IoSession*) override {}
    void sessionClosed(IoSession*) override {}
    void messageReceived(IoSession*, BaseObject*) override {}
    void messageSent(IoSession*, BaseObject* message) override { sent.push_back(message); }
    std::vector<BaseObject*> sent;
};

// A session over one end of a socket pair whose other end never reads. A first large buffer (the plug)
// fills the socket and stays in flight, so everything queued afterwards stays counted in the send queue.
class IoSessionTest : public testsupport::SocketPairSessionTest {};

TEST_F(IoSessionTest, QueueOfExactlyTheByteLimitStaysOneMoreByteCloses) {
    plug(*session);
    session->enqueueWrite(zeroBytes(acceptor.maxQueuedBytes - 100));
    session->enqueueWrite(zeroBytes(100));
    EXPECT_FALSE(session->isClosed());
    EXPECT_EQ(session->getQueuedBytes(), 10485760);
    testsupport::LogCapture log;
    session->enqueueWrite(zeroBytes(1));
    EXPECT_TRUE(session->isClosed());
    EXPECT_EQ(session->getSocket(), -1);
    EXPECT_EQ(session->getQueuedBytes(), 0);
    EXPECT_EQ(session->getQueuedBuffers(), 0);
    EXPECT_TRUE(log.contains("close a connection 192.0.2.7, socket "));
    EXPECT_TRUE(log.contains("because that buffer size is too big, buffer byte size is 10485761 and buffer packet size is 3"));
    // Beside it a warning that names the limit; a connection that no protocol described is named by its
    // address and port.
    EXPECT_TRUE(log.contains("WARN the connection of 192.0.2.7 on port 1935 is cut off: 10485761 bytes in 3 buffers "
                             "wait for it, more than maxQueuedBytes (10485760 bytes)"))
        << log.text();
    session->enqueueWrite(zeroBytes(1));  // a closed session drops what arrives
    EXPECT_EQ(session->getQueuedBuffers(), 0);
}

TEST_F(IoSessionTest, TwoThousandBuffersStayTheNextCloses) {
    plug(*session);
    acceptor.maxQueuedBytes = 1 << 30;
    session->setReaderForLog("RTMP player 192.0.2.7 of live/hd");
    for (int i = 0; i < 2000; ++i) {
        session->enqueueWrite(zeroBytes(1));
    }
    EXPECT_FALSE(session->isClosed());
    EXPECT_EQ(session->getQueuedBuffers(), 2000);
    testsupport::LogCapture log;
    session->enqueueWrite(zeroBytes(1));
    EXPECT_TRUE(session->isClosed());
    const std::string warning = "RTMP player 192.0.2.7 of live/hd is cut off: 2001 bytes in 2001 buffers wait for it, "
                                "more than the 2000 buffers a connection may queue";
    EXPECT_NE(log.text().find(warning), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(warning), log.text().rfind(warning)) << "one line per cut";
}

TEST_F(IoSessionTest, ByteLimitComesFromTheAcceptor) {
    plug(*session);
    acceptor.maxQueuedBytes = 1000;
    session->enqueueWrite(zeroBytes(1000));
    EXPECT_FALSE(session->isClosed());
    session->enqueueWrite(zeroBytes(1));
    EXPECT_TRUE(session->isClosed());
}

TEST_F(IoSessionTest, CanWriteStopsShortOfTheLimits) {
    plug(*session);
    acceptor.maxQueuedBytes = 10000;
    EXPECT_TRUE(session->canWrite(9999));
    EXPECT_FALSE(session->canWrite(10000));  // reaching the limit exactly is already too much
    session->enqueueWrite(zeroBytes(5000));
    EXPECT_TRUE(session->canWrite(4999));
    EXPECT_FALSE(session->canWrite(5000));
    for (int i = 1; i < 1948; ++i) {
        session->enqueueWrite(zeroBytes(0));
    }
    EXPECT_EQ(session->getQueuedBuffers(), 1948);
    EXPECT_TRUE(session->canWrite(0));
    session->enqueueWrite(zeroBytes(0));
    EXPECT_TRUE(session->canWrite(0));  // 1949 queued
    session->enqueueWrite(zeroBytes(0));
    EXPECT_FALSE(session->canWrite(0));  // 1950 queued
}

TEST_F(IoSessionTest, WriteDeletesMessagesButNotBuffers) {
    RecordingHandler handler;
    NoteEncoder encoder;
    handler.setEncoder(&encoder);
    session->setHandler(&handler);
    plug(*session);
    bool noteDeleted = false;
    auto* note = new Note("hello", noteDeleted);
    session->write(note);
    EXPECT_TRUE(noteDeleted);
    IoBuffer* buffer = zeroBytes(7);
    session->write(buffer);  // now belongs to the send queue, which deletes it with the session
    EXPECT_EQ(handler.sent, (std::vector<BaseObject*>{note, buffer}));
    EXPECT_EQ(session->getQueuedBuffers(), 2);
    EXPECT_EQ(session->getQueuedBytes(), 5 + 7);
}

TEST_F(IoSessionTest, WriteWithoutEncoderStillTakesTheMessage) {
    bool deleted = false;
    session->write(new Note("lost", deleted));
    EXPECT_TRUE(deleted);
}

TEST_F(IoSessionTest, BuffersReachThePeerInOrder) {
    for (const char* part : {"one ", "two ", "three"}) {
        auto* buffer = new IoBuffer();
        buffer->putString(part);
        session->enqueueWrite(buffer);
    }
    char received[64] = {};
    ssize_t count = recv(peer, received, sizeof(received) - 1, 0);
    EXPECT_EQ(std::string(received, count > 0 ? static_cast<size_t>(count) : 0), "one two three");
    EXPECT_EQ(acceptor.totalBytesSent.load(), 13u);
}

// Buffers of many sizes, written faster than the peer reads, go out in parts and in batches; the
// acceptor's workers finish each send when the socket drains, and the peer gets every byte in order.
TEST_F(IoSessionTest, PartialAndGatheredSendsKeepTheOrder) {
    ASSERT_TRUE(acceptor.bind(testsupport::freeTcpPort()));
    std::string expected;
    std::mt19937 random(7);
    for (int i = 0; i < 1500; ++i) {
        int size = static_cast<int>(random() % 3000);
        if (i % 100 == 0) {
            size = 300000;  // larger than the socket takes at once
        }
        auto* buffer = new IoBuffer(size);
        for (int b = 0; b < size; ++b) {
            buffer->put(static_cast<int>((i * 31 + b) & 0xFF));
        }
        expected.append(reinterpret_cast<const char*>(buffer->array()), static_cast<size_t>(size));
        session->enqueueWrite(buffer);
    }
    EXPECT_FALSE(session->isClosed());
    std::string received;
    char chunk[65536];
    while (received.size() < expected.size()) {
        pollfd wait{peer, POLLIN, 0};
        if (poll(&wait, 1, 5000) <= 0) {
            break;
        }
        ssize_t got = recv(peer, chunk, sizeof(chunk), 0);
        if (got <= 0) {
            break;
        }
        received.append(chunk, static_cast<size_t>(got));
    }
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_TRUE(eventually([&] { return acceptor.totalBytesSent.load() == expected.size(); }));
    acceptor.stop();
}

TEST_F(IoSessionTest, CloseTwiceIsHarmless) {
    testsupport::LogCapture log;
    int socket = session->getSocket();
    session->close();
    EXPECT_EQ(session->getSocket(), -1);
    const std::string closed = "connection of 192.0.2.7 (socket " + std::to_string(socket) + ") closed by the server";
    EXPECT_TRUE(log.contains(closed));
    session->close();
    EXPECT_EQ(log.text().find(closed), log.text().rfind(closed)) << "said once";
    EXPECT_FALSE(log.contains("socket -1")) << log.text();
    char byte;
    EXPECT_EQ(recv(peer, &byte, 1, 0), 0);  // the peer sees the connection end
}

// Ended to give its descriptors back, a session lets go at once of all it queued, the file of its send in
// flight included, rather than when its loop gets to end it: the file's descriptor counts as given back,
// with its address and in the process, from that moment. Whatever is queued later is dropped, and the
// peer sees the connection end.
TEST_F(IoSessionTest, EndedForDescriptorsItLetsGoOfTheFileOfItsSendInFlightAtOnce) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("large");
    testsupport::writeWholeFile(path, testsupport::randomBytes(4 << 20, 5));
    std::shared_ptr<OpenedFile> file = OpenedFile::open(path);
    ASSERT_NE(file, nullptr);
    const std::shared_ptr<AddressDescriptors>& addresses = loops.shortage().addresses();
    const int filesBefore = ClientFileCharge::filesHeld();
    // Held by the client as an HTTP reply holds the file it sends: counted until the last copy goes.
    session->writeFileRange(ClientFileCharge::heldBy(session->clientFiles(), file), 0, file->size(), 65536, 0);
    session->enqueueWrite(zeroBytes(100));
    ASSERT_GT(session->getQueuedFileBytes(), 0);
    ASSERT_LT(session->getQueuedFileBytes(), file->size()) << "in flight: the peer's socket is full";
    ASSERT_EQ(ClientFileCharge::filesHeld(), filesBefore + 1);
    ASSERT_EQ(addresses->heldBy("192.0.2.7"), 1);

    session->endForDescriptors();
    EXPECT_TRUE(session->isClosed());
    EXPECT_EQ(ClientFileCharge::filesHeld(), filesBefore);
    EXPECT_EQ(addresses->heldBy("192.0.2.7"), 0);
    EXPECT_EQ(file.use_count(), 1) << "the test's own reference alone";
    EXPECT_EQ(session->getQueuedBytes(), 0);
    EXPECT_EQ(session->getQueuedFileBytes(), 0);
    session->enqueueWrite(zeroBytes(100));
    EXPECT_EQ(session->getQueuedBuffers(), 0);
    // What the socket took before is there to read; then the end.
    char chunk[65536];
    ssize_t got = 0;
    while ((got = recv(peer, chunk, sizeof(chunk), 0)) > 0) {
    }
    EXPECT_EQ(got, 0);
}

TEST_F(IoSessionTest, Attributes) {
    bool firstDeleted = false;
    bool secondDeleted = false;
    Note first("1", firstDeleted);
    Note second("2", secondDeleted);
    EXPECT_EQ(session->getAttribute("protocol_context"), nullptr);
    EXPECT_EQ(session->getIntAttribute("count"), 0);
    session->setAttribute("protocol_context", &first);
    session->setAttribute("protocol_context", &second);
    EXPECT_EQ(session->getAttribute("protocol_context"), &second);
    EXPECT_FALSE(firstDeleted);
    session->removeAttribute("protocol_context");
    session->removeAttribute("never set");
    EXPECT_EQ(session->getAttribute("protocol_context"), nullptr);
    EXPECT_FALSE(secondDeleted);
    session->setIntAttribute("count", -3);
    EXPECT_EQ(session->getIntAttribute("count"), -3);
    EXPECT_STREQ(session->getClassName(), "IoSession");
    EXPECT_EQ(session->getRemoteIp(), "192.0.2.7");
    EXPECT_EQ(session->getLocalPort(), 1935);
    EXPECT_EQ(session->getId(), 1);
}

}  // namespace
