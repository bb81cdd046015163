#pragma once

#include "streams/ClientBroadcastStreamWithPlayback.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class BaseMessage;

// One daily window during which the channel shows a file instead of its live input ("hh:mm:ss" texts,
// compared as text with the local time of day; an end before the start wraps past midnight).
struct ReplaceWindow {
    std::string startTime;
    std::string endTime;
    std::string flv;
};

// The stream of every RTMP publish: a live stream (with the time-shift files of its base) whose input a
// configured FLV file replaces during daily windows. While a window is active the publisher's messages
// are neither sent nor written; the file's audio and video go out at their own pace, again and again
// while the window lasts. Timestamps go on across every switch: the first message of the new source
// carries the last timestamp the stream sent, so the timeline never jumps back.
//
// The replacement thread runs while the stream has windows: from start (or setReplaceItems) until
// setReplaceItems or the destructor stops it; its first check comes 3 s after it starts, then one every
// 5 ms. The publisher's thread and the replacement thread hand the timeline to each other under
// m_timelineMutex, which is taken before any lock of the stream.
class ClientBroadcastStreamWithReplace : public ClientBroadcastStreamWithPlayback {
public:
    ClientBroadcastStreamWithReplace() = default;
    ~ClientBroadcastStreamWithReplace() override;

    const char* getClassName() const override { return "ClientBroadcastStreamWithReplace"; }
    void close() override;
    // The publisher's messages; dropped while a window is active.
    void pushMessage(BaseMessage* message) override;
    // The base's start, then the replacement thread when there are windows.
    void start() override;

    // Replaces the window list without starting anything (the publish path, before start).
    void setReplaces(const std::vector<ReplaceWindow>& windows);
    std::vector<ReplaceWindow> getReplaces();
    // Replaces the window list of a running stream (a channel's configuration was edited): the thread
    // stops (a window in progress ends, the live input passes again) and starts anew when there are
    // windows. From a configuration thread, never the replacement thread.
    void setReplaceItems(const std::vector<ReplaceWindow>& windows);
    bool isReplacing();

private:
    void startReplaceThread();
    void stopReplaceThread();
    void replaceThread();
    // The first window of the list that contains the local time of day "hh:mm:ss"; false when none.
    bool findWindow(const std::string& now, ReplaceWindow* window);
    // One pass over the active window's file. True when the file ended inside the window.
    bool pushFileOnce(const ReplaceWindow& window, bool* pushedAny);
    // The timeline rule, then the fan-out and time-shift files. Under m_timelineMutex.
    void handOnLocked(BaseMessage* message);
    // A switch of source: the next source's first message carries the last timestamp sent.
    void switchSource(bool replacing);
    // Sleeps up to `milliseconds` (less when the thread is stopped); false when stopped.
    bool replaceSleep(int64_t milliseconds);

    std::mutex m_replaceMutex;
    std::vector<ReplaceWindow> m_replaces;  // m_replaceMutex

    std::mutex m_timelineMutex;
    bool m_replacing = false;           // m_timelineMutex
    int64_t m_timestampOffset = 0;      // m_timelineMutex
    int64_t m_lastSentTimestamp = 0;    // m_timelineMutex
    int64_t m_sourceBase = -1;          // m_timelineMutex; -1: the next message sets it
    bool m_haveSourceBase = false;      // m_timelineMutex

    std::mutex m_threadMutex;  // starting and stopping the thread
    std::mutex m_sleepMutex;
    std::condition_variable m_sleepWake;
    bool m_replaceRunning = false;  // m_sleepMutex
    std::thread m_replaceThread;    // m_threadMutex
};
