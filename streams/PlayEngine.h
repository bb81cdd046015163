#pragma once

#include "common/OwnedCount.h"
#include "common/PacedTaskPool.h"
#include "media/IConsumer.h"
#include "media/IPlayEngine.h"
#include "media/RTMPMessage.h"
#include "media/VideoFrameDropper.h"
#include "streams/LiveVideoShedding.h"
#include "streams/IRtmpConnection.h"
#include "streams/MessageInput.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class BaseMessage;
class ClientBroadcastStream;
class ClientFiles;
class IPlayConnection;
class IoSession;
class MessageOutput;
class Status;
class Stream;
struct PlayChannel;

// The RTMP player of one play request.
//
// Live: finds the live stream that the client asks for (the published one, else the channel's always-on
// stream, else the preset stand-by stream, else one made on demand: a job makes it while the play holds
// no thread, and its end resumes the play among the connection's own callbacks), announces the play,
// sends the
// stream's headers and then forwards every message the stream delivers, on one continuous timeline, to
// the client's chunk streams. A client whose send queue holds more than half of max_buffer_size, or lags
// more than 30 s behind, loses video up to a key frame once it has caught up (LiveVideoShedding).
// A channel with time-shift files is played on the timeline of the clock hour (its metadata say 3600 s):
// a seek more than 10 s back reads the hour's time-shift file from the key frame after the position,
// about 6 s at once and then 1 s per wall-clock second; a seek forward returns to live; pause leaves
// the live stream and resume seeks. Other live streams return to the live edge on any seek.
//
// VOD: the sender, a task of the shared pacing pool (PacedTaskPool) whose steps run on the disk threads
// (scheduleOnDisk, named by the file's path), reads the file through a MessageInput and sends it at
// playback speed, at most 2000 ms ahead of the time since it started (in batches: a step sends what has
// become due during the last quarter of a second, then asks to run again when the next message is due);
// at the end of the file it sends StreamEOF and "NetStream.Play.Stop". Pause stops the sender, Resume
// starts it again, Seek moves the file to the key frame before the position and plays on from it (or,
// while paused, shows that key frame only). The file is opened, read, seeked and closed only on the disk
// threads, never on the client's network thread nor on the pacing pool's threads, so that a disk that does
// not answer holds up only the players of its own files; players of files add no thread.
//
// Advertisement: a channel or VOD application with `enableAdv` first asks the advertisement endpoint
// for a file (a POST of the application, live name and client address, on a small pool of its own so
// that a slow endpoint holds up no player's pacing), plays it paced like VOD by steps on the disk
// threads, and then the requested content.
//
// The engine is subscribed to at most one stream at a time (the streams' subscription record keeps it
// so): a new play and a return to live leave the stream it was on before anything of the new one is sent,
// and Stop and Close leave whatever stream it is on, so that no stream keeps an engine that is gone.
//
// Threads: Play, Stop, Seek, Pause, Resume and Close run on the client's RTMP thread (Close possibly also
// on the thread that ends the connection); pushMessage on the stream's delivering thread. Three kinds of
// task run on the pools, each with at most one current run per engine: the wait, which looks for the
// first data of a stream that has none yet; the sender, which plays a file or a time-shift file (its
// steps on the disk threads); and the advert (its pacing steps on the disk threads). Play, Stop, Seek and
// Close end them without waiting for a sender's or an advert's step in progress (a slow read, a disk that
// does not answer, the endpoint's answer), since they run on an event loop: each run has a number, and a
// step sends only under its kind's lock while its run is the current one, so nothing of a stopped run
// goes out after the stop has returned; a step still reading drops what it read. A sender run of a seek, a
// resume or a time-shift seek starts only once the step of the one before it has ended, since both read the
// same file; a run that has waited for it the disk threads' give-up time (behind a read the disk does not
// answer) ends, and the player is told as when its own read is given up, and a run stopped before its first
// step makes way for the next, so that however often the client seeks meanwhile one run waits. A play of a
// file brings a reader of its own and starts at once, whatever a read of the file before still waits for;
// the run it replaces, when its read still waits in its disk's line, is withdrawn from there, so that a
// stream whose plays follow each other keeps one waiting read, and only the play not replaced is answered
// (its media, or StreamNotFound when its own read is given up). The
// wait is cancelled (a cancel waits for a step in progress, which only looks streams up). The advert is stopped
// first, since it may start the others; none starts after Close. The engine is freed by the last of its
// holders to let go, at once: the play-side stream's PlayEngineHolder, which closes it first, and every task
// and callback of it (Hold, let go by the pool only after the task's step has returned, so that no step runs
// on, nor stops its own task from, a freed engine). A file's reader is held by the
// engine and by the steps that read it (VodRead, TimeShiftRead), and is closed on the disk threads once
// the last of them lets go (closedOnDisk); from its open until then, pauses included, its file counts with
// the client's session and address (ClientFileCharge). Players add no thread. The engine is never subscribed while
// Play or Seek changes its timeline: leaving a stream returns only once a delivery in progress has
// finished.
class PlayEngine : public IConsumer, public IPlayEngine {
public:
    struct Timings {
        int waitPollMs = 1000;    // how often the wait looks for the stream's first data
        int waitLimitMs = 10000;  // after this the client gets NetStream.Play.StreamNotFound
    };
    static constexpr uint64_t kMaxSendLagMs = 30000;
    // A time-shift seek (or play start) less than this before now in the hour plays live.
    static constexpr int64_t kLiveEdgeMs = 10000;
    // kLiveEdgeMs, or the shorter edge the end-to-end tests set (a seek behind the edge needs that much of
    // the hour's file, which a test would otherwise wait for).
    static int64_t liveEdgeMs();

