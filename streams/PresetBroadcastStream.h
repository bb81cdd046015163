#pragma once

#include "streams/FLVBroadcastStream.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The stand-by stream played from "preset.flv" in the program folder: players of a configured channel
// that has no stream of its own get it. There is at most one in the process; once made it plays until
// the process ends. It is listed nowhere (it has no application or live name), but the stream registry
// knows it as the stream to fall back to.
class PresetBroadcastStream : public FLVBroadcastStream {
public:
    std::shared_ptr<ClientBroadcastStream> registerStream() override { return nullptr; }
    // Hands the message on, then tells whoever waits for the stream's first media.
    void pushMessage(BaseMessage* message) override;

    // The preset stream, or null while there is none. Safe from any thread.
    static ClientBroadcastStream* current();
    // Makes, fills and starts the preset stream from the file at `path` unless there is one already; the
    // stream when this call made it, else null. Safe from any thread; creations are serialised.
    static PresetBroadcastStream* createOnce(const std::string& path);
    // Runs `then` once, as soon as the stream has its first media (at once when it has), and after
    // `limitMs` at most (a file that gives no media): on whichever thread comes first, so that a first
    // player does not join a stream that has nothing yet, and no thread waits for it. Any thread.
    void whenFirstMedia(std::function<void()> then, int limitMs);

private:
    std::atomic<bool> m_firstMediaTold{false};  // set under m_waitersMutex
    std::mutex m_waitersMutex;
    std::vector<std::function<void()>> m_waiters;  // m_waitersMutex: told at the first media
};
