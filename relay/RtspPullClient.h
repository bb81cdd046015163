#pragma once

#include "common/InterruptibleSleep.h"
#include "netlib/IoBufferQueue.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AVFormatContext;
struct AVPacket;
struct AVStream;

// Pulls one RTSP URL on a thread of its own, with FFmpeg's RTSP demuxer, and hands its H.264 NAL units
// (each behind a 00 00 00 01 start code, media kind 1; from the first IDR or in-band parameter sets on,
// the SDP's SPS and PPS before them when the source gives none in band) and AAC frames
// (behind an ADTS header made from the stream's AudioSpecificConfig, media kind 2) to every registered
// queue, one copy per queue. Each carries its decoding time in milliseconds as its capture time and dts,
// and its presentation time as pts (later than the dts for pictures that B-frames come before). Other
// codecs are not delivered.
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
    void addListener(IoBufferQueue* queue);
    void removeListener(IoBufferQueue* queue);

    // The URL without credentials, and the credentials taken out of it ("" when none).
    const std::string& url() const { return url_; }
    const std::string& userName() const { return userName_; }
    // Platform milliseconds of the last received frame (or of construction).
    int64_t lastDataMs() const { return lastDataMs_.load(); }
    // Whether the session has both H.264 and AAC; known before the first frame is delivered.
    bool hasSoundAndPictures() const { return soundAndPictures_.load(); }

private:
    // Milliseconds; a decoding time below 0 is none.
    struct FrameTimes {
        int64_t decodingMs;
        int64_t presentationMs;
    };

    void run();
    AVFormatContext* describe();
    void receive(AVFormatContext& input);
    void deliverVideo(const AVPacket& packet, const AVStream& stream, const FrameTimes& times);
    void deliverAudio(const AVPacket& packet, const AVStream& stream, const FrameTimes& times);
    void deliverNalUnits(const uint8_t* bytes, int length, const FrameTimes& times);
    void push(const uint8_t* prefix, int prefixLength, const uint8_t* bytes, int length, int kind,
              const FrameTimes& times);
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
    std::atomic<bool> soundAndPictures_{false};
    std::atomic<int64_t> lastDataMs_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<IoBufferQueue*> listeners_;  // mutex_
    bool videoStarted_ = false;              // client thread
};