    // Neither is owned: the stream owns the engine (through a PlayEngineHolder, the only one that may
    // let go of it) and outlives its holder's Close; the connection outlives the engine (its tasks hold it).
    PlayEngine(Stream& stream, IPlayConnection* connection);
    PlayEngine(const PlayEngine&) = delete;
    PlayEngine& operator=(const PlayEngine&) = delete;

    const char* getClassName() const override { return "PlayEngine"; }

    void start() override;
    PlayStart Play(PlayAnswer later) override;
    void Seek(int milliseconds) override;
    void Pause() override;
    void Resume(int milliseconds) override;
    // Ends the current play: cancels the sender and the wait and leaves the live stream. The
    // stream calls it before it replaces the play item.
    void Stop() override;
    // Stop, and nothing plays afterwards; further deliveries are ignored. Idempotent.
    void Close() override;
    void pushMessage(RTMPMessage* message, int liveId) override;

    void setTimings(const Timings& timings) { m_timings = timings; }
    bool isPaused() const { return m_paused; }
    // Whether a VOD or time-shift sender is running (tests).
    bool isSending();
    // Engines that exist now (the RTMP session fuzz target and the tests check that an ended connection
    // leaves none once nothing holds them).
    static int liveEngines() { return s_liveEngines.load(); }

private:
    friend class PlayEngineHolder;
    // Only by the last holder (OwnedCount): the owner's PlayEngineHolder or a task's Hold.
    ~PlayEngine() override;

    // What the sender does when it starts: read the time-shift file (timeShift), or the VOD file after a
    // seek (seekTo >= 0), while paused only showing the key frame it finds there.
    struct SenderJob {
        int seekTo = -1;
        bool previewOnly = false;
        // A play that starts at seekTo: the file's metadata and decoder configurations go first.
        bool withHead = false;
        // A new position or play: the message the file's reader holds back for its time is dropped.
        bool dropHeld = false;
        // A play: the run reads a reader of its own, which no run before it has read.
        bool newReader = false;
        bool timeShift = false;
        int timeShiftSecond = 0;  // the time-shift reader starts after this second of the hour
    };
    // Where the stream whose headers went out last is found again (a seek returns to it).
    enum class PlayedFrom { kNone, kRegistry, kAlwaysOn, kPreset };
    // What the tasks keep between their steps (defined beside the steps; VodRead, shared by the VOD path
    // and the advert, below the class).
    struct VodRead;
    struct TimeShiftRead;
    struct AdvertPlay;
    struct StreamWait;
    // Counts a task of the engine as a holder while it may run a step.
    class Hold;

