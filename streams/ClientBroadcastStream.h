#pragma once

#include "common/DiskWriterPool.h"
#include "common/HoldCount.h"
#include "common/PacedTaskPool.h"
#include "common/RecordingHoldBudget.h"
#include "media/Stream.h"
#include "netlib/BaseObject.h"
#include "streams/DelayBufferFile.h"
#include "streams/IRtmpConnection.h"
#include "streams/RecordingTurns.h"
#include "streams/StreamFanOut.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class AudioCodecFactory;
class BaseMessage;
class IConsumer;
class IFileConsumer;
class IRecordingControl;
class IRtmpConnection;
class ITsEngine;
class MessageOutput;
class NotifyMessage;
class RTMPMessage;
class StreamCodecInfo;
class TsClient;
class VideoCodecFactory;
struct ChannelRecords;
struct StreamOutputEntry;

// Where a live stream's recording stands: recording control moves it idle -> starting -> recording ->
// stopping -> idle.
enum class RecordStatus : int32_t { kIdle, kStarting, kRecording, kStopping };

// The live stream of one channel. Whatever feeds the channel hands every media message to pushMessage;
// the stream evens out the timestamps, keeps the codec set-up (decoder configurations, last key frame,
// metadata), counts the bit rate, caches the messages since the last video key frame for late joiners
// and hands each message to its output streams and consumers. With a delay configured the consumers get
// the messages through buffer files instead, replayed at the pace of their timestamps.
//
// The consumers and the catch-up cache belong to the stream's fan-out (StreamFanOut): a message is handed
// to every consumer without a lock held across them, the same message to all, never changed once it is
// shared (any mend of its timestamp happens here, at ingest, before).
//
// Lifetime: constructed closed -> start (tasks run) -> close (tasks stopped) -> handed to deferred
// deletion by the registry once its last holder (ClientBroadcastStreamManager::holdStream) has let go ->
// destructor. A close that finds the stream not running (a publish's stream, listed before it starts,
// deleted by the administrator in between) ends it for good: start refuses it from then on, and whoever
// was starting it gives up on it, so that no stream runs unlisted. Threads that still hold a reference meanwhile find a closed stream, which takes no new
// subscriber. close makes no file-system call and never waits for the disk, the record index or a step in
// progress (it may run on an event loop): a step in progress ends on its own, the recording stops on the
// disk threads after the step that may be starting one (never on the closing thread, even when nothing
// records), and the files still to write or remove go to the disk writers; each of them holds the stream
// (isHeld), so that deferred deletion keeps it until the last has ended.
//
// Threads: the steps that touch files (the recording monitor, the delayed channel's sender, the
// variants' time-shift pass and file players) run on the disk threads, named by the folder or file they
// touch (streamTaskPool, StreamTaskPool.h); the recording mutex is held across a file-system call only
// there and on the administrator's threads, and no event loop or stream task waits for it.
//
// Lock order, first to last: m_outputStartMutex (taken with no other lock; under it the registry's
// stream-list mutex), the registry's stream-list mutex, recordingMutex, a variant's timeline mutex (the
// publisher's input under it goes through everything below), m_tsMutex, m_outputMutex, the subscription
// record's mutex (ConsumerSubscriptions), the fan-out's join lock, m_gopMutex. A stream's locks come
// before those of its output streams (an output is started, and the messages are handed to the outputs,
// under m_outputMutex), and no stream lock is held while another stream closes. m_delayMutex,
// m_bufferFileMutex, m_publisherMutex and m_tasksMutex are never held with another stream lock. A
// consumer's pushMessage must not subscribe or unsubscribe on any stream (leaving waits for the delivery
// in progress).
//
// A consumer is listed by at most one stream: subscribe takes it off the stream that listed it before,
// and a consumer that goes away calls leaveAnyStream. Whoever moves consumers to another stream
// subscribes them there (never lists them itself) with no stream lock held.
class ClientBroadcastStream : public Stream, public BaseObject {
public:
    // The pauses of the stream's periodic steps and of its variants' threads; tests shorten them.
    struct Timings {
        int engineFirstPassMs = 3000;
        int enginePauseMs = 2002;
        int monitorPauseMs = 1002;
        int delayPollMs = 2;
        // The variants' threads: the time-shift housekeeping pass, the first and the later checks of the
        // replacement windows and the next look for a replacement file found missing, the still frame of
        // an always-on stream, and the pause of a file-fed stream after a pass over its list found no
        // file to play.
        int timeShiftPassMs = 1000;
        int replaceFirstCheckMs = 3000;
        int replacePollMs = 5;
        int replaceMissingFileRetryMs = 1000;
        int keepAliveMs = 250;
        int idleListPauseMs = 1000;
        int playListPassMs = 1000;
    };

    ClientBroadcastStream();
    ~ClientBroadcastStream() override;

