/*
 * Runs a loopback TCP server that stands in for the transfer program's job port. The constructor
 * binds a free port and starts an accept thread, plus a registration thread when an admin port is
 * given. Each accepted connection gets its own worker thread, which reads a command frame and a
 * body frame, records them, then serves a pull job or a transfer job. A pull job sends scripted
 * bytes or ffmpeg output re-framed as records, and a transfer job echoes records back. mutex_
 * guards every recorded map, vector and set, and wake_ rouses threads that wait on it. The
 * destructor sets stopping_, shuts the connections, then joins the accept, registration and worker
 * threads in that order.
 */
#include "tests/support/TransferJobsStandIn.h"

#include "common/JsonText.h"
#include "tests/support/AdminPortClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace testsupport {

namespace {

// Caps on a command frame (1 MiB) and on one media record body (16 MiB); a larger announced length
// ends the connection instead of being allocated.
const uint32_t kMaxFrame = 1 << 20;
const uint32_t kMaxRecord = 16 << 20;

// Loops until exactly length bytes have arrived, retrying on EINTR; a closed peer (0) or any other
// error returns false, so a partial read never counts as success.
bool readAll(int fd, void* out, size_t length) {
    auto* next = static_cast<char*>(out);
    while (length > 0) {
        const ssize_t got = ::recv(fd, next, length, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        next += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// Same loop as readAll but with read(), since the ffmpeg output is a pipe, not a socket, and recv
// fails on a non-socket.
bool readPipe(int fd, void* out, size_t length) {
    auto* next = static_cast<char*>(out);
    while (length > 0) {
        const ssize_t got = ::read(fd, next, length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        next += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a peer that has gone away yield an error instead of a SIGPIPE that
        // would end the test process.
        const ssize_t done = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        sent += static_cast<size_t>(done);
    }
    return true;
}

// Reads `bytes` bytes, most significant first: {0x00, 0x01, 0x02} with bytes 3 gives 258.
uint32_t bigEndian(const uint8_t* in, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | in[i];
    return value;
}

// A frame is a 4-byte big-endian length, then that many bytes; an empty frame yields an empty
// string without a second read.
bool readFrame(int fd, std::string& out) {
    uint8_t header[4];
    if (!readAll(fd, header, 4)) return false;
    const uint32_t length = bigEndian(header, 4);
    if (length > kMaxFrame) return false;
    out.resize(length);
    return length == 0 || readAll(fd, &out[0], length);
}

// Tells FLV sequence headers from frames: video (tag type 9) with codec id 7, AVC, or audio (type
// 8) with sound format 10, AAC, and packet type byte 0. A body under two bytes counts as a frame.
bool isSequenceHeader(uint8_t type, const std::vector<uint8_t>& body) {
    if (body.size() < 2 || body[1] != 0) return false;
    return type == 9 ? (body[0] & 0x0F) == 7 : (body[0] >> 4) == 10;
}

}  // namespace

TransferJobsStandIn::TransferJobsStandIn(int adminPort) {
    // Binding port 0 lets the kernel pick a free loopback port, read back with getsockname; if any
    // step fails, port_ stays 0.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(listenFd_, 16) == 0 &&
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port_ = ntohs(address.sin_port);
    }
    // Threads start only after port_ is set, because registrationLoop sends port_ in its Register
    // body.
    acceptThread_ = std::thread([this] { acceptLoop(); });
    if (adminPort > 0) registrationThread_ = std::thread([this, adminPort] { registrationLoop(adminPort); });
}

TransferJobsStandIn::~TransferJobsStandIn() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Shutting the sockets unblocks workers stuck in recv; serve shuts any connection registered
    // after this, because stopping_ is already set.
    dropConnections();
    // The accept thread is joined before the workers, so no worker is appended while workers_ is
    // walked.
    if (acceptThread_.joinable()) acceptThread_.join();
    if (registrationThread_.joinable()) registrationThread_.join();
    std::lock_guard<std::mutex> lock(workersMutex_);
    for (std::thread& worker : workers_) worker.join();
    ::close(listenFd_);
}

// A 9-byte header (timestamp, type, body length, each big-endian), then the body: timestamp 1000,
// type 1 and a 3-byte body give 00 00 03 E8 01 00 00 00 03 plus the 3 bytes, 12 in all.
std::string TransferJobsStandIn::encode(uint32_t timestamp, uint8_t type, const std::vector<uint8_t>& body) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(timestamp >> shift));
    out.push_back(static_cast<char>(type));
    const auto length = static_cast<uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
    out.append(body.begin(), body.end());
    return out;
}

