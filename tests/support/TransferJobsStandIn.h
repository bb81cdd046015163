#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A stand-in for the transfer program's media jobs, for tests until the real one serves them. It speaks
// what the real program will: "Register" on the server's admin port with
// {"protocol":"TransferEngine","commandPort":N,"name":"zelkrelay.exe"} and "Ping" with its id every
// 2000 ms (registering again on any answer but "ok"; it stops when a later "Register" gets no answer), and on
// its command port the job framing (a length-prefixed command and body, no key), each job connection
// then carrying media-frame records ([u32 time][u8 type 1 video, 0 audio][u32 length][FLV tag body],
// big-endian):
// - "PullStream": reads the job's "url" with ffmpeg (`-re` for a file, `-c copy -f flv` to a pipe) and
//   sends the tags as records, sequence headers first at time 0, frames timed from its first frame;
//   or sends scripted records instead (setPullRecords).
// - "StreamTransfer": sends every record back as it came; with stopReading it reads nothing at all.
// The object runs in the test's process; all calls are safe from any thread.
class TransferJobsStandIn {
public:
    struct Record {
        uint32_t timestamp = 0;
        uint8_t type = 0;
        std::vector<uint8_t> body;
    };

    // adminPort 0: no registration (the test tells the server where the stand-in is).
    explicit TransferJobsStandIn(int adminPort = 0);
    ~TransferJobsStandIn();
    TransferJobsStandIn(const TransferJobsStandIn&) = delete;
    TransferJobsStandIn& operator=(const TransferJobsStandIn&) = delete;

    int commandPort() const { return port_; }
    // Whether "Register" was answered (the server knows the stand-in).
    bool registered() const { return registerId_ > 0; }

    // Pull jobs send these bytes (encoded records, see encode) and then hold the connection open.
    void setPullBytes(std::string bytes);
    void setStopReading(bool stop) { stopReading_ = stop; }
    // Ends every media connection now (as a transfer program that loses its source would).
    void dropConnections();
    // Refuses connections from now on, as the command port of a transfer program that stops does.
    void refuseConnections();

    int jobCount(const std::string& command) const;
    // For each "PullStream" job so far, in order of arrival, the milliseconds from its request to its first
    // record sent (-1 while none has gone): the time the stand-in itself needed to open the source, which
    // a loaded machine stretches for its ffmpeg as it would for the real program.
    std::vector<int64_t> pullStartMs() const;
    std::string lastJobBody(const std::string& command) const;
    int openConnections() const { return open_; }
    int64_t echoedRecords() const { return echoed_; }
    // The records a "StreamTransfer" job received, in order.
    std::vector<Record> receivedRecords() const;

    static std::string encode(uint32_t timestamp, uint8_t type, const std::vector<uint8_t>& body);

private:
    void acceptLoop();
    void serve(int fd);
    // `pullJob`: the index of the job's entry in pullStartMs_.
    void servePull(int fd, const std::string& body, size_t pullJob);
    void notePullStarted(size_t pullJob, std::chrono::steady_clock::time_point requested);
    void serveTransfer(int fd);
    void registrationLoop(int adminPort);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> refusing_{false};
    std::atomic<bool> stopReading_{false};
    std::atomic<int> open_{0};
    std::atomic<int64_t> echoed_{0};
    std::atomic<int> registerId_{0};

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::set<int> connections_;                    // mutex_
    std::set<int> dropped_;                        // mutex_: connections ended by dropConnections
    std::map<std::string, int> jobCounts_;         // mutex_
    std::map<std::string, std::string> lastBody_;  // mutex_
    std::vector<int64_t> pullStartMs_;             // mutex_
    std::vector<Record> received_;                 // mutex_
    std::string pullBytes_;                        // mutex_
    bool scripted_ = false;                        // mutex_

    std::thread acceptThread_;
    std::thread registrationThread_;
    std::mutex workersMutex_;
    std::vector<std::thread> workers_;
};

}  // namespace testsupport