    const char* getClassName() const override { return "ClientBroadcastStream"; }
    // Stops the stream: ends its tasks, releases outputs, recording, cache, delay buffer
    // files and push engines, and hands the players to an always-on stream of the channel. Once only.
    // Returns without waiting (see the class comment).
    void close() override;
    // A step or a file job may still use the stream after close.
    bool isHeld() const override { return m_holds.held(); }
    // Takes the consumer off this stream (nothing when this stream does not list it).
    virtual void unsubscribe(IConsumer* consumer);
    // The caller keeps the message; the stream copies what it keeps. Safe from the producer's thread.
    virtual void pushMessage(BaseMessage* message);
    // startEngine, the players' return from an always-on stream, and the recording decision (taken
    // by the recording monitor as soon as it runs). False, with nothing started, for a stream that a
    // close found not running (see the class comment); true once it runs (also when it ran already).
    virtual bool start();
    virtual void setTimeToAppend(int seconds) { m_timeToApend = seconds; }

    bool startEngine(bool withConnection);
    // Takes the consumer off the stream that lists it, if another one does; then runs `beforeFirst`
    // (what the consumer sends ahead of the stream's messages: a reply, the stream's headers), delivers
    // the cached messages since the last key frame and lists the consumer (each once). Refused (false,
    // nothing done, the consumer stays where it was) once close has begun: close hands on only the
    // players listed by then, so a player refused here looks for the channel's stream again.
    bool subscribe(IConsumer* consumer, const std::function<void()>& beforeFirst = nullptr);
    // subscribe here, an always-on stream standing in for `live`, the channel's published stream that
    // has sent no media yet; refused too once `live` has taken this stream's players over (they wait
    // for its media there), so that a player never stays here behind a publisher that has started.
    bool subscribeInPlaceOf(const ClientBroadcastStream& live, IConsumer* consumer,
                            const std::function<void()>& beforeFirst = nullptr);
    // Lists a recorder (recording control's): the first of a channel recorded at publish gets what the
    // stream has held for it since the publish (StreamFanOut::holdForRecording), also once the stream's
    // close has begun, so that what was published before its recording could begin is recorded; any
    // other is subscribed. False when refused.
    bool subscribeRecorder(IConsumer* recorder);
    // Whether the stream holds what it sends for the recording that its publish begins.
    bool holdsForRecording() const { return m_fanOut.holdingSinceMs() != 0; }
    // When the recording about to begin has its first frame: while the stream holds for it, when the hold
    // began (the publish), however late the record index or the disk let the recording begin; otherwise
    // now. The file's name and folder, its record's createDate and its start tick are taken from it.
    struct RecordingBegin {
        int64_t tickMs = 0;  // platform::nowMs
        int64_t wallMs = 0;  // platform::wallNowMs
        int64_t heldMs = 0;  // how long the stream has held for it by now; 0 when it does not
    };
    RecordingBegin recordingBegin() const;
    // When close began (platform::nowMs), 0 before: for a publication that ended before its recording
    // could begin, when its media ended.
    uint64_t closedTick() const { return m_closedTick; }
    // Whether start has taken the players of the channel's always-on stream over.
    bool tookOverAlwaysOnPlayers() const { return m_tookOverAlwaysOn; }
    // Takes the consumer off whichever stream lists it; a consumer calls it when it closes, so that no
    // stream keeps a consumer that is gone.
    static void leaveAnyStream(IConsumer* consumer);
    // Removes every consumer that is not a recorder.
    void removePlayConsumers();
    void clearBufferFiles();
    int getAudioSampleRate() const;
    // One second of the bit-rate window (the registry's bit-rate thread).
    void updateBitRate();
    // The bits of the last three whole seconds.
    int64_t lastThreeSecondsBits() const;
    // Kilobits per second since the first bit-rate update (what a recorder notes as the data rate).
    int32_t getAverageRate() const { return m_averageRate; }
    // Tells the publisher that publishing has started ("NetStream.Publish.Start").
    void sendPublishStart();
    void closePublisherConnection();
    // Starts recording: appends to the channel's open record when it stopped less than timeToAppend
    // seconds ago, else a new file (nothing without the recording services). Returns at once; the start
    // follows on the disk threads once the record index has been read.
    void checkRecordAppend();
    // The stop of the recording that close hands on ends it as StopRecord would (its record is finished,
    // not kept for the channel's next publication to continue): for the removal of a channel by the
    // administrator and the server's stop. Before close.
    void endRecordingOnClose() { m_closeEndsRecording = true; }

