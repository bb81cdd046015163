// Loopback benchmark of the network library: echo throughput and connection churn against a real
// NioSocketAcceptor. Not a test; run by hand from an optimised build:
//   bench_netlib_loopback [seconds per measurement, default 3]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "netlib/IoBuffer.h"
#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "netlib/NetLog.h"
#include "netlib/NioSocketAcceptor.h"

namespace {

// Sends every received buffer straight back (no decoder: the handler gets the raw bytes).
class EchoHandler : public IoHandler {
public:
    void exceptionCaught(IoSession*) override {}
    void sessionCreated(IoSession*) override {}
    void sessionClosed(IoSession*) override {}
    // Each read arrives as a raw IoBuffer. Its unread bytes are copied into a new buffer sized to
    // exactly remaining(), and that copy is queued on the same session, so the client gets back
    // byte for byte what it sent.
    void messageReceived(IoSession* session, BaseObject* message) override {
        auto* received = static_cast<IoBuffer*>(message);
        auto* copy = new IoBuffer(received->remaining());
        copy->putBuffer(received);
        session->enqueueWrite(copy);
    }
    void messageSent(IoSession*, BaseObject*) override {}
};

// Answers every received byte with a burst of small buffers, the way a live stream fans out many
// small messages to a player.
class BurstHandler : public EchoHandler {
public:
    // Each request byte is answered with 256 buffers of 128 bytes, which is 32768 bytes.
    static constexpr int buffersPerByte = 256;
    static constexpr int bufferSize = 128;
    // The library leaves Nagle's algorithm on; without this every burst would wait for a delayed ACK.
    void sessionCreated(IoSession* session) override {
        int on = 1;
        setsockopt(session->getSocket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    void messageReceived(IoSession* session, BaseObject* message) override {
        // Every unread byte counts as one request, so requests that arrive together in one read
        // are all answered. For example, 2 bytes in one read queue 2 × 256 = 512 buffers.
        int requests = static_cast<IoBuffer*>(message)->remaining();
        for (int i = 0; i < requests * buffersPerByte; ++i) {
            auto* buffer = new IoBuffer(bufferSize);
            // Every buffer carries the same filler bytes; only their count and size matter to the
            // client, which only checks the total length.
            std::memset(buffer->array(), 'b', bufferSize);
            buffer->putBytes(buffer->array(), bufferSize);
            session->enqueueWrite(buffer);
        }
    }
};

// The library logs every connection; the benchmark only wants its own numbers.
void quietLog(int, const char*) {}

// The address is zeroed, so the port is 0 and the kernel picks a free loopback port. getsockname
// reads that port back before the socket is closed, and the acceptor then binds the number.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Returns a connected loopback socket, or -1 after closing the descriptor when connect fails.
// Every caller checks for -1.
int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    // Turns Nagle's algorithm off on the client side too, so the 1-byte requests and 16 KiB blocks
    // go out without delay.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

using Clock = std::chrono::steady_clock;

// Each client keeps up to `window` bytes in flight: a writer thread sends 16 KiB blocks, a reader
// thread counts what comes back. Returns echoed bytes per second over all clients.
double echoThroughput(int port, int clients, double seconds) {
    // The window is 256 KiB, so at most 16 blocks of 16 KiB are sent but not yet echoed.
    constexpr size_t block = 16 * 1024;
    constexpr int64_t window = 256 * 1024;
    std::atomic<bool> running{true};
    std::atomic<int64_t> echoedTotal{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            int fd = connectTo(port);
            if (fd == -1) {
                return;
            }
            int64_t sent = 0;
            // The reader sets this to -1 when recv ends, which tells the writer to stop.
            int64_t received = 0;  // guarded by flow
            std::mutex flow;
            std::condition_variable drained;
            std::thread reader([&] {
                std::vector<char> buffer(64 * 1024);
                for (;;) {
                    ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
                    if (got <= 0) {
                        break;
                    }
                    // Bytes that arrive after the measurement ends are not added to the total, so
                    // they cannot inflate the rate; they still count for flow control below.
                    if (running) {
                        echoedTotal += got;
                    }
                    std::lock_guard<std::mutex> lock(flow);
                    received += got;
                    drained.notify_one();
                }
                std::lock_guard<std::mutex> lock(flow);
                received = -1;
                drained.notify_one();
            });
            std::vector<char> payload(block, 'e');
            while (running) {
                {
                    std::unique_lock<std::mutex> lock(flow);
                    // The writer sleeps while the window is full. The reader's notify after each
                    // receive wakes it once the bytes in flight drop under 256 KiB, or once the
                    // reader has ended.
                    drained.wait(lock, [&] { return received < 0 || sent - received < window || !running; });
                    if (received < 0) {
                        break;
                    }
                }
                // send may write fewer bytes than the block, so sent counts only what was
                // accepted.
                ssize_t put = send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
                if (put <= 0) {
                    break;
                }
                sent += put;
            }
            // Shutting both directions down makes the reader's recv return 0, so its loop exits
            // and join can return.
            shutdown(fd, SHUT_RDWR);
            reader.join();
            close(fd);
        });
    }
    // Timing starts after the threads are launched, so their connection setup falls inside the
    // measured interval.
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    running = false;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // The count is read before the joins, so bytes echoed during teardown are left out.
    int64_t echoed = echoedTotal.load();
    for (auto& thread : threads) {
        thread.join();
    }
    return static_cast<double>(echoed) / elapsed;
}

// Clients that ask for one burst after the other. Returns the small buffers delivered per second.
double burstRate(int port, int clients, double seconds) {
    // 256 × 128 = 32768 bytes make up one complete burst, and the buffer holds exactly one.
    constexpr size_t burstBytes = size_t{BurstHandler::buffersPerByte} * BurstHandler::bufferSize;
    std::atomic<bool> running{true};
    std::atomic<int64_t> bursts{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            int fd = connectTo(port);
            std::vector<char> buffer(burstBytes);
            while (fd != -1 && running) {
                char request = 'r';
                if (send(fd, &request, 1, MSG_NOSIGNAL) != 1) {
                    break;
                }
                size_t got = 0;
                // Reads until the whole burst has arrived, since TCP may deliver it in any number
                // of pieces. On an error or end of stream, the short count ends this client.
                while (got < burstBytes) {
                    ssize_t part = recv(fd, buffer.data() + got, burstBytes - got, 0);
                    if (part <= 0) {
                        break;
                    }
                    got += static_cast<size_t>(part);
                }
                if (got < burstBytes) {
                    break;
                }
                ++bursts;
            }
            if (fd != -1) {
                close(fd);
            }
        });
    }
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    running = false;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    int64_t done = bursts.load();
    for (auto& thread : threads) {
        thread.join();
    }
    // Bursts are turned into small buffers per second. For example, 600 bursts in 3 s give 600 ×
    // 256 / 3 = 51200 buffers/s.
    return static_cast<double>(done) * BurstHandler::buffersPerByte / elapsed;
}