    // The live stream of the channel: joined, waited for (a pull without data yet), or asked for on
    // demand, whose creation resumes the play later among the connection's own callbacks (kLater; then
    // `later` is told the outcome). `attempt` counts the look-ups of this play so far. A stream that
    // closes as the engine joins it refuses it, and the engine looks again (joinLookingAgain).
    PlayStart playLive(const std::string& app, const std::string& name, int attempt, PlayAnswer later);
    // What one look for the channel's live stream found: the stream to join and where it was found
    // (null when there is none), or a stream to wait for (a pull without data yet), or the channel's
    // refusal (its liveProperty).
    struct LiveChoice {
        std::shared_ptr<ClientBroadcastStream> stream;
        PlayedFrom from = PlayedFrom::kNone;
        // The published stream, without media yet, that the always-on stream stands in for.
        std::shared_ptr<ClientBroadcastStream> standsInFor;
        std::shared_ptr<ClientBroadcastStream> waitFor;
        bool mayNotPlay = false;
    };
    LiveChoice chooseLiveStream(const std::string& app, const std::string& name, const PlayChannel& channel);
    // Asks for the channel's stream on demand; its creation goes on with the next attempt of the play,
    // or answers the play withdrawn when it has been stopped, replaced or closed meanwhile. False when no
    // stream can be made.
    bool askStreamOnDemand(const std::string& app, const std::string& name, int attempt, PlayAnswer later);
    // Tells the client that the channel is not published (StreamNotFound) and logs it.
    PlayStart refuseUnpublished(const std::string& app, const std::string& name);
    bool playFolderStream(const std::string& app, const std::string& name);
    // The channel's always-on stream while nobody publishes, or null.
    std::shared_ptr<ClientBroadcastStream> alwaysOnStream(const std::string& app, const std::string& name);
    // Subscribes to the stream and, as it takes the engine, announces the play of `name` and sends the
    // stream's headers (with the time-shift metadata first for a channel with time-shift files); a
    // play that starts in the hour's time-shift file sends them and starts its sender instead. With
    // `standsInFor`, the always-on stream is joined only while that publication has not taken its
    // players over. False, with nothing sent, when the stream refused the engine. The engine is not
    // subscribed anywhere when it is called.
    bool joinStream(ClientBroadcastStream& stream, PlayedFrom from, const std::string& name,
                    const ClientBroadcastStream* standsInFor);
    std::shared_ptr<ClientBroadcastStream> playedStream();
    // Subscribes the engine to the stream (which takes it off any other), running `beforeFirst` as the
    // stream takes it, unless Close has begun (true then, nothing done); false when the stream refused.
    bool subscribeTo(ClientBroadcastStream& stream, const std::function<void()>& beforeFirst,
                     const ClientBroadcastStream* standsInFor);
    // Takes the engine off whatever stream it is subscribed to.
    void leaveStream();
    void sendStreamHeaders(ClientBroadcastStream& stream, PlayedFrom from, bool timeShift);
    // Sends a message at its own time (a file's), or at `sourceTime` (a live message's time on this
    // consumer's timeline), each moved onto the client's timeline.
    void sendMessage(RTMPMessage* envelope);
    void sendMessage(RTMPMessage* envelope, int32_t sourceTime);
    void pushToOutput(BaseMessage* message);
    // Names the player ("RTMP player <address> of <app>/<name>"), for the lines about its video being shed
    // and about its session being cut off.
    void describePlayer(IoSession& session);
    void sendStatus(Status* status);
    void sendControl(int eventType);
    void sendStreamBegin();
    void sendStreamEOF();
    void sendPlayReset(const std::string& name);
    void sendPlayStart(const std::string& name);
    void sendSeekNotify(const std::string& name);
    void sendPauseNotify(const std::string& name);
    void sendUnpauseNotify(const std::string& name);
    void sendPlayStop(const std::string& name);
    void sendStreamNotFound(const std::string& name);
    void announcePlay(const std::string& name);
    // Back to the channel's stream of now (looked for again when it closes meanwhile); false when there
    // is none.
    bool returnToLive(int64_t positionInHour);
    void touchUser();