    // Set before start (setApp, setName, setDataFolder) and kept.
    const std::string& getApp() const { return m_app; }
    const std::string& getName() const { return m_name; }
    std::string getKey() const { return m_app + "/" + m_name; }
    const std::string& getDataFolder() const { return m_dataFolder; }
    bool isClosed() const { return m_closed; }
    // close has begun (also on a stream that never started): no recording starts on it any more.
    bool hasEnded() const { return m_ended; }
    bool hasData() const { return m_hasData; }
    // Whether the stream has shown every track it will carry, so that a session description (RTSP) may
    // list them: once it has had audio and video, or one of them for kOneTrackSettleMs of its timeline
    // (an encoder sends each track's header at its start), unless its source says more (a pull); and not
    // while it awaits its H.264 parameter sets (awaitsParameterSets), which the description of its video
    // needs. Its metadata, which comes first, says nothing of them.
    virtual bool knowsItsTracks() const;
    static constexpr int kOneTrackSettleMs = 1000;
    // Copies of the stream's metadata message (null when none) for players and push engines.
    NotifyMessage* copyMetaData();
    // What a consumer that starts on this stream needs first: the decoder configurations (and the last
    // video key frame when asked) as new messages with timestamp 0; a member is null when the stream has
    // none. From the producer's thread or a thread that joins the stream.
    struct CodecHeaders {
        std::unique_ptr<BaseMessage> videoConfiguration;
        std::unique_ptr<BaseMessage> keyFrame;
        std::unique_ptr<BaseMessage> audioConfiguration;
    };
    CodecHeaders codecHeaders(bool withKeyFrame);
    size_t consumerCount();
    // A player waiting for the stream's first frames (a pull that has just started) is not subscribed
    // yet, but is one of its players all the same: a lazy pull must not close under it, and must close
    // when it leaves before the first frames came.
    void playerWaits() { m_waitingPlayers.fetch_add(1); }
    void playerStopsWaiting();
    int waitingPlayers() const { return m_waitingPlayers.load(); }
    size_t gopCacheSize();
    int64_t gopCacheBytes();
    size_t delayQueueSize();
    void setTimings(const Timings& timings) { m_timings = timings; }

    // Outputs (ClientBroadcastStreamOutputs.cpp), set by the channel's creators and configuration paths
    // and by the HTTP-TS handler: safe from any thread except a consumer's pushMessage. The engines and
    // output streams come from the installed output factory; without one the calls make nothing and log
    // one line. A stream that has closed takes no new output (they are refused, also while close runs).
    // Kind 0: MPEG-TS over UDP to "host:port"; kind 1: HLS for the stream path
    // "application/name", which every output stream also gets under its own path. The MPEG-TS engine is
    // made by the first TS output or HTTP-TS client and goes with the last one.
    void addTsOutput(int kind, const std::string& target);
    void removeTsOutput(int kind);
    // The client stays the HTTP-TS handler's. `beforeFirst` runs (the reply's header) before the engine
    // has the client (where no engine can be made, alone); refused (false, nothing done) once close has
    // begun, as subscribe is.
    bool addHttpTsClient(TsClient* client, const std::function<void()>& beforeFirst = nullptr);
    // Takes the client off the stream's engine. Once it returns, no step of any engine of the stream uses
    // the client: it was taken off, or the engine it was on has gone with the stream's close (ITsEngine).
    void removeHttpTsClient(TsClient* client);
    // The RTMP URLs to re-publish to: a push engine for each new URL; the engine pass drops the push
    // engines of URLs no longer listed within a pass. The same list again changes nothing.
    void setForwardUrls(std::vector<std::string> urls);
    // The channel's transcoded outputs: an output stream (closed; the engine pass starts and registers
    // it) for each new entry, and the streams of entries no longer listed are removed by the engine's
    // next pass. Streams whose entry stays are left as they run.
    void setOutputs(std::vector<StreamOutputEntry> entries);
    // Kind 0: the MPEG-TS engine has a UDP client; 1: it has an HLS client; 4: the push engine of the URL
    // `name` is connected; anything else false.
    bool getOutputStatus(int kind, const std::string& name);
    // A play-list stream answers whether it is playing; every other stream counts as playing.
    virtual bool isPlaying() const { return true; }
    // A transcoded output stream asks for the channel's decoder configurations before every message
    // until it has stored its own.
    virtual bool wantsVideoConfiguration() const { return false; }
    virtual bool wantsAudioConfiguration() const { return false; }

