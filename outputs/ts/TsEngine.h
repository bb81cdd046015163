#pragma once

#include "outputs/ts/FlvTsMuxing.h"
#include "outputs/ts/ITsSegmentSink.h"
#include "streams/ITsEngine.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class BaseMessage;
class ClientBroadcastStream;
class UdpTsTarget;

// The MPEG-TS output of one live stream. pushMessage copies each audio and video payload into the
// input queue; the mux thread turns them into chunks of transport packets (FlvTsMuxing) and hands each
// chunk, shared and never copied, to the UDP targets (datagrams of seven packets), to the HTTP-TS
// players' send queues and to the segment thread, which feeds the HLS segment writers (file writes stay
// off the mux thread).
//
// HTTP-TS players join at a segment start (PAT, PMT and a key frame) and then get every chunk while
// their send queue has room; one without room waits for the next segment start, and one that finds no
// room at kMissedStartsBeforeCut segment starts in a row is disconnected. Nothing waits for a player,
// so a slow one never holds back the others or the stream.
//
// Threads: the client calls are safe from any thread except a consumer's pushMessage; each client
// list has its own mutex, and no two of them are held at once. The destructor ends and joins both
// threads; the stream unsubscribes the engine first.
class TsEngine : public ITsEngine {
public:
    static constexpr size_t kMaxQueuedInput = 4096;
    static constexpr size_t kMaxQueuedSegmentChunks = 4096;
    static constexpr int kMissedStartsBeforeCut = 3;
    static constexpr int kPacketsPerDatagram = 7;

    // `segmentMs`: the segment length; `makeSegmentSink` makes the HLS writers (empty: no HLS).
    TsEngine(ClientBroadcastStream& stream, int64_t segmentMs, TsSegmentSinkMaker makeSegmentSink);
    ~TsEngine() override;
    TsEngine(const TsEngine&) = delete;
    TsEngine& operator=(const TsEngine&) = delete;

    void pushMessage(RTMPMessage* message, int liveId) override;

    void addUdpClient(const std::string& target) override;
    void addHlsClient(const std::string& streamPath) override;
    void removeAllUdpClients() override;
    void removeAllHlsClients() override;
    void addHttpClient(TsClient* client) override;
    void removeHttpClient(TsClient* client) override;
    int udpClientCount() override { return m_udpCount; }
    int hlsClientCount() override { return m_hlsCount; }
    int getClientCount() override { return m_udpCount + m_hlsCount + m_httpCount; }

private:
    struct Item {
        int type = 0;  // 8 audio, 9 video
        int64_t timestampMs = 0;
        std::vector<uint8_t> payload;
    };

    void queueInput(int type, int64_t timestampMs, BaseMessage* body);
    void muxThread();
    void segmentThread();
    void sendUdp(const TsChunk& chunk);
    void sendHttp(const TsChunk& chunk);
    void queueForSegments(const TsChunk& chunk);

    ClientBroadcastStream& m_stream;
    const std::string m_name;
    FlvTsMuxing m_muxing;  // mux thread
    const TsSegmentSinkMaker m_makeSegmentSink;
    std::atomic<bool> m_running{true};
    bool m_configurationQueued = false;  // pushMessage's thread

    std::mutex m_inputMutex;
    std::condition_variable m_inputReady;
    std::deque<Item> m_input;  // m_inputMutex
    bool m_inputOverflowLogged = false;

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

    std::mutex m_segmentMutex;
    std::condition_variable m_segmentReady;
    std::deque<TsChunk> m_segmentQueue;  // m_segmentMutex

    std::thread m_muxThread;
    std::thread m_segmentThread;
};
