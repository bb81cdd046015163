#pragma once

#include "common/PacedTaskPool.h"
#include "outputs/ts/FlvTsMuxing.h"
#include "outputs/ts/ITsSegmentSink.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TsClient;
class UdpTsTarget;

// What a TsEngine's work on the stream task pool uses: the input queue, the muxing and the client
// lists. The mux task turns the queued input into chunks of transport packets (FlvTsMuxing) and hands
// each chunk, shared and never copied, to the UDP targets (datagrams of seven packets), to the HTTP-TS
// players' send queues and to the HLS segment writers, in the same step: a writer only gathers the
// chunks and hands its files to the disk writers, so it never holds up the players, and a task of its
// own would cost a thread's wake-up per chunk. A writer that takes no more (its folder was refused) is
// let go by the step that finds it so.
//
// The task runs only while its queue has something: queueing into an idle queue schedules it, and it
// ends once the queue is empty. A step takes a bounded number of items and then lets the other streams'
// steps go first. Nothing in a step waits for a client: UDP sends do not block, and a player's send
// queue takes a chunk or the player skips it.
//
// HTTP-TS players join at a segment start (PAT, PMT and a key frame) and then get every chunk while
// their send queue has room; one without room waits for the next segment start, and one that finds no
// room at kMissedStartsBeforeCut segment starts in a row is disconnected.
//
// Ownership: the engine and the steps of its tasks each hold the core by a counted reference, so that a
// step still running when the engine closes (the closer may be a network loop, which must not wait for
// it) finishes on what it holds. close() lets go of the clients, so that a step never reaches a player
// after it: a step in progress holds the list's lock while it sends.
//
// Threads: everything from any thread, except that queueInput is called by one thread at a time (the
// stream's delivery line) and close once. Each client list has its own mutex, and no two of them are
// held at once.
class TsEngineCore : public std::enable_shared_from_this<TsEngineCore> {
public:
    static constexpr size_t kMaxQueuedInput = 4096;
    static constexpr int kMissedStartsBeforeCut = 3;
    static constexpr int kPacketsPerDatagram = 7;
    // Enough that a step is worth its scheduling, few enough that a burst on one stream (a late
    // joiner's cached frames) does not hold a pool thread while the other streams wait.
    static constexpr int kItemsPerStep = 32;

    // One audio or video payload of the stream, copied off the delivery line.
    struct Input {
        int type = 0;  // MessageType::kAudio or kVideo
        int64_t timestampMs = 0;
        // The stream's AAC layout at the time, for audio without a configuration of its own.
        int aacSampleIndex = 0;
        int aacChannels = 0;
        std::vector<uint8_t> payload;
    };

    TsEngineCore(std::string name, int64_t segmentMs, TsSegmentSinkMaker makeSegmentSink);
    ~TsEngineCore();
    TsEngineCore(const TsEngineCore&) = delete;
    TsEngineCore& operator=(const TsEngineCore&) = delete;

    void queueInput(Input input);
    // The tasks start no more steps, and the UDP targets, HTTP-TS players and HLS writers are let go
    // (a segment write in progress finishes first, so that a later engine of the same stream path never
    // writes beside this one's).
    void close();

    void addUdpClient(const std::string& target);
    void addHlsClient(const std::string& streamPath);
    void removeAllUdpClients();
    void removeAllHlsClients();
    void addHttpClient(TsClient* client);
    void removeHttpClient(TsClient* client);
    int udpClientCount() const { return m_udpCount; }
    int hlsClientCount() const { return m_hlsCount; }
    int httpClientCount() const { return m_httpCount; }

private:
    int64_t muxStep();
    void mux(const Input& input);
    void sendUdp(const TsChunk& chunk);
    void sendHttp(const TsChunk& chunk);
    // Hands the chunk to the HLS segment writers.
    void feedSegments(const TsChunk& chunk);

    const std::string m_name;
    FlvTsMuxing m_muxing;  // the mux steps
    const TsSegmentSinkMaker m_makeSegmentSink;

    std::atomic<bool> m_closed{false};
    std::mutex m_inputMutex;
    std::deque<Input> m_input;  // m_inputMutex
    bool m_inputOverflowLogged = false;  // m_inputMutex
    // m_inputMutex: the mux task is scheduled or running, and will look at the queue again.
    bool m_muxBusy = false;
    PacedTaskPool::TaskRef m_muxTask;  // m_inputMutex

    std::mutex m_udpMutex;
    std::map<std::string, std::unique_ptr<UdpTsTarget>> m_udp;  // m_udpMutex
    std::vector<uint8_t> m_datagram;                            // m_udpMutex
    std::mutex m_httpMutex;
    std::vector<TsClient*> m_http;  // m_httpMutex; not owned
    std::mutex m_hlsMutex;
    std::map<std::string, std::unique_ptr<ITsSegmentSink>> m_hls;  // m_hlsMutex
    std::atomic<int> m_udpCount{0};
    std::atomic<int> m_hlsCount{0};
    std::atomic<int> m_httpCount{0};
};