    // The channel's settings, set by the stream's creator before start. The administrator may change
    // the recording rules (type, interval, split size, append time) and the live property while the
    // stream runs; the others stay as they were set.
    int32_t liveId() const { return m_liveId; }
    void setLiveId(int32_t id) { m_liveId = id; }
    void setApp(const std::string& app) { m_app = app; }
    void setName(const std::string& name) { m_name = name; }
    int32_t delaySeconds() const { return m_delaySeconds; }
    void setDelaySeconds(int32_t seconds) { m_delaySeconds = seconds; }
    // 0 recording on demand, 1 the open record is continued, 2 every publication is recorded.
    int32_t recordType() const { return m_recordType; }
    void setRecordType(int32_t type) { m_recordType = type; }
    int32_t intervalMinutes() const { return m_intervalTime; }
    void setIntervalMinutes(int32_t minutes) { m_intervalTime = minutes; }
    int32_t splitFileMegabytes() const { return m_splitFileSize; }
    void setSplitFileMegabytes(int32_t megabytes) { m_splitFileSize = megabytes; }
    int32_t timeToAppend() const { return m_timeToApend; }
    int32_t liveProperty() const { return m_liveProperty; }
    void setLiveProperty(int32_t property) { m_liveProperty = property; }
    const std::string& publisherIp() const { return m_publisherIp; }
    void setPublisherIp(const std::string& ip) { m_publisherIp = ip; }
    // Who feeds the stream, as log lines show a peer: its publisher, a pulled source's host, the source
    // channel's for a transcoded output; RecordingHoldBudget::kServersOwn for the streams the server feeds
    // from its own files and lists. What its recordings hold counts in that address's share of the
    // recordings' budget. Set before start.
    const std::string& sourceAddress() const { return m_sourceAddress; }
    void setSourceAddress(const std::string& address) { m_sourceAddress = address; }
    void setDataFolder(const std::string& folder) { m_dataFolder = folder; }
    // The data folder as `root` and the name under it that a client or a configuration gave (an
    // application and stream name): the folder is then checked against the root where it is made, on the
    // disk threads (prepareDataFolder), as every name from outside is.
    void setDataFolder(const std::string& root, const std::string& name);
    // The folder the stream's own files go under, which names its disk steps: the data folder, or the
    // working folder (".") for a stream without one.
    std::string diskFolder() const;
    // 0 RTMP publish, 1 pulled, 2 transcoded output, 3 play list, 4 FLV files.
    int32_t streamType() const { return m_type; }
    void setStreamType(int32_t type) { m_type = type; }
    // Whether the stream keeps time-shift files, and for how many days.
    bool playback() const { return m_playback; }
    void setPlayback(bool playback) { m_playback = playback; }
    int32_t keepPlaybackDays() const { return m_keepPlaybackDays; }
    void setKeepPlaybackDays(int32_t days) { m_keepPlaybackDays = days; }
    // Whether startEngine makes the way back to the publisher's connection.
    bool withConnection() const { return m_withConnection; }
    void setWithConnection(bool withConnection) { m_withConnection = withConnection; }
    // The FLV recorder's key-frame mode, and whether the channel records MP4 instead.
    int32_t flvKeyFrameMode() const { return m_flvKeyframe; }
    void setFlvKeyFrameMode(int32_t mode) { m_flvKeyframe = mode; }
    bool recordsMp4() const { return m_mp4 != 0; }
    void setRecordsMp4(bool mp4) { m_mp4 = mp4 ? 1 : 0; }

    // The publishing connection, or null; the stream holds it (counted) while it keeps it, since its tasks
    // and the registry's threads use it. Set by the creator before start; let go of when the publish ends
    // or when a message comes after close (the connection is then closed once).
    void setPublisherConnection(IRtmpConnection* connection);
    RtmpConnectionRef publisherConnection() const;
    RtmpConnectionRef takePublisherConnection();
    // Lets go of the connection if it is that one.
    void forgetPublisherConnection(IRtmpConnection* connection);

    // Held by whoever starts, stops or checks the stream's recording (recording control, the recording
    // monitor's pass, the registry's commands), so that one of them at a time decides a recording's
    // stop and no one uses a recorder another has handed in. Taken before any other stream lock; under
    // it nothing takes the registry's stream-list mutex.
    std::recursive_mutex& recordingMutex() { return m_recordingMutex; }

    // The recording: changed by recording control (and the recording monitor) under recordingMutex, read
    // by the registry and the statistics without it.
    RecordStatus recordStatus() const { return m_recordStatus; }
    void setRecordStatus(RecordStatus status) { m_recordStatus = status; }
    // The recorder (not owned: the registry's recorder book owns it), null while none records.
    IFileConsumer* recorder() const { return m_recorder; }
    void setRecorder(IFileConsumer* recorder) { m_recorder = recorder; }
    std::string recordFile() const;
    void setRecordFile(const std::string& file);
    // The attributes that a manual start gives the record.
    std::map<std::string, std::string> recordParams() const;
    void setRecordParams(const std::map<std::string, std::string>& params);
    uint64_t recordStartTick() const { return m_recordStartTick; }
    void setRecordStartTick(uint64_t tick) { m_recordStartTick = tick; }
    // Whether the next recording continues the channel's open file.
    bool appendsRecord() const { return m_recordAppend; }
    void setAppendsRecord(bool append) { m_recordAppend = append; }
    // When the stream last had media while recording (or its recording started); 0 before. The recording
    // monitor and recording control copy it to the record index, where the channel's next publication
    // finds it.
    void noteRecordedAt(uint64_t tick) { m_lastRecordedTick.store(tick, std::memory_order_relaxed); }
    uint64_t lastRecordedTick() const { return m_lastRecordedTick.load(std::memory_order_relaxed); }
    // A start's or a split's record is being opened in the record index (set and read by recording control
    // under recordingMutex): a stop asked meanwhile is kept (deferStop) and made once it is open
    // (takeDeferredStop), and no other start or split begins.
    struct DeferredStop {
        bool closing = false;
        bool markStopped = false;
    };
    bool recordOpening() const { return m_recordOpening; }
    void setRecordOpening(bool opening) { m_recordOpening = opening; }
    void deferStop(DeferredStop stop);
    std::optional<DeferredStop> takeDeferredStop() { return std::exchange(m_deferredStop, std::nullopt); }
    // Keeps the stream from being deleted or started again until every copy is let go of: for the work
    // that goes on in a callback (recording control's, once the record index has answered).
    std::shared_ptr<void> holdToken() { return m_holds.token(); }

