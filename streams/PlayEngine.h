#pragma once

#include "media/IConsumer.h"
#include "media/IPlayEngine.h"
#include "media/VideoFrameDropper.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class BaseMessage;
class ClientBroadcastStream;
class IPlayConnection;
class MessageOutput;
class PlayItem;
class RTMPMessage;
class Status;
class Stream;
struct PlayChannel;

// The RTMP player of one play request: finds the live stream that the client asks for, announces the
// play, sends the stream's headers and then forwards every message the stream delivers, on one
// continuous timeline, to the client's chunk streams. Clients that lag more than 30 s behind lose video
// up to the next key frame. Pause and seek of a live stream return the client to the live edge.
// Files (VOD), time-shift reading and advertisements come with their subsystems.
//
// The engine is subscribed to at most one stream at a time (the streams' subscription record keeps it
// so): a new play and a return to live leave the stream it was on before anything of the new one is sent,
// and Close leaves whatever stream it is on, so that no stream keeps an engine that is gone.
//
// Threads: Play, Seek, Pause, Resume and Close run on the client's RTMP thread; pushMessage on the
// stream's delivering thread; one wait thread per engine watches a stream that has no data yet and is
// stopped by Play, Seek and Close. The engine is never subscribed while Play or Seek changes its
// timeline: leaving a stream returns only once a delivery in progress has finished.
class PlayEngine : public IConsumer, public IPlayEngine {
public:
    struct Timings {
        int waitPollMs = 1000;    // how often the wait thread looks for the stream's first data
        int waitLimitMs = 10000;  // after this the client gets NetStream.Play.StreamNotFound
    };
    static constexpr uint64_t kMaxSendLagMs = 30000;

    // Neither is owned: the stream owns the engine, the connection outlives the stream.
    PlayEngine(Stream& stream, IPlayConnection* connection);
    ~PlayEngine() override;
    PlayEngine(const PlayEngine&) = delete;
    PlayEngine& operator=(const PlayEngine&) = delete;

    const char* getClassName() const override { return "PlayEngine"; }

    void start() override;
    bool Play() override;
    void Seek(int milliseconds) override;
    void Pause() override;
    void Resume(int milliseconds) override;
    // Stops the wait thread and leaves the stream; further deliveries are ignored. Idempotent.
    void Close() override;
    void pushMessage(RTMPMessage* message, int liveId) override;

    void setTimings(const Timings& timings) { m_timings = timings; }
    bool isPaused() const { return m_paused; }

private:
    bool playLive(const std::string& app, const std::string& name);
    bool playFolderStream(const std::string& app, const std::string& name);
    // Starts a stream that nobody publishes; false when none can be made.
    bool createOnDemand(const std::string& app, const std::string& name, const PlayChannel& channel);
    // Announces the play of `name`, sends the headers of that stream and subscribes to it. The engine is
    // not subscribed anywhere when it is called.
    void joinStream(ClientBroadcastStream* stream, const std::string& name);
    // Subscribes the engine to the stream (which takes it off any other) unless Close has begun.
    void subscribeTo(ClientBroadcastStream* stream);
    // Takes the engine off whatever stream it is subscribed to.
    void leaveStream();
    void sendStreamHeaders(ClientBroadcastStream* stream);
    void sendMessage(RTMPMessage* envelope);
    void pushToOutput(BaseMessage* message);
    void sendStatus(Status* status);
    void sendControl(int eventType);
    void sendStreamBegin();
    void sendStreamEOF();
    void sendPlayReset(const std::string& name);
    void sendPlayStart(const std::string& name);
    void sendSeekNotify(const std::string& name);
    void sendStreamNotFound(const std::string& name);
    void announcePlay(const std::string& name);
    void returnToLive(ClientBroadcastStream* stream, int64_t positionInHour);
    void touchUser();

    void startWaitThread(const std::string& app, const std::string& name);
    void waitPullStreamThread(std::string app, std::string name);
    void stopWaitThread();

    Stream& m_stream;
    IPlayConnection* m_connection;
    std::unique_ptr<MessageOutput> m_output;
    Timings m_timings;

    // The registry key of the channel whose headers were sent last: a seek returns to that channel's
    // live stream.
    std::mutex m_playedMutex;
    std::string m_playedKey;  // m_playedMutex

    // With m_closed: no subscription is made once Close has begun.
    std::mutex m_subscriptionMutex;

    // Changed only while the engine is not subscribed: the name in status events (the engine's own copy,
    // since the play-side stream replaces its item when the client plays again) and the client's timeline.
    std::string m_playName;
    int32_t m_firstTimestamp = 0;
    int64_t m_timelineOffset = 0;
    int64_t m_hourWrap = 0;
    VideoFrameDropper m_frameDropper;
    bool m_skippingVideo = false;
    bool m_paused = false;
    std::atomic<bool> m_closed{false};

    std::string m_userId;
    int64_t m_lastTouch = -1;

    std::thread m_waitThread;
    std::mutex m_waitMutex;
    std::condition_variable m_waitWake;
    bool m_waitRunning = false;  // m_waitMutex
};

// The engine as a play-side stream owns it. When the stream lets go, the engine is closed and handed
// to deferred deletion, so that a delivery that a closing stream had already begun still finds it.
class PlayEngineHolder : public IPlayEngine {
public:
    explicit PlayEngineHolder(PlayEngine* engine) : m_engine(engine) {}
    ~PlayEngineHolder() override;
    PlayEngineHolder(const PlayEngineHolder&) = delete;
    PlayEngineHolder& operator=(const PlayEngineHolder&) = delete;

    void start() override { m_engine->start(); }
    bool Play() override { return m_engine->Play(); }
    void Seek(int milliseconds) override { m_engine->Seek(milliseconds); }
    void Pause() override { m_engine->Pause(); }
    void Resume(int milliseconds) override { m_engine->Resume(milliseconds); }
    void Close() override { m_engine->Close(); }

private:
    PlayEngine* m_engine;
};
