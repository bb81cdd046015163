#pragma once

#include "streams/ClientBroadcastStreamWithPlayback.h"
#include "streams/JobTimeline.h"
#include "streams/MediaFrameSocket.h"
#include "streams/PulledChannelFailures.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The live stream of a pulled channel: its media come from a network source (a camera, another server,
// any URL the transfer program can open) that the transfer program opens for us. The stream asks the
// registered transfer program for the source with the job "PullStream", keeps the job connection open
// and publishes the frames it reads back like a publisher's, reconnecting for as long as the stream
// lives. Each connection is placed right after what the stream published last (JobTimeline), so
// players go on without a jump back.
//
// The pull is a task on the stream task pool: each step reads what the connection has brought and
// publishes it, never waiting for more; the connect and the job request, which may wait on the transfer
// program for the job time-out, run as a job on the stream peers' pool (StreamPeerJobs) while the steps
// look whether it has ended.
//
// The transfer program ends a job whose source it could not open at once, with a record that says
// why (a refused connection, a host name not found, no answer within its limit): the attempt has failed,
// the players waiting for the stream's first media are answered not found, and the next attempt comes
// after `connectRetryMs`. The read time-out (`ioTimeoutMs`) only ends a job that says nothing.
//
// Made by start-up for the channels that pull at once, and on demand (for a first player, or from
// another cluster node) with `m_lazy`; a lazy stream with `m_autoClose` ends when its last consumer
// leaves (push engines do not count), when an attempt fails while it has none, or when no player has
// joined or waited on it for `mediaWaitMs` (whatever started it: a request refused for want of media,
// a player that left or gave up before the first media), and leaves the stream registry. The check for
// a last consumer runs as a task too, since the last consumer leaves from a caller that must not close
// the stream; the pull's steps look for players that never came.
//
// Threads: the creator sets the settings before start. Close, from any thread, stops the pull's task
// without waiting for it: the connection, or the job opening one, is held by the task alone and goes
// with it, at once or as its step in progress ends. The destructor waits for a step in progress.
class PullBroadcastStream : public ClientBroadcastStreamWithPlayback {
public:
    // The pauses of the pull; tests shorten them.
    struct PullTimings {
        int noEngineWaitMs = 5000;
        int connectRetryMs = 1000;
        int ioTimeoutMs = 10000;
        // The wait for the first media: players wait up to this long (an RTSP DESCRIBE the longest), and
        // a lazy pull that no player has joined or waited on for this long is not wanted.
        int mediaWaitMs = kMediaWaitMs;
    };
    static constexpr int kMediaWaitMs = 12000;

    PullBroadcastStream();
    ~PullBroadcastStream() override;

    const char* getClassName() const override { return "PullBroadcastStream"; }
    void close() override;
    // The base's start, then the pull's task (once).
    bool start() override;

    void setPullTimings(const PullTimings& timings) { m_pullTimings = timings; }
    // Once the first frame has come: the transfer program sends the codec header of every track of its
    // source before the first frame of any. H.264 whose header held no parameter sets waits for the key
    // frame that brings them, as a published stream's does.
    bool knowsItsTracks() const override { return hasData() && m_framesCame.load() && !awaitsParameterSets(); }

    // Set by the creator before start.
    std::string m_pullUrl;          // the source, for the log lines
    std::string m_pullRequestJson;  // the body of "PullStream"
    bool m_lazy = false;
    bool m_autoClose = false;

protected:
    void consumerLeft() override;

private:
    struct Link;

    // The pull's step: an attempt started, its end taken, or what the connection brought published.
    int64_t pullStep(Link& link);
    int64_t startOpening(Link& link);
    int64_t takeOpened(Link& link);
    int64_t readRecords(Link& link);
    void closeWhenIdle();
    // A lazy pull with `m_autoClose` that no player has joined or waited on for `mediaWaitMs` closes;
    // whether it has. The pull's task only.
    bool closedForWantOfPlayers();
    void closeLazyPull();
    // A failed attempt of the pull, and why. It ends the waits of the players waiting for the stream's
    // first media (PullFailureNotices); a lazy pull with `m_autoClose` and no other player closes then.
    // The log counts the attempts by channel, across its streams (PulledChannelFailures), and says what
    // happens next.
    void pullFailed(const std::string& reason, pulledchannelfailures::Side side);
    // Why the attempt on `link` ended, and whose doing it was, from the read's `result` (a source-failure
    // `record` says it, and a stop record before the end that the transfer program stops).
    struct Failure {
        std::string reason;
        pulledchannelfailures::Side side = pulledchannelfailures::Side::kCamera;
    };
    Failure failureOf(const Link& link, MediaFrameRead result, const MediaFrameRecord& record) const;
    // Whether the transfer program that `link` asked is still registered (its pings come).
    static bool stillRegistered(const Link& link);
    // The connection has brought media: a run of failures of the channel ends.
    void pullWorks();
    // A line that each attempt of the pull would write (its start, its stream's close): at info level,
    // or at debug level while the channel's pull fails (a dead lazy camera is one attempt per player),
    // whose run's lines say it all.
    void logPerAttempt(const std::string& line) const;

    PullTimings m_pullTimings;
    JobTimeline m_timeline;        // the pull's task only
    int64_t m_playerSeenMs = 0;    // the pull's task only (set before it starts): a player last seen
    std::atomic<bool> m_pullStarted{false};
    std::atomic<bool> m_framesCame{false};  // set by the pull's task
    std::atomic<bool> m_inFailedRun{false};  // set by the pull's task: an attempt failed since media last came
    std::mutex m_taskMutex;
    PacedTaskPool::TaskRef m_pullTask;  // m_taskMutex

    // Taken before the stream's consumer lock (the check counts the consumers under it).
    std::mutex m_autoCloseMutex;
    // m_autoCloseMutex: the latest check; each is scheduled after the one before, whose step may still be
    // on its way out.
    PacedTaskPool::TaskRef m_autoCloseTask;
    bool m_autoClosePending = false;  // m_autoCloseMutex: a check runs and has not found a player yet
};

// A job that sends nothing for the read time-out is ended and asked again before the players waiting
// for the stream's first media give up.
static_assert(PullBroadcastStream::PullTimings{}.ioTimeoutMs < PullBroadcastStream::kMediaWaitMs,
              "a silent job is started again within the wait for media");
