#pragma once

#include "streams/FLVBroadcastStream.h"
#include "streams/StreamServices.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IoBuffer;

// The stand-in of an always-on channel while no publisher is there. In file mode (the channel has an
// `alwaysOnFile`) it loops its files like any file-fed stream; in still-frame mode it sends nothing
// until a publisher's stream of the channel closes and leaves it its last key frame, which it then
// sends every 250 ms to the players it took over. When a publisher starts again, it hands every player
// to the new stream. It is never listed in the stream registry, only in AlwaysOnBroadcastStreamManager.
//
// Consumers move between streams through ClientBroadcastStream::subscribe only, under the subscription
// record's mutex, so a consumer is on one stream at a time and one that leaves (closes) meanwhile is
// either still here and leaves from here, or already there and leaves from there.
//
// Threads: the play thread (file mode) or the keep-alive thread (still-frame mode), from start until
// close, which joins it.
class AlwaysOnBroadcastStream : public FLVBroadcastStream, public IAlwaysOnStream {
public:
    // `stillFrameMode`: no files of its own.
    explicit AlwaysOnBroadcastStream(bool stillFrameMode);
    ~AlwaysOnBroadcastStream() override;

    // File mode: FLVBroadcastStream's start. Still-frame mode: opened for media and the keep-alive
    // thread started, which waits for startKeepAlive.
    void start() override;
    void close() override;
    void registerStream() override {}

    // IAlwaysOnStream
    bool isStillFrameMode() override { return m_stillFrameMode; }
    void setStillFrame(IoBuffer* videoBody) override;
    void startKeepAlive() override;
    void subscribe(IConsumer* consumer) override { ClientBroadcastStream::subscribe(consumer); }
    void handOverConsumers(ClientBroadcastStream* live) override;
    int64_t lastThreeSecondsBits() override { return ClientBroadcastStream::lastThreeSecondsBits(); }
    ClientBroadcastStream* broadcastStream() override { return this; }

private:
    void keepAliveThread();
    void sendStillFrames(std::unique_lock<std::mutex>& lock);

    const bool m_stillFrameMode;
    std::mutex m_stillMutex;  // taken after any other lock; nothing is taken under it
    std::condition_variable m_stillWake;
    std::unique_ptr<IoBuffer> m_stillFrame;  // m_stillMutex
    bool m_keepAlive = false;                // m_stillMutex: the frames are to be sent
    bool m_stopping = false;                 // m_stillMutex
    int32_t m_stillTimestamp = 0;            // keep-alive thread: goes on from one spell to the next
    std::thread m_keepAliveThread;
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
