#pragma once

#include "streams/FLVBroadcastStream.h"
#include "streams/StreamServices.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IoBuffer;

// The stand-in of an always-on channel while no publisher is there. In file mode (the channel has an
// `alwaysOnFile`) it loops its files like any file-fed stream; in still-frame mode it sends nothing
// until a publisher's stream of the channel closes and leaves it its last key frame, which it then
// sends every 250 ms to the players it took over. When a publisher starts again, it hands every player
// to the new stream; a player that comes for the channel after that start joins the new stream, also
// before its first media (ClientBroadcastStream::subscribeInPlaceOf). It is never listed in the stream registry, only in AlwaysOnBroadcastStreamManager.
//
// Consumers move between streams through ClientBroadcastStream::subscribe only, under the subscription
// record's mutex, so a consumer is on one stream at a time and one that leaves (closes) meanwhile is
// either still here and leaves from here, or already there and leaves from there.
//
// Tasks: the play task (file mode) or, in still-frame mode, a keep-alive task for each spell of frames,
// on the stream task pool, from start until close, which ends them.
class AlwaysOnBroadcastStream : public FLVBroadcastStream, public IAlwaysOnStream {
public:
    // `stillFrameMode`: no files of its own.
    explicit AlwaysOnBroadcastStream(bool stillFrameMode);
    ~AlwaysOnBroadcastStream() override;

    // File mode: FLVBroadcastStream's start. Still-frame mode: opened for media; the frames go out from
    // startKeepAlive on (at once when it came before).
    bool start() override;
    void close() override;
    std::shared_ptr<ClientBroadcastStream> registerStream() override { return nullptr; }

    // IAlwaysOnStream
    bool isStillFrameMode() override { return m_stillFrameMode; }
    void setStillFrame(IoBuffer* videoBody) override;
    // Neither waits for the keep-alive task: a publisher's stream calls them as it starts and closes.
    void startKeepAlive() override;
    bool subscribe(IConsumer* consumer) override { return ClientBroadcastStream::subscribe(consumer); }
    void handOverConsumers(ClientBroadcastStream* live) override;
    int64_t lastThreeSecondsBits() override { return ClientBroadcastStream::lastThreeSecondsBits(); }
    ClientBroadcastStream* broadcastStream() override { return this; }

private:
    // Starts a spell of the frame handed over last, unless one runs or the stream is not open. Under
    // m_stillMutex.
    void startSpellLocked();
    // A step of a spell's task: the spell's frame once more.
    int64_t sendStillFrame(const std::shared_ptr<IoBuffer>& frame);

    const bool m_stillFrameMode;
    // Taken after any other lock; under it only the task pool's own.
    std::mutex m_stillMutex;
    // m_stillMutex: the body of the last key frame handed over, never changed once made (the spells'
    // messages share it); a frame handed over later replaces it.
    std::shared_ptr<IoBuffer> m_stillFrame;
    bool m_keepAlive = false;                // m_stillMutex: the frames are to be sent
    bool m_stopping = true;                  // m_stillMutex: not started, or closed
    bool m_sending = false;                  // m_stillMutex: a spell's task runs
    // m_stillMutex: the task of the spell in progress or of the last one. A spell's task comes after the
    // one before, whose step may still be sending when it is stopped.
    PacedTaskPool::TaskRef m_keepAliveTask;
    int32_t m_stillTimestamp = 0;  // the spells' steps: goes on from one spell to the next
};

// The always-on streams of the process, filed under application + "/" + live name; they live until the
// process ends. Its mutex comes after the stream registry's stream-list mutex.
class AlwaysOnBroadcastStreamManager : public IAlwaysOnRegistry {
public:
    // The process's registry; never destroyed, so that threads still using its streams at exit are safe.
    static AlwaysOnBroadcastStreamManager& getInstance();

    // A registry of its own (tests): closes and deletes its streams when destroyed.
    AlwaysOnBroadcastStreamManager() = default;
    ~AlwaysOnBroadcastStreamManager() override;
    AlwaysOnBroadcastStreamManager(const AlwaysOnBroadcastStreamManager&) = delete;
    AlwaysOnBroadcastStreamManager& operator=(const AlwaysOnBroadcastStreamManager&) = delete;

    // Takes the (started) stream. When the key is filed already the first stream stays the one found;
    // the new one is kept, unreachable, until the process ends.
    void add(const std::string& app, const std::string& name, AlwaysOnBroadcastStream* stream);
    IAlwaysOnStream* find(const std::string& app, const std::string& name) override;
    void updateBitRates() override;

private:
    std::mutex m_mutex;
    std::map<std::string, AlwaysOnBroadcastStream*> m_streams;         // m_mutex
    std::vector<std::unique_ptr<AlwaysOnBroadcastStream>> m_owned;     // m_mutex
};