// Threads that connect, exchange one byte and close, as fast as they can. Returns connections per second.
double connectionChurn(int port, int threadCount, double seconds) {
    std::atomic<bool> running{true};
    std::atomic<int64_t> completed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            // A failed connect is retried at once and is not counted.
            while (running) {
                int fd = connectTo(port);
                if (fd == -1) {
                    continue;
                }
                char byte = 'c';
                // A connection counts only when its byte comes back.
                if (send(fd, &byte, 1, MSG_NOSIGNAL) == 1 && recv(fd, &byte, 1, 0) == 1) {
                    ++completed;
                }
                close(fd);
            }
        });
    }
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    running = false;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    int64_t done = completed.load();
    for (auto& thread : threads) {
        thread.join();
    }
    return static_cast<double>(done) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    // atof returns 0 for text that is not a number, so such an argument, like a negative or zero
    // one, falls back to 3 seconds.
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (seconds <= 0) {
        seconds = 3.0;
    }
    // The quiet sink keeps the library's per-connection logging out of the output.
    setNetLogSink(&quietLog);
    EchoHandler handler;
    NioSocketAcceptor acceptor;
    acceptor.handler = &handler;
    // 64 echo clients and the churn connections stay well under this session limit.
    acceptor.maxSessions = 10000;
    int port = freePort();
    if (!acceptor.bind(port)) {
        std::fprintf(stderr, "cannot bind port %d: %s\n", port, acceptor.errorText().c_str());
        return 1;
    }
    std::printf("netlib loopback benchmark, %u processors, %.1f s per measurement\n",
                std::thread::hardware_concurrency(), seconds);
    for (int clients : {1, 16, 64}) {
        double rate = echoThroughput(port, clients, seconds);
        // The rate is in bytes per second; dividing by 2^20 gives MiB/s.
        std::printf("echo   %3d clients, 16 KiB sends, 256 KiB window: %8.1f MiB/s\n", clients, rate / (1 << 20));
    }
    BurstHandler burstHandler;
    // The burst handler gets its own acceptor on its own port, so the echo acceptor keeps
    // answering the churn measurement later.
    NioSocketAcceptor burstAcceptor;
    burstAcceptor.handler = &burstHandler;
    burstAcceptor.maxSessions = 10000;
    int burstPort = freePort();
    if (!burstAcceptor.bind(burstPort)) {
        std::fprintf(stderr, "cannot bind port %d: %s\n", burstPort, burstAcceptor.errorText().c_str());
        return 1;
    }
    for (int clients : {1, 16}) {
        double rate = burstRate(burstPort, clients, seconds);
        std::printf("burst  %3d clients, 256 buffers of 128 bytes per request: %8.0f buffers/s (%.1f MiB/s)\n", clients,
                    rate, rate * BurstHandler::bufferSize / (1 << 20));
    }
    // Churn uses only the echo port, so the burst acceptor is stopped first.
    burstAcceptor.stop();
    for (int threads : {1, 8}) {
        double rate = connectionChurn(port, threads, seconds);
        std::printf("churn  %3d threads, connect + 1-byte echo + close: %8.0f connections/s\n", threads, rate);
    }
    acceptor.stop();
    // Runs after both acceptors are stopped and every client thread has been joined.
    LazyDeleteObjectManager::getInstance()->deleteAllNow();
    return 0;
}
