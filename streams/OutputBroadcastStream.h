#pragma once

#include "streams/ClientBroadcastStream.h"
#include "streams/FrameQueue.h"
#include "streams/JobTimeline.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TransferJobSocket;

// A transcoded output of a channel ("channel/output"): every audio and video message of the source
// channel goes to the transfer program as a "StreamTransfer" job, and the frames it sends back on the
// same connection are published as this stream, which players, recorders and HLS use like any live
// stream. The first AVC and AAC sequence headers that pass are kept and sent first on every connection.
//
// Threads: the source stream's producer calls pushMessage, which only queues (FrameQueue: a transfer
// program that stops reading never holds up the source); from the first message on, a connector
// (re)opens the job connection every second, a sender writes the queued frames and a reader publishes
// what comes back (each new connection placed after what was published last, JobTimeline). Any of them
// may end the connection (TransferJobSocket::shutDown); close ends it too and wakes them all; the
// destructor joins them.
class OutputBroadcastStream : public ClientBroadcastStream {
public:
    struct OutputTimings {
        int connectPassMs = 1000;
        int ioTimeoutMs = 3000;
    };

    // `requestJson`: the output entry's JSON, the body of "StreamTransfer".
    explicit OutputBroadcastStream(std::string requestJson);
    ~OutputBroadcastStream() override;

    const char* getClassName() const override { return "OutputBroadcastStream"; }
    void close() override;
    // A message of the source stream.
    void pushMessage(BaseMessage* message) override;
    bool wantsVideoConfiguration() const override { return !m_haveVideoConfig; }
    bool wantsAudioConfiguration() const override { return !m_haveAudioConfig; }

    void setOutputTimings(const OutputTimings& timings) { m_outputTimings = timings; }
    int64_t droppedFrames() const { return m_queue.droppedFrames(); }

private:
    void connectorThread();
    void senderThread();
    void readerThread();
    // The current connection and its number (0 and null when there is none).
    std::shared_ptr<TransferJobSocket> currentConnection(uint64_t* generation);
    // Ends that connection, if it is still the current one.
    void disconnect(const std::shared_ptr<TransferJobSocket>& connection);

    const std::string m_requestJson;
    OutputTimings m_outputTimings;
    FrameQueue m_queue;
    std::atomic<bool> m_threadsStarted{false};
    std::thread m_connectorThread;
    std::thread m_senderThread;
    std::thread m_readerThread;

    // The producer keeps the first configurations; the sender reads them under m_configMutex.
    std::mutex m_configMutex;
    std::vector<uint8_t> m_videoConfig;  // m_configMutex
    std::vector<uint8_t> m_audioConfig;  // m_configMutex
    std::atomic<bool> m_haveVideoConfig{false};
    std::atomic<bool> m_haveAudioConfig{false};

    std::mutex m_connectionMutex;
    std::shared_ptr<TransferJobSocket> m_connection;  // m_connectionMutex
    uint64_t m_generation = 0;                        // m_connectionMutex: counts the connections made
    std::atomic<bool> m_connected{false};

    JobTimeline m_timeline;  // the reader only
};