    // What the media has shown so far (for the RTSP set-up and the recorders), noted by the producer.
    bool audioSeen() const { return m_audioSeen; }
    bool videoSeen() const { return m_videoSeen; }
    // Whether the stream's video is H.264 whose parameter sets are not at hand: its sequence header held
    // none (its encoder sends them in its key frames) and its last key frame has not brought them (none
    // has come yet). A session description cannot name such video.
    bool awaitsParameterSets() const { return m_parameterSets == ParameterSets::kAwaited; }
    // What audioPayloadType notes of the audio seen (0 before any): the RTP payload types of AAC and
    // MP3, and 15 for G.711 mu-law, which the RTSP set-up turns into its payload type 0.
    static constexpr int32_t kAudioPayloadAac = 97;
    static constexpr int32_t kAudioPayloadMp3 = 14;
    static constexpr int32_t kAudioPayloadPcmu = 15;
    int32_t audioPayloadType() const { return m_audioPayloadType; }
    int32_t aacSampleIndex() const { return m_aacSampleIndex; }
    int32_t aacChannels() const { return m_aacChannels; }
    // The codec objects, made by startEngine (null before); owned by the stream.
    StreamCodecInfo* codecInfo() const { return m_codecInfo.get(); }
    // Whether close has handed the players to the channel's always-on stream (whose bit rate is then
    // the channel's).
    bool handedOver() const { return m_handedOver; }

private:
    // The channel's settings (see their operations above).
    int32_t m_liveId = 0;
    std::string m_app;
    std::string m_name;
    int32_t m_delaySeconds = 0;
    std::atomic<int32_t> m_recordType{1};
    std::atomic<int32_t> m_intervalTime{0};   // minutes
    std::atomic<int32_t> m_splitFileSize{0};  // megabytes
    std::atomic<int32_t> m_timeToApend{0};    // seconds
    std::atomic<int32_t> m_liveProperty{0};
    std::string m_publisherIp;
    std::string m_sourceAddress = RecordingHoldBudget::kServersOwn;
    std::string m_dataFolder;
    std::string m_dataRoot;  // with m_dataName: checked by prepareDataFolder; empty: not checked
    std::string m_dataName;
    std::mutex m_dataFolderMutex;
    int m_dataFolderState = 0;  // m_dataFolderMutex: 0 not prepared yet, 1 made, 2 checked only, -1 refused
    int32_t m_type = 0;
    bool m_playback = false;
    int32_t m_keepPlaybackDays = 0;
    bool m_withConnection = true;
    int32_t m_flvKeyframe = 0;
    int32_t m_mp4 = 0;
    // The way back to the publisher, made by startEngine.
    std::unique_ptr<MessageOutput> m_publisherOutput;

    // The recording (see its operations above).
    mutable std::mutex m_recordTextMutex;  // the texts and attributes below, which readers copy
    std::string m_recordFile;
    std::map<std::string, std::string> m_recordParams;
    std::atomic<IFileConsumer*> m_recorder{nullptr};
    std::atomic<uint64_t> m_recordStartTick{0};
    std::atomic<RecordStatus> m_recordStatus{RecordStatus::kIdle};
    std::atomic<bool> m_recordAppend{false};
    bool m_recordOpening = false;                // m_recordingMutex
    std::optional<DeferredStop> m_deferredStop;  // m_recordingMutex
    std::string m_diskWaitSaid;                  // m_recordingMutex: what the recorder's WARN said it waits for