    // Time-shift (PlayEngineTimeShift.cpp).
    void sendTimeShiftMetaData();
    void pauseLive();
    // Whether a play request's start (milliseconds into the hour) on a channel with time-shift files
    // plays the hour's file from there, as after a seek back, instead of the live stream: not for no
    // start or one at the live edge.
    static bool startsInTimeShift(int milliseconds);
    void startTimeShiftAt(int milliseconds);
    // The data file of this hour in the time-shift files of the stream played last.
    std::string timeShiftFile();
    // The sender of a time-shift seek (run `run`): the hour's file `file` from the key frame after the
    // job's second, about 6 s at once and then a second's records whenever the second of the clock changes.
    PacedTaskPool::Step timeShiftReader(uint64_t run, const SenderJob& job, const std::string& file);
    int64_t timeShiftStep(uint64_t run, TimeShiftRead& read);
    // Opens the hour's file at the key frame after the position; false (logged) when there is none.
    static bool openTimeShift(TimeShiftRead& read);
    // One second's burst of records; false when the reader is to end (or its run is no longer current).
    bool sendTimeShiftBurst(uint64_t run, TimeShiftRead& shift);

    // Advertisement (PlayEngineAdvert.cpp).
    bool startAdvert(const std::string& app, const std::string& name, bool live);
    void stopAdvert();
    // The one step of the endpoint's pool: asks for the file and hands the advert to the pacing pool,
    // whose steps read it on the disk threads.
    int64_t askAdvertStep(const std::shared_ptr<AdvertPlay>& advert);
    // A step of the advert's pacing, on the disk threads: the first looks for the file and drops its own
    // metadata; then what is due; at the advert's end, the start of the content.
    int64_t advertStep(AdvertPlay& advert);
    // The advert's tasks are done; -1, the step's end.
    int64_t endAdvertStep(const AdvertPlay& advert);
    // The disk of the advert's file did not answer a step in time: when it is still the current advert, it
    // ends, and the player is told the play cannot go on (StreamNotFound). Any thread.
    void advertGivenUp(const AdvertPlay& advert);
    // The advert file's path from the endpoint, or "" (logged) when there is none to play.
    static std::string askAdvertFile(const AdvertPlay& advert);
    // Sends the advert's messages that are due; the wait of the next one, 0 at its end, -1 when stopped.
    int64_t sendDueAdvert(AdvertPlay& advert);
    // Whether the advert is still at work (asking, playing, or starting the content). The client's seek,
    // pause and resume wait for the content and are ignored until then.
    bool advertActive() const { return m_advertActive.load(); }

    // The VOD path (PlayEngineVod.cpp).
    // A reader of the item's file, not yet opened: its first read opens it, and the file counts with
    // `client` from then on until the reader is closed, however long the play pauses.
    static std::shared_ptr<VodRead> newFileRead(const PlayItem& item, std::shared_ptr<ClientFiles> client);
    // The files the client holds, counted with its session (ClientFiles); null without a session (tests).
    // Any thread: the connection, which outlives the engine, holds its session.
    std::shared_ptr<ClientFiles> clientFiles() const;
    bool playVod(const std::string& app, PlayItem* item);
    // Plays the file from m_vodStartMs: from the key frame at or before it.
    void startVod();
    void seekVod(int milliseconds);
    void pauseVod();
    void resumeVod();
    void startSender(SenderJob job);
    void stopSender();
    // One step of run `run` of a file's sender on the pacing pool: the job's seek or preview on the
    // first, then what is due; the delay until the next step, or -1 when the run has ended.
    int64_t vodStep(uint64_t run, VodRead& read, const SenderJob& job, bool starting);
    // Marks the sender (of a file or a time-shift file) ended when `run` is still the current run; -1,
    // the step's end.
    int64_t endSenderStep(uint64_t run);
    // The disk of the file did not answer a step of run `run` in time, or the run waited as long for the
    // step of the run before it: when it is still the current run, it ends, and the player is told the file
    // `name` cannot be played (StreamNotFound). Any thread.
    void vodGivenUp(uint64_t run, const std::string& name);
    // The messages before the file's first coded frame (metadata, decoder configurations).
    static std::vector<std::unique_ptr<RTMPMessage>> readFileHead(VodRead& read);
    // Sends the messages that are due, and at the end of the file its end (StreamEOF, Play.Stop); the
    // wait of the next one, 0 at the end of the file, -1 once the run is no longer current.
    int64_t sendDueMessages(uint64_t run, VodRead& read);
    void showKeyFrameAt(uint64_t run, VodRead& read, int milliseconds);
    // How long the message must wait so that it goes out at most 2000 ms ahead of playback; 0 when due.
    int64_t getSendDelay(const BaseMessage& message) const;

