#pragma once

#include "common/InterruptibleSleep.h"
#include "netlib/IoBufferQueue.h"
#include "relay/RtspFrameDelivery.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

struct AVFormatContext;

// Pulls one RTSP URL on a thread of its own, with FFmpeg's RTSP demuxer, and hands its H.264 NAL units
// and AAC frames to every registered queue, one copy per queue, as RtspFrameDelivery makes them of the
// demuxer's packets (with their decoding times, and presentation times later than those for pictures
// that B-frames come before). Other codecs are not delivered.
//
// RTP comes interleaved on the RTSP connection or over UDP; receive buffers of 1 000 000 bytes and a
// one-second reordering window keep high-rate cameras from losing packets. Credentials in the URL are
// used for the request and never printed. A DESCRIBE that fails is tried again every 2 s for as long as
// the client runs.
//
// start, stop, addListener and removeListener are called by the owner's thread; the client thread fills
// the queues. stop returns promptly even against a server that never answers: every FFmpeg call of the
// client thread is interrupted by it.
class RtspPullClient {
public:
    static constexpr int kReceiveBufferBytes = 1000000;
    static constexpr int kReorderWindowUs = 1000000;
    static constexpr int kDescribeRetryMs = 2000;

    RtspPullClient(std::string url, bool useTcp);
    ~RtspPullClient();
    RtspPullClient(const RtspPullClient&) = delete;
    RtspPullClient& operator=(const RtspPullClient&) = delete;

    // Starts the client thread once; true.
    bool start();
    // Interrupts whatever the client thread waits for, joins it and closes the session.
    void stop();
    // The queue (not owned) receives frames until removed; remove takes the first matching entry.
    void addListener(IoBufferQueue* queue) { delivery_.addListener(queue); }
    void removeListener(IoBufferQueue* queue) { delivery_.removeListener(queue); }

    // The URL without credentials, and the credentials taken out of it ("" when none).
    const std::string& url() const { return url_; }
    const std::string& userName() const { return userName_; }
    // Platform milliseconds of the last received frame (or of construction).
    int64_t lastDataMs() const { return lastDataMs_.load(); }
    // Whether the session has both H.264 and AAC; known before the first frame is delivered.
    bool hasSoundAndPictures() const { return delivery_.hasSoundAndPictures(); }

private:
    void run();
    AVFormatContext* describe();
    void receive(AVFormatContext& input);
    // Waits before the next DESCRIBE; false at once when the client stops.
    bool pause(int milliseconds);
    static int interrupted(void* client);

    std::string url_;         // without credentials
    std::string requestUrl_;  // as FFmpeg is asked for it, credentials included
    std::string userName_;
    std::string password_;
    bool useTcp_;
    std::atomic<bool> stopping_{false};
    InterruptibleSleep stopWait_;  // the client thread's pauses and its wait for stop; woken by stop
    std::atomic<int64_t> lastDataMs_;
    RtspFrameDelivery delivery_;
    std::thread thread_;
};