void TransferJobsStandIn::setPullBytes(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    pullBytes_ = std::move(bytes);
    // From now on every PullStream job sends these bytes instead of running ffmpeg; nothing here
    // sets scripted_ back to false.
    scripted_ = true;
}

void TransferJobsStandIn::dropConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    // shutdown, not close: each fd stays owned by its worker, whose reads then fail and which
    // closes it itself; dropped_ releases serveTransfer waits on these fds.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    dropped_.insert(connections_.begin(), connections_.end());
    wake_.notify_all();
}

int TransferJobsStandIn::jobCount(const std::string& command) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = jobCounts_.find(command);
    return found == jobCounts_.end() ? 0 : found->second;
}

std::string TransferJobsStandIn::lastJobBody(const std::string& command) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = lastBody_.find(command);
    return found == lastBody_.end() ? std::string() : found->second;
}

std::vector<TransferJobsStandIn::Record> TransferJobsStandIn::receivedRecords() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void TransferJobsStandIn::refuseConnections() {
    // The accept loop sees refusing_ within its poll timeout and ends, so no further connection is
    // accepted.
    refusing_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);  // it listens no more
}

void TransferJobsStandIn::acceptLoop() {
    while (!stopping_ && !refusing_) {
        pollfd entry{listenFd_, POLLIN, 0};
        // The 50 ms poll timeout lets the loop notice stopping_ or refusing_ when no connection
        // arrives.
        if (::poll(&entry, 1, 50) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(workersMutex_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void TransferJobsStandIn::serve(int fd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.insert(fd);
        // A connection accepted while the destructor is already stopping is shut at once, so its
        // worker does not block in readFrame.
        if (stopping_) ::shutdown(fd, SHUT_RDWR);
    }
    ++open_;
    std::string command;
    std::string body;
    if (readFrame(fd, command) && readFrame(fd, body)) {
        size_t pullJob = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counts and bodies are recorded for any command, including ones not served here; such
            // connections are simply closed.
            ++jobCounts_[command];
            lastBody_[command] = body;
            if (command == "PullStream") {
                // The slot is reserved at -1 on arrival, so pullStartMs() keeps arrival order even
                // when pulls start out of order.
                pullJob = pullStartMs_.size();
                pullStartMs_.push_back(-1);
            }
        }
        if (command == "PullStream") servePull(fd, body, pullJob);
        if (command == "StreamTransfer") serveTransfer(fd);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.erase(fd);
        // Also erased from dropped_, since a later connection may get the same fd number.
        dropped_.erase(fd);
    }
    --open_;
    ::close(fd);
}

std::vector<int64_t> TransferJobsStandIn::pullStartMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pullStartMs_;
}

void TransferJobsStandIn::notePullStarted(size_t pullJob, std::chrono::steady_clock::time_point requested) {
    const auto taken = std::chrono::steady_clock::now() - requested;
    std::lock_guard<std::mutex> lock(mutex_);
    // Whole milliseconds from the request, truncated: 1.9 ms reads as 1.
    pullStartMs_[pullJob] = std::chrono::duration_cast<std::chrono::milliseconds>(taken).count();
}

void TransferJobsStandIn::servePull(int fd, const std::string& body, size_t pullJob) {
    const auto requested = std::chrono::steady_clock::now();
    std::string scriptedBytes;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        scripted = scripted_;
        scriptedBytes = pullBytes_;
    }
    if (scripted) {
        notePullStarted(pullJob, requested);
        if (!sendAll(fd, scriptedBytes)) return;
        // After the scripted bytes, reads and discards until the peer closes or the connection is
        // shut, holding it open like a live source.
        char byte = 0;
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
        return;
    }
    Json::Value job;
    if (!parseJsonText(body, job) || !job["url"].isString()) return;
    const std::string url = job["url"].asString();
    std::vector<std::string> arguments = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
    // A url without a scheme is a local file, which -re makes ffmpeg read at its native rate
    // rather than as fast as it can.
    if (url.find("://") == std::string::npos) arguments.push_back("-re");
    for (const char* argument : {"-i", url.c_str(), "-c", "copy", "-f", "flv", "pipe:1"}) arguments.push_back(argument);
    int output[2];
    // O_CLOEXEC keeps both pipe ends out of the child, except the write end duplicated onto its
    // stdout.
    if (::pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned == 0) {
        uint8_t header[13];
        bool started = false;
        bool noted = false;
        uint32_t first = 0;
        // The 13 bytes skipped are the FLV file header (9) and the first previous-tag-size field
        // (4).
        bool ok = readPipe(output[0], header, sizeof(header));
        while (ok) {
            uint8_t tag[11];
            if (!readPipe(output[0], tag, sizeof(tag))) break;
            const uint32_t size = bigEndian(tag + 1, 3);
            // The 24 low bits are followed by the extended byte as bits 24-31: tag bytes 00 03 E8
            // 00 give 1000 ms.
            const uint32_t time = bigEndian(tag + 4, 3) | uint32_t(tag[7]) << 24;
            std::vector<uint8_t> tagBody(size);
            uint8_t previousSize[4];
            if ((size > 0 && !readPipe(output[0], tagBody.data(), size)) || !readPipe(output[0], previousSize, 4)) break;
            // Script-data and other tags are read through but never sent.
            if (tag[0] != 8 && tag[0] != 9) continue;
            uint32_t recordTime = 0;
            if (!isSequenceHeader(tag[0], tagBody)) {
                if (!started) {
                    started = true;
                    first = time;
                }
                // Frames are timed from the first non-header frame: frames at 5000 and 5040 ms go
                // out as 0 and 40, while sequence headers stay at 0.
                recordTime = time - first;
            }
            if (!noted) notePullStarted(pullJob, requested);
            noted = true;
            ok = sendAll(fd, encode(recordTime, tag[0] == 9 ? 1 : 0, tagBody));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(output[0]);
}

void TransferJobsStandIn::serveTransfer(int fd) {
    // With stopReading nothing is read, so the peer's sends back up; the worker waits until the
    // destructor or dropConnections releases it.
    if (stopReading_) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || dropped_.count(fd) > 0; });
        return;
    }
    while (true) {
        uint8_t header[9];
        if (!readAll(fd, header, sizeof(header))) return;
        // The record header layout matches encode: bytes 0-3 hold the timestamp, 4 the type and
        // 5-8 the body length.
        const uint32_t length = bigEndian(header + 5, 4);
        if (length > kMaxRecord) return;
        Record record;
        record.timestamp = bigEndian(header, 4);
        record.type = header[4];
        record.body.resize(length);
        if (length > 0 && !readAll(fd, record.body.data(), length)) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Stored before the echo, so receivedRecords can include a record whose echo then
            // failed; echoed_ counts only sent ones.
            received_.push_back(record);
        }
        if (!sendAll(fd, encode(record.timestamp, record.type, record.body))) return;
        ++echoed_;
    }
}

