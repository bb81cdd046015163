// One client of an HTTP port for the fuzz targets that feed the port's handler: a session on one end of
// a socket pair, with the connection the handler gives it, on the acceptor's loops (the acceptor is not
// bound: it only lends its loops and limits). The target reads and drops what the server sends on the
// other end. The client hangs up when it goes: the session ends as its loop ends one, and it and what
// it left to deferred deletion are deleted before the destructor returns.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/BlockingJobPool.h"
#include "fuzz/MemorySession.h"
#include "http/HTTPIoHandler.h"
#include "http/HttpDeliveryLine.h"
#include "http/HttpProtocolDecoder.h"
#include "netlib/EventLoops.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/ProtocolDecoder.h"

namespace fuzzsupport {

class HttpPortClient {
public:
    // `handler` has `decoder` set; none is owned. `waitLimit` bounds each wait for the connection to
    // finish what the bytes asked for before the client goes on anyway (a reply that waits for room the
    // client never makes, a paced reply): it counts from when the blocking pool last had a job under way
    // (a download, a remote check), which the input asked for and which ends on its own.
    HttpPortClient(HTTPIoHandler& handler, HttpProtocolDecoder& decoder, NioSocketAcceptor& acceptor,
                   std::chrono::milliseconds waitLimit)
        : m_handler(handler), m_decoder(decoder), m_acceptor(acceptor), m_waitLimit(waitLimit) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, m_pair) != 0) std::abort();
        m_session = new IoSession(m_pair[0], &acceptor, 1, "192.0.2.1", 8080);
        m_session->setHandler(&handler);
        handler.sessionCreated(m_session);
    }
    HttpPortClient(const HttpPortClient&) = delete;
    HttpPortClient& operator=(const HttpPortClient&) = delete;

    // One receive of the bytes on the session's loop; then waits until the connection has done what
    // they asked for, or has closed.
    void send(const uint8_t* bytes, size_t length) {
        if (length == 0) return;
        auto received = std::make_shared<std::atomic<bool>>(false);
        m_session->runOnWorker([this, data = std::string(reinterpret_cast<const char*>(bytes), length), received] {
            receive(data);
            received->store(true);
        });
        waitFor([&] {
            return m_session->isClosed() || (received->load() && HttpDeliveryLine::busyLines() == 0 &&
                                             !m_session->isReceivePaused() && m_session->getQueuedBuffers() == 0);
        });
    }

    ~HttpPortClient() {
        m_session->shutdownSocket();
        EventLoops& loops = m_acceptor.loops();
        loops.waitForRounds();  // nothing of the session runs on the loop any more
        m_session->endConnection();
        loops.forget(m_session);
        m_handler.sessionClosed(m_session);
        m_session->clearWriteQueue();
        // The connection goes to deferred deletion once its line's last step or job has ended, and lets
        // go of the session then.
        LazyDeleteObjectManager& deferred = *LazyDeleteObjectManager::getInstance();
        waitFor([&] {
            deferred.deleteAllNow();
            return !m_session->isHeld();
        });
        if (m_session->isHeld()) {
            deferred.add(m_session);  // deleted by a later input's clean-up once let go of
        } else {
            delete m_session;
        }
        ::close(m_pair[1]);
        deleteEndedObjects();
    }

private:
    // What the receive side does with bytes read from the socket.
    void receive(const std::string& data) {
        if (m_session->isClosed() || m_session->isReceivePaused()) return;  // not read
        IoBuffer buffer(static_cast<int>(data.size()));
        std::memcpy(buffer.reserveTail(static_cast<int>(data.size())), data.data(), data.size());
        buffer.commitWritten(static_cast<int>(data.size()));
        ProtocolDecoderOutput output(m_session, &m_handler);
        m_decoder.decode(m_session, &buffer, &output);
        m_session->countReceived(static_cast<int>(data.size()));
    }

    // Reads and drops what the server sends until `done` holds or the limit has passed: waitLimit since
    // the blocking pool's last job, and kLongestWait in all.
    template <typename Done>
    void waitFor(Done done) {
        const auto start = std::chrono::steady_clock::now();
        auto limit = start + m_waitLimit;
        char sink[65536];
        for (;;) {
            while (::read(m_pair[1], sink, sizeof(sink)) > 0) {
            }
            if (done()) return;
            const auto now = std::chrono::steady_clock::now();
            if (BlockingJobPool::shared().unfinishedJobs() > 0) limit = now + m_waitLimit;
            if (now > limit || now > start + kLongestWait) return;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    // Longer than any job of the pool runs for an input.
    static constexpr std::chrono::seconds kLongestWait{30};

    HTTPIoHandler& m_handler;
    HttpProtocolDecoder& m_decoder;
    NioSocketAcceptor& m_acceptor;
    const std::chrono::milliseconds m_waitLimit;
    int m_pair[2] = {-1, -1};
    IoSession* m_session = nullptr;
};

}  // namespace fuzzsupport
