#pragma once

#include "netlib/IoBufferQueue.h"
#include "relay/RtspFrameDelivery.h"
#include "relay/SourceFailure.h"
#include "relay/SourceSight.h"

#include <atomic>
#include <cstdint>
#include <functional>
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
// used for the request and never printed.
//
// The session is opened once: a source that refuses, whose name does not resolve, that has not answered
// the DESCRIBE, SETUP and PLAY within kAnswerLimitMs, or that offers neither H.264 nor AAC has failed,
// and so has a session that ends on its own after it opened (a read that fails, the source closing the
// connection, a message that cannot be read): the client closes the session and its thread ends after
// telling its owner (whoever pulls asks again with a new client, as the media server does with a new job).
// The end of a session that brought media is logged here; that of one that brought none is left to the
// owner, whose line says what the source did and is counted in the source's run of such pulls.
//
// start, stop, addListener and removeListener are called by the owner's thread; the client thread fills
// the queues. stop returns promptly even against a server that never answers: every FFmpeg call of the
// client thread is interrupted by it.
class RtspPullClient {
public:
    static constexpr int kReceiveBufferBytes = 1000000;
    static constexpr int kReorderWindowUs = 1000000;
    static constexpr int kAnswerLimitMs = 5000;

    // Called once on the client thread when the session could not be opened or has ended on its own,
    // after failure() is set.
    using Failed = std::function<void()>;

    // `name`: the URL its log lines give the source, the job's as configured (its scheme not rewritten),
    // so that each camera has one spelling in the log; `url` without its credentials when empty.
    RtspPullClient(std::string url, bool useTcp, Failed failed = {}, std::string name = {});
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
    // What the session has brought so far (safe from any thread).
    const SourceSight& sight() const { return sight_; }
    // Whether the session has both H.264 and AAC; known before the first frame is delivered.
    bool hasSoundAndPictures() const { return delivery_.hasSoundAndPictures(); }
    // Whether the session could not be opened or has ended on its own, and then why (safe from any
    // thread once failed()).
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Whether that failure is the end of a session that had opened (not an open that failed).
    bool sessionEnded() const { return sessionEnded_.load(std::memory_order_acquire); }
    const SourceFailure& failure() const { return failure_; }

private:
    void run();
    AVFormatContext* open();
    // An open that failed: logged as the run of failures of the source counts it, then fail.
    void failToOpen(SourceFailure failure);
    void fail(SourceFailure failure);
    // Delivers what the session brings until stopped or a read fails; that read's result (0 when stopped).
    int receive(AVFormatContext& input);
    static int interrupted(void* client);

    std::string url_;         // without credentials
    std::string requestUrl_;  // as FFmpeg is asked for it, credentials included
    std::string name_;        // as the log lines give it (shown without credentials)
    std::string userName_;
    std::string password_;
    bool useTcp_;
    std::atomic<bool> stopping_{false};
    // When the source must have answered the opening requests (0 once it has), and whether that
    // interrupted them; set by the client thread, read by FFmpeg's interrupt checks.
    std::atomic<int64_t> answerDeadlineMs_{0};
    std::atomic<bool> answerLimitPassed_{false};
    Failed failedCall_;
    SourceFailure failure_;  // written by the client thread before failed_
    std::atomic<bool> failed_{false};
    std::atomic<bool> sessionEnded_{false};  // set before failed_
    SourceSight sight_;
    RtspFrameDelivery delivery_;
    std::thread thread_;
};