    // What the media has shown so far, and the codec objects.
    std::atomic<bool> m_audioSeen{false};
    std::atomic<bool> m_videoSeen{false};
    // Where H.264 video's parameter sets are: no sequence header yet, not at hand, in the last key frame,
    // in the sequence header (which the codec keeps from then on). Written by the producer.
    enum class ParameterSets : uint8_t { kNotAnnounced, kAwaited, kInKeyFrame, kInHeader };
    std::atomic<ParameterSets> m_parameterSets{ParameterSets::kNotAnnounced};
    std::atomic<int32_t> m_audioPayloadType{0};
    std::atomic<int32_t> m_aacSampleIndex{4};
    std::atomic<int32_t> m_aacChannels{2};
    std::unique_ptr<StreamCodecInfo> m_codecInfo;
    std::atomic<bool> m_handedOver{false};
    // Set by start before it takes the always-on stream's players over (under the subscription record's
    // mutex), read under that mutex by subscribeInPlaceOf.
    std::atomic<bool> m_tookOverAlwaysOn{false};
    std::atomic<int> m_waitingPlayers{0};

protected:
    // Called after a consumer was taken off this stream, with no lock of the caller's held that this
    // stream takes; it must not block (a stream that ends with its last player does so on a thread).
    virtual void consumerLeft() {}
    // Forgets the media pushed so far as a timeline: the catch-up cache is emptied and the next message
    // starts the input timeline afresh, so media that starts over (a file played again from its start)
    // is neither handed to joiners twice nor clamped to the last time. The codec set-up stays. Producer
    // only, while no message is being pushed.
    void restartTimeline();
    // The consumer list itself (the fan-out's); the caller holds the subscription record's mutex and keeps
    // the record in step. unlistConsumer answers whether the consumer was listed.
    void listConsumer(IConsumer* consumer);
    bool unlistConsumer(IConsumer* consumer);
    void deliverToOutputs(BaseMessage* message, int timestamp);
    void captureAudio(BaseMessage* message);
    void captureVideo(BaseMessage* message);
    // Notes from an FLV video body whether the stream's H.264 parameter sets are known (m_parameterSets).
    void noteParameterSets(const uint8_t* body, size_t length);
    // Hands the stream's own message (taken over) to every consumer, and to the cache when `cacheable`.
    void deliverLive(BaseMessage* body, bool cacheable, bool keyFrame);
    // Takes off the consumers whose pushMessage failed in a delivery (push engines are let go of too).
    void dropFailedConsumers(const std::vector<IConsumer*>& failed);
    void queueForDelay(BaseMessage* message, int timestamp);
    void handOverToAlwaysOn();
    // Opens the stream for media without starting a task: the codec objects, then m_closed cleared.
    // False, with nothing opened, once a close has found the stream not running.
    [[nodiscard]] bool openForMedia();
    // The delay-buffer writer and sender, which a stream with m_delaySeconds >= 1 needs (a file-fed
    // stream starts them alone, ending those of an earlier run first).
    void startDelayTasks();
    void startDelayTasksLocked();  // under m_tasksMutex
    // The MPEG-TS engine, made and subscribed when there is none; null when none can be made. Under
    // m_tsMutex.
    ITsEngine* tsEngineLocked();
    // Unsubscribes and deletes the engine when it has no client left (or `always`). Under m_tsMutex.
    void dropTsEngineLocked(bool always);
    // The output streams and the output-stream part of a name ("ch1/720p" gives "720p").
    std::vector<ClientBroadcastStream*> outputStreams();
    std::string profileOf(const ClientBroadcastStream& output) const;
    std::string bufferFolder() const;
    // Makes the data folder, which no one makes before the stream's first disk step (nothing for a stream
    // without one). On the disk threads.
    // On the disk threads, by whatever first needs the data folder (the time-shift pass and writer, the
    // delay buffer's writer): the folder is checked against its root and made, once. False (logged once,
    // and the publication ended) when a symbolic link on the way leads out of the root: nothing of the
    // channel is written there.
    bool prepareDataFolder();
    // The same check without making the folder (the recording monitor's: the recorder's writer makes it,
    // so that a disk that does not answer holds up nothing of the start).
    bool checkDataFolder();
    // Makes the channel's data folder in a disk call of its own, not waited for.
    void makeDataFolderAside();
    bool checkOrPrepareDataFolder(bool make);
    // The monitor's WARN while the recorder's file waits to be opened, once for each thing it waits for.
    void sayRecorderDiskWait();
    // The monitor's WARN while the publish's recording cannot begin yet, once for each thing it waits for.
    void sayRecordingHoldWait() const;
    // The start's decision as a disk call of the channel's folder, of its own: the monitor's check goes on
    // each pass meanwhile, and says what the decision waits for.
    void handDecisionToDisk();
    void decidePendingRecording();
    // Ends the hold (its messages let go) and lets go of the stream's turn among the channel's decisions.
    void endHoldAndTurn();
    // The stream's turn among its channel's recording decisions (RecordingTurns), null when it has none.
    RecordingTurns::TurnRef decisionTurn();
    // The turn the recording's stop at close holds: the stream's own, or a new one of its channel when it
    // may record at publish, so that the channel's next decision finds the file let go.
    RecordingTurns::TurnRef turnForStop();
    // The name of a new file of the recording about to begin: the time of its first frame, made distinct
    // from the channel's file named before within that second.
    std::string newRecordingName();
    // What the recorder's opening waits for: the record index, threads other file systems hold, or its disk.
    static std::string recorderWaitsFor(const IFileConsumer& recorder);
    // Both under m_recordingMutex. The pass is true when the publisher has sent nothing for the append
    // time: its recording is stopped and the caller closes its connection. The decision reads the record
    // index and goes on once it is read (decideRecording), without the mutex held meanwhile.
    void decideRecordingOnStart();
    // Reads the channel's records and, once they are read, runs `decide` with them under m_recordingMutex
    // as a call on the disk threads named by the channel's folder, unless the stream has closed. A stream
    // with a turn among its channel's decisions first waits for it.
    using Decide = void (ClientBroadcastStream::*)(const ChannelRecords&);
    void decideOnChannelRecords(Decide decide);
    void readRecordsAndDecide(Decide decide, RecordingTurns::TurnRef turn);
    // The start's decision and checkRecordAppend's, on the channel's records.
    void decideRecording(const ChannelRecords& records);
    void appendOrStartAnew(const ChannelRecords& records);
    bool recordingMonitorPass();
    // The pass's split of the recording into its next file, on reaching its `limit` (time or size);
    // while the next file cannot be opened the recording goes on in its current one, one WARN says so,
    // and the next pass tries again.
    void splitRecording(IRecordingControl& recording, const char* limit, bool markStopped);
    bool sleepUnlessClosed(int milliseconds);
    // Ends the stream's periodic tasks: when it returns, none of their steps runs or will run (a step
    // that closed its own stream finishes first, on its own). Not on a network loop.
    void cancelTasks();
    // The same without waiting: a step in progress ends on its own thread.
    void stopTasks();
    // A task of the stream that starts and stops its recordings (the recording monitor, or a variant's
    // own); the recording's stop at close comes after its step in progress.
    void addRecordingTask(PacedTaskPool::TaskRef task);
    // close's part of the recording and of the delay buffer, which follows the steps that use them.
    void stopRecordingOnClose();
    // The part of it that takes the recording decision still pending on a stream that held its messages
    // for it. On the disk threads, after the recording monitor's last step.
    void decideHeldRecordingOnClose();
    void removeDelayFilesOnClose();
    // The sender's file closed and every buffer file removed, on the disk writers.
    void removeBufferFiles();

