/*
 * Tests UdpSocketServer against a real loopback UDP client. A recording handler is attached with
 * setHandler and the server binds a free port. Each datagram that gets through reaches
 * messageReceived, which records it under a mutex and wakes waitFor. The tests then check the
 * recorded list. The handler owns each datagram it is handed and deletes it, also on the path that
 * throws.
 */
#include "netlib/UdpSocketServer.h"

#include "netlib/IoBuffer.h"
#include "netlib/UDPIoHandler.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackUdpClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One recorded datagram: its bytes, the buffer's limit (its length), and the sender's port and
// IPv4 address, both in host byte order.
struct Received {
    std::string bytes;
    int limit = 0;
    uint16_t port = 0;
    uint32_t ip = 0;
};

// Keeps every datagram it is given, and answers "echo:" + the bytes when asked to.
class RecordingHandler : public UDPIoHandler {
public:
    void messageReceived(IoBuffer* datagram, const sockaddr* from) override {
        // A five-byte datagram reading "throw" makes the handler throw. The buffer is deleted
        // first because the handler owns every datagram it is given.
        if (datagram->limit() == 5 && std::memcmp(datagram->array(), "throw", 5) == 0) {
            delete datagram;
            throw std::runtime_error("datagram refused");
        }
        // The sender is read as sockaddr_in, so this handler only handles IPv4 senders.
        const auto* source = reinterpret_cast<const sockaddr_in*>(from);
        Received entry{
            std::string(reinterpret_cast<const char*>(datagram->array()), static_cast<size_t>(datagram->limit())),
            datagram->limit(), ntohs(source->sin_port), ntohl(source->sin_addr.s_addr)};
        // The reply is sent before the entry is recorded. send is handed the new buffer, as the
        // test without a server shows by expecting it deleted.
        if (echo) {
            auto* answer = new IoBuffer();
            answer->putString("echo:" + entry.bytes);
            send(answer, from);
        }
        delete datagram;
        // Pushing and notifying under the lock lets waitFor's predicate see the new size without
        // missing a wakeup.
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(entry);
        arrived.notify_all();
    }

    // Waits until `count` datagrams have arrived (up to 30 s: loopback datagrams arrive, however late).
    std::vector<Received> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // On timeout it returns whatever arrived, so the tests check the size with ASSERT_EQ
        // rather than relying on the wait.
        arrived.wait_for(lock, std::chrono::seconds(30), [&] { return received.size() >= count; });
        return received;
    }

    bool echo = false;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Received> received;
};

}  // namespace

TEST(UdpSocketServer, HandsEachDatagramWithItsSenderInArrivalOrder) {
    RecordingHandler handler;
    UdpSocketServer server;
    server.setHandler(&handler);
    EXPECT_EQ(handler.server(), &server);
    const uint16_t port = testsupport::freeUdpPort();
    ASSERT_TRUE(server.bind(port));
    testsupport::LoopbackUdpClient client;
    client.sendTo(port, "a");
    client.sendTo(port, std::string(1024, 'x'));
    // push_back keeps arrival order, so index 0 is the first datagram sent.
    const std::vector<Received> received = handler.waitFor(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].bytes, "a");
    EXPECT_EQ(received[0].limit, 1);
    EXPECT_EQ(received[0].port, client.port());
    EXPECT_EQ(received[0].ip, INADDR_LOOPBACK);
    // 1024 bytes arrive in full, while the next test expects 1025 to be dropped.
    EXPECT_EQ(received[1].limit, 1024);
}

TEST(UdpSocketServer, EmptyAndOversizedDatagramsAreSkippedAndTheServerKeepsListening) {
    RecordingHandler handler;
    UdpSocketServer server;
    server.setHandler(&handler);
    const uint16_t port = testsupport::freeUdpPort();
    ASSERT_TRUE(server.bind(port));
    testsupport::LoopbackUdpClient client;
    // If any of the empty, 1025-byte or 1500-byte datagrams reached the handler, it would be
    // recorded first. Getting "still here" as the one entry shows all three were skipped.
    client.sendTo(port, "");
    client.sendTo(port, std::string(1025, 'y'));
    client.sendTo(port, std::string(1500, 'z'));
    client.sendTo(port, "still here");
    const std::vector<Received> received = handler.waitFor(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].bytes, "still here");
}

TEST(UdpSocketServer, RepliesGoOutOnTheServersSocket) {
    RecordingHandler handler;
    handler.echo = true;
    UdpSocketServer server;
    server.setHandler(&handler);
    const uint16_t port = testsupport::freeUdpPort();
    ASSERT_TRUE(server.bind(port));
    testsupport::LoopbackUdpClient client;
    client.sendTo(port, "hi");
    // The echo must reach the port the client sent from, so it has to leave from the server's
    // bound socket.
    EXPECT_EQ(client.receive(30000), "echo:hi");
}

TEST(UdpSocketServer, BindOnAPortInUseFails) {
    UdpSocketServer first;
    const uint16_t port = testsupport::freeUdpPort();
    ASSERT_TRUE(first.bind(port));
    UdpSocketServer second;
    // The first server still holds the port here, so the second bind must fail and report the
    // error text.
    EXPECT_FALSE(second.bind(port));
    EXPECT_EQ(second.errorText(), "error when bind port");
}

TEST(UdpSocketServer, AHandlerWithoutServerOnlyDeletesWhatItSends) {
    RecordingHandler handler;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // With no server set, send cannot send anything and only frees the buffer.
    handler.send(new IoBuffer(), reinterpret_cast<const sockaddr*>(&to));  // LeakSanitizer checks the delete
    EXPECT_EQ(handler.server(), nullptr);
}

TEST(UdpSocketServer, AHandlerThatThrowsLosesThatDatagramOnly) {
    testsupport::LogCapture log;
    RecordingHandler handler;
    UdpSocketServer server;
    server.setHandler(&handler);
    const uint16_t port = testsupport::freeUdpPort();
    ASSERT_TRUE(server.bind(port));
    testsupport::LoopbackUdpClient client;
    // The datagram after the thrown one must still arrive, and the drop is logged with the sender,
    // the port and the exception's message.
    client.sendTo(port, "throw");
    client.sendTo(port, "after");
    std::vector<Received> got = handler.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, "after");
    EXPECT_TRUE(log.contains("a datagram from 127.0.0.1 on port " + std::to_string(port) +
                             " was dropped: datagram refused"));
}
