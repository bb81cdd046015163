#pragma once

#include "streams/ClientBroadcastStreamWithPlayback.h"

#include "streams/PacedFileReader.h"

#include <cstdint>
#include <mutex>
#include <string>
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
// The replacement task (on the stream task pool) runs while the stream has windows: from start (or
// setReplaceItems) until setReplaceItems or the destructor stops it; its first check comes 3 s after it
// starts, then one every 5 ms, and within a window it steps as the file's messages fall due. The
// publisher's thread and the replacement task hand the timeline to each other under m_timelineMutex,
// which is taken before any lock of the stream.
class ClientBroadcastStreamWithReplace : public ClientBroadcastStreamWithPlayback {
public:
    ClientBroadcastStreamWithReplace() = default;
    ~ClientBroadcastStreamWithReplace() override;

    const char* getClassName() const override { return "ClientBroadcastStreamWithReplace"; }
    void close() override;
    // The publisher's messages; dropped while a window is active.
    void pushMessage(BaseMessage* message) override;
    // The base's start, then the replacement task when there are windows.
    void start() override;

    // Replaces the window list without starting anything (the publish path, before start).
    void setReplaces(const std::vector<ReplaceWindow>& windows);
    std::vector<ReplaceWindow> getReplaces();
    // Replaces the window list of a running stream (a channel's configuration was edited): the task
    // stops (a window in progress ends, the live input passes again) and starts anew when there are
    // windows. From a configuration thread, never the replacement task.
    void setReplaceItems(const std::vector<ReplaceWindow>& windows);
    bool isReplacing();

private:
    // Where the replacement task is: outside a window, or playing the window's file.
    struct ReplaceRun {
        bool replacing = false;
        std::string missingWindow;  // the window whose file was found missing, logged once
        int64_t nextCheckMs = 0;    // outside a window: when to look again
        ReplaceWindow window;
        bool openPending = false;  // the window's file is (re)opened at the next step
        bool pushedAny = false;    // this pass over the file gave a message
        // Anchored at the open: each message is due its timestamp after the pass began.
        PacedFileReader reader;
    };

    void startReplaceTask();
    void stopReplaceTask();
    int64_t replaceStep();
    // Outside a window: starts the window that holds the time of day if its file is there; false (with
    // m_run.nextCheckMs set) when none starts.
    bool beginWindow();
    // Hands on the window's messages that are due; the milliseconds until the next step.
    int64_t playWindow();
    // Opens the window's file for a pass from its start; false when it is gone.
    bool openWindowFile();
    // The window is over (or its file gone): the live input takes over again.
    int64_t endWindow();
    // The first window of the list that contains the local time of day "hh:mm:ss"; false when none.
    bool findWindow(const std::string& now, ReplaceWindow* window);
    // The timeline rule, then the fan-out and time-shift files. Under m_timelineMutex.
    void handOnLocked(BaseMessage* message);
    // A switch of source: the next source's first message carries the last timestamp sent.
    void switchSource(bool replacing);

    std::mutex m_replaceMutex;
    std::vector<ReplaceWindow> m_replaces;  // m_replaceMutex

    std::mutex m_timelineMutex;
    bool m_replacing = false;           // m_timelineMutex
    int64_t m_timestampOffset = 0;      // m_timelineMutex
    int64_t m_lastSentTimestamp = 0;    // m_timelineMutex
    int64_t m_sourceBase = -1;          // m_timelineMutex; -1: the next message sets it
    bool m_haveSourceBase = false;      // m_timelineMutex

    std::mutex m_taskMutex;                // starting and stopping the task
    PacedTaskPool::TaskRef m_replaceTask;  // m_taskMutex
    ReplaceRun m_run;                      // the task's steps; reset while no step runs
};