    // The steps of the stream's tasks on the stream task pool; each returns the milliseconds until its
    // next step, or -1 once the stream is closed. The engine pass and the spill step (which hands the
    // files to the disk writer) run on the pool's threads; the recording monitor (the data folder) and
    // the sender (the buffer folder) on the disk threads.
    int64_t engineStep();
    // Takes the last push engine of that URL off the stream and hands it to deferred deletion.
    void dropPushEngine(const std::string& url);
    int64_t recordingMonitorStep();
    // The recording monitor's answer on the pool's thread when its step would touch no file (nothing
    // recording), so that a channel that records nothing costs no disk thread's wake-up each second;
    // nothing when the step must run on the disk threads. Its first pass hands the start's decision on
    // (handDecisionToDisk), and its passes say what a held publication waits for.
    std::optional<int64_t> recordingMonitorOffDisk();
    int64_t spillStep();
    int64_t replayStep();
    // The sender's place: the buffer file it replays, the record read from it that is not due yet, and
    // the pacing reference (the first record ever replayed and when it left). The sender's step only.
    struct Replay {
        FILE* file = nullptr;
        std::string path;
        delaybuffer::Record record;
        bool recordWaits = false;
        bool started = false;
        int64_t wallStart = 0;
        int32_t firstTimestamp = 0;
    };
    // Opens the next buffer file, if any, for the sender; false when none is waiting.
    bool openNextBufferFile();
    // Closes and deletes the sender's file.
    void finishBufferFile();
    // Makes the buffer folder and the file the next spill writes (m_spillFile), on the stream's disk
    // writer (m_delayFiles): the spill step, on the stream tasks, touches no file.
    void makeBufferFile();
    // Writes a batch the spill step took off the delay queue into the buffer file made for it, on the
    // stream's disk writer, so that a slow disk holds up neither the publisher nor the stream's steps.
    // While files cannot be made or written (a full disk, no rights) or the disk does not keep up, the
    // queue keeps only the newest m_delaySeconds, from a video key frame, so memory stays what a working
    // spill holds; one line is logged when that starts and one, with the number of messages dropped, when
    // it ends.
    void writeBufferFile(FILE* file, const std::string& path, std::deque<std::unique_ptr<BaseMessage>>& batch);
    // Drops the oldest queued messages until the queue spans at most the delay (when `toDelay`), then
    // up to its first video key frame when it holds video; returns how many were dropped.
    int64_t trimDelayQueue(bool toDelay);
    // Under m_delayMutex.
    void spillFailed(const std::string& what, const std::string& reason, int64_t dropped);
    void deliverDelayed(const delaybuffer::Record& record);

