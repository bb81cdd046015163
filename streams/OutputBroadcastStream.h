#pragma once

#include "streams/ClientBroadcastStream.h"
#include "streams/FrameQueue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A transcoded output of a channel ("channel/output"): every audio and video message of the source
// channel goes to the transfer program as a "StreamTransfer" job, and the frames it sends back on the
// same connection are published as this stream, which players, recorders and HLS use like any live
// stream. The first AVC and AAC sequence headers that pass are kept and sent first on every connection.
//
// Threads: the source stream's producer calls pushMessage, which only queues (FrameQueue: a transfer
// program that stops reading never holds up the source). From the first message on, a task on the
// stream task pool does the rest in steps that never wait: a pass every second (re)opens the job
// connection when there is none, through a job on the stream peers' pool (StreamPeerJobs) since the
// connect and the job request may wait on the transfer program; each step sends the queued frames as far
// as the socket takes them and publishes what has come back (each new connection placed after what was
// published last, JobTimeline). Close, from any thread, stops the task without waiting for it: the
// connection is held by the task alone and goes with it. The destructor waits for a step in progress.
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
    struct Link;

    int64_t outputStep(Link& link);
    // The connector's pass: looks for the transfer program and starts opening a connection when none is
    // open.
    void connectPass(Link& link, int64_t nowMs);
    void takeOpened(Link& link);
    // Sends the queued frames and publishes what came back; the milliseconds until the next step.
    int64_t exchange(Link& link, int64_t nowMs);
    // False when the connection failed (it is dropped).
    bool sendQueued(Link& link, int64_t nowMs);
    int64_t readRecords(Link& link, int64_t nowMs);
    // Drops the connection; the producer queues nothing until the next one.
    void disconnect(Link& link);

    const std::string m_requestJson;
    OutputTimings m_outputTimings;
    FrameQueue m_queue;
    std::mutex m_taskMutex;
    PacedTaskPool::TaskRef m_task;  // m_taskMutex: made by the first message

    // The producer keeps the first configurations; the task reads them under m_configMutex.
    std::mutex m_configMutex;
    std::vector<uint8_t> m_videoConfig;  // m_configMutex
    std::vector<uint8_t> m_audioConfig;  // m_configMutex
    std::atomic<bool> m_haveVideoConfig{false};
    std::atomic<bool> m_haveAudioConfig{false};
    // A connection is open: the producer queues frames only then.
    std::atomic<bool> m_connected{false};
};
