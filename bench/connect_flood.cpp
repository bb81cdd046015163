// Connect-and-close flood and a small page fetched beside it. Not a test; run by bench/connect_flood.sh
// (or by hand) against any HTTP server on the loopback address:
//
//   bench_connect_flood flood --port P [--says nothing] [--addresses 10] [--rate 3300] [--seconds 20]
//                             [--threads 4]
//   bench_connect_flood page --port P [--path /page.html] [--seconds 20] [--interval-ms 20]
//
// flood: THREADS threads open connections to 127.0.0.1:P from the source addresses 127.0.0.2 onwards
// (ADDRESSES of them, in turn), RATE connections a second in all, and close each one as soon as it is
// open, after sending what --says names: nothing, an HTTP request ("http"), an RTMP client's first
// handshake block C0+C1 ("rtmp", as a current player sends it) or an RTSP OPTIONS request ("rtsp"),
// and never reading: what any remote client can do. Prints one line: connects made, the rate reached, and the connects that failed.
//
// page: another user's page: every INTERVAL ms one GET of PATH on a new connection from 127.0.0.1,
// timed from the connect to the reply's last byte. Prints one line: fetches, failures (no connection,
// no reply, a status other than 200 or a short body), and the p50, p99 and longest time in milliseconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string mode;
    int port = 0;
    std::string says = "nothing";
    int addresses = 10;
    int rate = 3300;
    int seconds = 20;
    int threads = 4;
    std::string path = "/page.html";
    int intervalMs = 20;
};

bool parse(int argc, char** argv, Options& options) {
    if (argc < 2) return false;
    options.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--port") options.port = std::atoi(value);
        else if (name == "--says") options.says = value;
        else if (name == "--addresses") options.addresses = std::atoi(value);
        else if (name == "--rate") options.rate = std::atoi(value);
        else if (name == "--seconds") options.seconds = std::atoi(value);
        else if (name == "--threads") options.threads = std::atoi(value);
        else if (name == "--path") options.path = value;
        else if (name == "--interval-ms") options.intervalMs = std::atoi(value);
        else return false;
    }
    const bool knownSaying = options.says == "nothing" || options.says == "http" || options.says == "rtmp" ||
                             options.says == "rtsp";
    return (options.mode == "flood" || options.mode == "page") && knownSaying && options.port > 0 &&
           options.addresses > 0 &&
           options.addresses < 250 && options.rate > 0 && options.seconds > 0 && options.threads > 0 &&
           options.intervalMs > 0;
}

sockaddr_in loopback(int lastByte, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(lastByte));
    return address;
}

// A socket bound to 127.0.0.`source` whose port the connect chooses, so that every source address has
// the whole ephemeral range for the server's address.
int socketFrom(int source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
    sockaddr_in local = loopback(source, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What a flood connection sends before it closes (see --says).
std::string saying(const std::string& says) {
    if (says == "http") return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (says == "rtsp") return "OPTIONS rtsp://127.0.0.1/live/flood RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    if (says == "rtmp") {
        // C0: version 3. C1: time, the player's version, 1528 bytes of the client's choice. A version other
        // than zero asks for the digest reply that current players expect, the server's dearer answer.
        std::string handshake(1 + 1536, '\0');
        handshake[0] = 3;
        const char version[] = {9, 0, 124, 2};
        for (size_t i = 0; i < sizeof(version); ++i) handshake[5 + i] = version[i];
        for (size_t i = 9; i < handshake.size(); ++i) handshake[i] = static_cast<char>(i * 31 + 7);
        return handshake;
    }
    return std::string();
}

int flood(const Options& options) {
    const std::string said = saying(options.says);
    std::atomic<int64_t> made{0};
    std::atomic<int64_t> failed{0};
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(options.seconds);
    // Each thread keeps its share of the rate on a schedule of its own.
    const double perThreadGapUs = 1e6 * options.threads / options.rate;
    std::vector<std::thread> threads;
    for (int t = 0; t < options.threads; ++t) {
        threads.emplace_back([&, t] {
            const sockaddr_in server = loopback(1, options.port);
            int64_t count = 0;
            for (;;) {
                const auto due = start + std::chrono::microseconds(static_cast<int64_t>(count * perThreadGapUs));
                if (due >= end) break;
                std::this_thread::sleep_until(due);
                const int source = 2 + static_cast<int>((count * options.threads + t) % options.addresses);
                ++count;
                const int fd = socketFrom(source);
                if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) {
                    ++failed;
                } else {
                    ++made;
                    if (!said.empty()) (void)::send(fd, said.data(), said.size(), MSG_NOSIGNAL);
                }
                if (fd >= 0) ::close(fd);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("flood (%s): %lld connects from %d addresses in %.1f s (%.0f a second), %lld failed\n",
                options.says.c_str(), static_cast<long long>(made.load()), options.addresses, elapsed,
                made.load() / elapsed, static_cast<long long>(failed.load()));
    return 0;
}

// One fetch of the page on a new connection; the milliseconds it took, or -1 when it failed.
double fetchOnce(const Options& options) {
    const auto begin = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    const sockaddr_in server = loopback(1, options.port);
    const std::string request =
        "GET " + options.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string reply;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    // Read up to the end of the body the header announces (or of the connection).
    int64_t wanted = -1;
    char chunk[16384];
    while (ok) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        reply.append(chunk, static_cast<size_t>(n));
        const size_t headerEnd = reply.find("\r\n\r\n");
        if (wanted < 0 && headerEnd != std::string::npos) {
            std::string header = reply.substr(0, headerEnd);
            std::transform(header.begin(), header.end(), header.begin(), [](unsigned char c) { return std::tolower(c); });
            const size_t field = header.find("\r\ncontent-length:");
            if (field != std::string::npos) {
                wanted = static_cast<int64_t>(headerEnd + 4) + std::atoll(reply.c_str() + field + 17);
            }
        }
        if (wanted >= 0 && static_cast<int64_t>(reply.size()) >= wanted) break;
    }
    ::close(fd);
    ok = ok && reply.compare(0, 12, "HTTP/1.1 200") == 0 && wanted >= 0 && static_cast<int64_t>(reply.size()) >= wanted;
    return ok ? std::chrono::duration<double, std::milli>(Clock::now() - begin).count() : -1;
}

int page(const Options& options) {
    std::vector<double> times;
    int64_t failures = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(options.seconds);
    for (int64_t count = 0;; ++count) {
        const auto due = start + std::chrono::milliseconds(count * options.intervalMs);
        if (due >= end) break;
        std::this_thread::sleep_until(due);
        const double ms = fetchOnce(options);
        if (ms < 0) {
            ++failures;
        } else {
            times.push_back(ms);
        }
    }
    std::sort(times.begin(), times.end());
    auto at = [&](double share) {
        return times.empty() ? 0.0 : times[std::min(times.size() - 1, static_cast<size_t>(share * times.size()))];
    };
    std::printf("page: %zu fetches, %lld failed, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", times.size(),
                static_cast<long long>(failures), at(0.50), at(0.99), times.empty() ? 0.0 : times.back());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s flood --port P [--says nothing|http|rtmp|rtsp] [--addresses 10] [--rate 3300]\n"
                     "                [--seconds 20] [--threads 4]\n"
                     "       %s page --port P [--path /page.html] [--seconds 20] [--interval-ms 20]\n",
                     argv[0], argv[0]);
        return 2;
    }
    return options.mode == "flood" ? flood(options) : page(options);
}