void TransferJobsStandIn::registrationLoop(int adminPort) {
    const std::string registration =
        "{\"protocol\":\"TransferEngine\",\"commandPort\":" + std::to_string(port_) + ",\"name\":\"zelkrelay.exe\"}";
    // The first registration is tried for a few seconds: on a busy machine a connection can fail now and
    // then. Later, a "Register" without an answer ends the stand-in, as it ends the transfer program.
    int firstAttempts = 20;
    // The lock is held whenever stopping_ is checked or waited on, so the destructor's notify
    // cannot fall between check and wait.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        if (registerId_ == 0) {
            std::optional<std::string> id = adminRequest(adminPort, "Register", registration);
            // There are 20 attempts in all, with 19 sleeps of 500 ms; after a success
            // firstAttempts is 0, so the decrement goes negative and any later failure returns.
            if (!id && --firstAttempts > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                lock.lock();
                continue;
            }
            if (!id) return;  // nobody answers: the program ends
            firstAttempts = 0;
            registerId_ = std::atoi(id->c_str());
        } else {
            std::optional<std::string> answer = adminRequest(adminPort, "Ping", std::to_string(registerId_.load()));
            // Any reply but "ok", or none, clears the id, so the next pass registers again without
            // the 2000 ms wait.
            if (!answer || *answer != "ok") registerId_ = 0;
        }
        lock.lock();
        // Waits only while registered; the 2000 ms Ping period is cut short when the destructor
        // notifies.
        if (registerId_ != 0) wake_.wait_for(lock, std::chrono::milliseconds(2000), [this] { return stopping_.load(); });
    }
}

}  // namespace testsupport