    Timings m_timings;
    // Whether the stream keeps what players that join its media midway need: the catch-up cache and
    // copies of the last video key frame (the codec's, and the picture an always-on stream shows). A
    // stream whose every player takes its media from the start (a file played for one RTSP player)
    // clears it and keeps only the decoder configurations. Set before the first message.
    bool m_keepsJoinState = true;
    std::recursive_mutex m_recordingMutex;
    std::atomic<bool> m_closed{true};
    // The step from closed to open (openForMedia) against close's first step, so that a close coming
    // while the stream starts either finds it open (and closes it) or refuses its start.
    std::mutex m_openMutex;
    bool m_startRefused = false;  // m_openMutex: a close found the stream not running
    // Set by close, also on a stream that never started (cleared when it opens again): no new TS engine,
    // push engine or output stream is made for it.
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_recordingDecisionPending{false};  // set by start for the recording monitor
    std::atomic<bool> m_decisionHanded{false};            // the monitor has handed it to the disk threads
    std::atomic<bool> m_closeEndsRecording{false};        // see endRecordingOnClose; cleared as the stream opens
    // The publish's recording holds the stream's messages until it begins: what its decision waits for,
    // and what its WARN said it waits for.
    enum HoldWait : int { kNothing = 0, kRecordIndex = 1, kItsDisk = 2, kEarlierPublication = 3 };
    std::atomic<int> m_holdWaitsFor{kNothing};
    mutable std::atomic<int> m_holdWaitSaid{kNothing};
    // When the hold began (RecordingBegin).
    std::atomic<int64_t> m_holdTickMs{0};
    std::atomic<int64_t> m_holdWallMs{0};
    std::mutex m_turnMutex;
    RecordingTurns::TurnRef m_recordingTurn;  // m_turnMutex: taken with the hold, let go once decided
    std::atomic<uint64_t> m_closedTick{0};
    std::atomic<uint64_t> m_lastRecordedTick{0};
    // The recording's file whose split waits for its next file, said once (under m_recordingMutex).
    std::string m_splitWaitsFor;
    std::atomic<bool> m_hasData{false};
    std::atomic<int32_t> m_lastTimestamp{-1};
    std::atomic<int32_t> m_firstMediaTimestamp{0};  // of the first audio or video, once one was seen
    bool m_haveInputTimestamp = false;  // producer only
    int32_t m_lastInputTimestamp = -1;  // producer only

    // Bit-rate window: the producer adds, the registry's thread rolls the window.
    std::atomic<int64_t> m_currentBits{0};
    std::atomic<int64_t> m_lastBits[3] = {{0}, {0}, {0}};
    int64_t m_totalBits = 0;  // the registry's thread only
    int64_t m_seconds = 0;
    std::atomic<int32_t> m_averageRate{0};

    // Under it the subscription's locks (the MPEG-TS engine is a consumer) and the engine's own.
    std::mutex m_tsMutex;
    std::unique_ptr<ITsEngine> m_tsEngine;  // m_tsMutex

    // Held by an engine step across starting and registering new output streams, and by close while it
    // takes the outputs, so that close finds each of them registered or never started.
    std::mutex m_outputStartMutex;
    std::mutex m_outputMutex;
    std::vector<ClientBroadcastStream*> m_outputs;  // not owned: handed to the registry when removed
    std::vector<std::string> m_forwardUrls;
    std::vector<std::string> m_removedForwardUrls;
    std::vector<std::string> m_removedOutputs;

    // The consumers (not owned) and the catch-up cache. Push engines are among them; each is stopped (its
    // work ends within its link time-out, long before the stream's own deferred deletion) and handed to
    // deferred deletion when the stream lets it go.
    StreamFanOut m_fanOut;

    std::mutex m_gopMutex;  // the codec set-up that players joining midway need (below)

    std::mutex m_delayMutex;
    std::deque<std::unique_ptr<BaseMessage>> m_delayQueue;
    bool m_spillFailing = false;  // m_delayMutex: the last spill failed
    int64_t m_spillDropped = 0;   // m_delayMutex: messages lost since it began
    int64_t m_delayBatchQueuedMs = 0;  // m_delayMutex: when the last job went to m_delayFiles (steady clock)
    // m_delayMutex: the buffer file made for the next spill, or why none could be made (an errno).
    struct SpillFile {
        FILE* file = nullptr;
        std::string path;
        int error = 0;
    };
    SpillFile m_spillFile;
    std::mutex m_bufferFileMutex;
    std::list<std::string> m_bufferFiles;

    std::unique_ptr<NotifyMessage> m_metaData;  // m_gopMutex
    std::vector<uint8_t> m_lastPictureKeyFrame;  // m_gopMutex: the body of the last key frame picture
    std::unique_ptr<VideoCodecFactory> m_videoCodecFactory;
    std::unique_ptr<AudioCodecFactory> m_audioCodecFactory;
    bool m_videoCodecPending = false;  // producer only
    bool m_audioCodecPending = false;

    std::string m_key;  // m_app + "/" + m_name, fixed by startEngine
    mutable std::mutex m_publisherMutex;
    RtmpConnectionRef m_publisherConnection;  // m_publisherMutex
    std::mutex m_wakeMutex;  // with m_closeWake: close ends the pauses of the variants' threads at once
    std::condition_variable m_closeWake;
    // What may use the stream after close holds a token of it: its tasks' steps, the steps that follow
    // them at close, the jobs on the disk writers.
    HoldCount m_holds;
    std::mutex m_tasksMutex;
    std::vector<PacedTaskPool::TaskRef> m_tasks;  // m_tasksMutex: the periodic tasks of the running stream
    PacedTaskPool::TaskRef m_recordingTask;       // m_tasksMutex: see addRecordingTask
    PacedTaskPool::TaskRef m_spillTask;           // m_tasksMutex
    PacedTaskPool::TaskRef m_replayTask;          // m_tasksMutex
    Replay m_replay;
    // The writer of the buffer files, from the start of the delay tasks; closed by close. Its jobs hold
    // the stream.
    std::unique_ptr<DiskWriterPool::Writer> m_delayFiles;
};