    // The wait for a pulled stream's first data: the player counts as one of `stream`'s from the call
    // on; a step every waitPollMs joins the stream once it has data, or answers StreamNotFound after
    // waitLimitMs or when the stream is gone.
    void startWait(const std::string& app, const std::string& name, std::shared_ptr<ClientBroadcastStream> stream);
    void stopWait();
    int64_t waitStep(StreamWait& wait);
    // The player stops counting on the stream it waited on; -1, the step's end.
    int64_t finishWait(StreamWait& wait);
    // A failed attempt of the channel's pull, among the connection's callbacks: ends the wait with
    // StreamNotFound at once, unless it has ended or the play has moved on since.
    void endWaitAtPullFailure(const std::shared_ptr<StreamWait>& wait);
    // The wait's StreamNotFound, and why, among the connection's callbacks: the play was answered as played
    // when the wait began, so the connection is told first, which corrects its line and its viewer count.
    void refuseWaitedPlay(const std::string& app, const std::string& name, const std::string& why);
    // The same from a step of the wait: posted to the connection's callbacks, and dropped there when the
    // play has moved on meanwhile.
    void refuseWaitedPlayLater(const StreamWait& wait, const std::string& why);

    Stream& m_stream;
    IPlayConnection* m_connection;
    std::unique_ptr<MessageOutput> m_output;
    Timings m_timings;

    // The stream whose headers were sent last: a seek returns to it (for a published channel, to the
    // channel's stream of the moment, found again by its key) and reads its time-shift files.
    std::mutex m_playedMutex;
    std::string m_playedKey;                       // m_playedMutex
    PlayedFrom m_playedFrom = PlayedFrom::kNone;   // m_playedMutex
    bool m_playedTimeShift = false;                // m_playedMutex: it writes time-shift files
    std::string m_playedFolder;                    // m_playedMutex: its data folder

    // With m_closed: no subscription is made once Close has begun.
    std::mutex m_subscriptionMutex;

    // Changed only while the engine is not subscribed: the name in status events (the engine's own copy,
    // since the play-side stream replaces its item when the client plays again) and the client's timeline.
    std::string m_playName;
    int32_t m_firstTimestamp = 0;
    int64_t m_timelineOffset = 0;
    int64_t m_hourWrap = 0;
    int m_liveStartMs = 0;          // the play request's start in the hour (0 or less: live)
    VideoFrameDropper m_frameDropper;
    // Sheds the live video while the client's queue is too full or lags more than kMaxSendLagMs.
    LiveVideoShedding m_shedding{kMaxSendLagMs};
    IoSession* m_describedSession = nullptr;  // the session describePlayer last named the player to
    bool m_paused = false;
    bool m_live = true;
    std::atomic<bool> m_closed{false};
    // Counts the plays and stops: a stream made on demand for a play that has changed since is not
    // joined.
    std::atomic<uint64_t> m_plays{0};

    // VOD. The file's reader belongs to the current sender run (its steps, one at a time, and a run that
    // goes on with it only after the steps of the one before it) while it runs, and to the RTMP thread
    // between runs, which only hands it on and lets go of it (the file is opened, read and closed on the
    // disk threads). The pacing and m_waitForKeyFrame belong to the current run under m_senderMutex, and
    // to the RTMP thread once it has stopped the run.
    std::shared_ptr<VodRead> m_vodRead;          // m_senderControlMutex
    int64_t m_paceTimestamp = -1;                // the first paced timestamp + 1000; -1 unset
    int64_t m_paceTick = -1;                     // when pacing began; -1 unset
    bool m_waitForKeyFrame = false;              // after a seek, video resumes at a key frame
    int m_vodStartMs = 0;                        // where the play request starts the file (0: its start)
    std::mutex m_senderControlMutex;             // starting and stopping the sender
    // m_senderControlMutex: the latest sender task (a file's or time-shift file's), kept after it was
    // stopped so that a seek or resume starts after its step in progress.
    PacedTaskPool::TaskRef m_senderTask;
    std::mutex m_senderMutex;
    uint64_t m_senderRuns = 0;     // m_senderMutex: runs started
    uint64_t m_senderRun = 0;      // m_senderMutex: the run that may send (0: none)
    bool m_senderAlive = false;    // m_senderMutex

    std::string m_userId;
    int64_t m_lastTouch = -1;

    std::mutex m_waitMutex;                // starting and stopping the wait
    PacedTaskPool::TaskRef m_waitTask;     // m_waitMutex
    std::shared_ptr<StreamWait> m_wait;    // m_waitMutex: the task's state, finished by a cancel

    std::mutex m_advertMutex;
    PacedTaskPool::TaskRef m_advertAsk;    // m_advertMutex: the endpoint's question (its own pool)
    PacedTaskPool::TaskRef m_advertTask;   // m_advertMutex: the advert's pacing
    uint64_t m_adverts = 0;                // m_advertMutex: adverts started
    uint64_t m_advertCurrent = 0;          // m_advertMutex: the advert that may go on (0: none)
    std::atomic<bool> m_advertActive{false};  // written under m_advertMutex: the advert has not finished

    static std::atomic<int> s_liveEngines;
    OwnedCount m_holders;  // the tasks' Holds, and the PlayEngineHolder's until it lets go
};

// A task's hold on the engine, and on the RTMP connection it writes to: copied with the task's step, let
// go when the pool drops the step (after the step has returned), however long after the client has gone.
// The last hold to go frees the engine.
class PlayEngine::Hold {
public:
    explicit Hold(PlayEngine& engine);
    Hold(const Hold& other);
    Hold& operator=(const Hold&) = delete;
    ~Hold();

private:
    PlayEngine& m_engine;
    const RtmpConnectionRef m_connection;
};

// The reader of a file (a VOD file, an advert) and the message it read ahead, used by the steps of the
// file's task on the disk threads and let go by the engine from any thread: made by newFileRead, which has
// it closed on the disk threads. Its reader is made by the first step that reads, from the engine's own
// copy of the play item.
struct PlayEngine::VodRead {
    PlayItem item;
    VodMessageSourceFactory sources;
    std::unique_ptr<MessageInput> reader;
    std::unique_ptr<RTMPMessage> held;  // pulled, waiting for its send time

    MessageInput& input() {
        if (!reader) reader = std::make_unique<MessageInput>(&item, sources);
        return *reader;
    }
};

// The engine as a play-side stream owns it. When the stream lets go, the engine is closed (it leaves its
// live stream once a delivery to it has ended) and freed at once, or by the last of its tasks' holds to go.
class PlayEngineHolder : public IPlayEngine {
public:
    explicit PlayEngineHolder(PlayEngine* engine) : m_engine(engine) {}
    ~PlayEngineHolder() override;
    PlayEngineHolder(const PlayEngineHolder&) = delete;
    PlayEngineHolder& operator=(const PlayEngineHolder&) = delete;

    void start() override { m_engine->start(); }
    PlayStart Play(PlayAnswer later) override { return m_engine->Play(std::move(later)); }
    void Seek(int milliseconds) override { m_engine->Seek(milliseconds); }
    void Pause() override { m_engine->Pause(); }
    void Resume(int milliseconds) override { m_engine->Resume(milliseconds); }
    void Stop() override { m_engine->Stop(); }
    void Close() override { m_engine->Close(); }

private:
    PlayEngine* m_engine;
};
