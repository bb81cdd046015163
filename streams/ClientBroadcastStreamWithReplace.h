#pragma once

#include "streams/ClientBroadcastStreamWithPlayback.h"

#include "streams/PacedFileReader.h"

#include <atomic>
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
// Two tasks run while the stream has windows, from start (or setReplaceItems) until setReplaceItems, close
// or the destructor stops them: the look for a window (on the stream task pool, touching no file), whose
// first check comes 3 s after it starts, then one every 5 ms; and, for each window it finds, the window's
// player, whose steps run on the disk threads named by the window's file: it checks that the file is
// there, then plays it, stepping as the file's messages fall due, until the window is over. The look
// waits while a player runs. The publisher's thread and the player hand the timeline to each other under
// m_timelineMutex, which is taken before any lock of the stream.
class ClientBroadcastStreamWithReplace : public ClientBroadcastStreamWithPlayback {
public:
    ClientBroadcastStreamWithReplace() = default;
    ~ClientBroadcastStreamWithReplace() override;

    const char* getClassName() const override { return "ClientBroadcastStreamWithReplace"; }
    // The base's close; the look and a player in progress are stopped without waiting (a step under way
    // holds the stream).
    void close() override;
    // The publisher's messages; dropped while a window is active.
    void pushMessage(BaseMessage* message) override;
    // The base's start, then the replacement task when there are windows.
    bool start() override;

    // Replaces the window list without starting anything (the publish path, before start).
    void setReplaces(const std::vector<ReplaceWindow>& windows);
    std::vector<ReplaceWindow> getReplaces();
    // Replaces the window list of a running stream (a channel's configuration was edited): the tasks
    // stop (a window in progress ends, the live input passes again; waiting for a player's step under
    // way) and start anew when there are windows. From a configuration thread, never a replacement task.
    void setReplaceItems(const std::vector<ReplaceWindow>& windows);
    bool isReplacing();

private:
    // Where the look and the window's player are. The look's steps use it while no player runs, a
    // player's steps while it runs (m_windowPlaying hands it over).
    struct ReplaceRun {
        bool replacing = false;
        std::string missingWindow;  // the window whose file was found missing, logged once
        int64_t pauseMs = 0;        // the look's next pause, longer after a missing file
        ReplaceWindow window;
        bool begun = false;        // the player has checked the window's file
        bool openPending = false;  // the window's file is (re)opened at the next step
        bool pushedAny = false;    // this pass over the file gave a message
        bool failed = false;       // a player's step failed (logged): no window is replaced any more
        // Anchored at the open: each message is due its timestamp after the pass began.
        PacedFileReader reader;
    };

    void startReplaceTask();
    void stopReplaceTask();
    // The look for a window: while no player runs, starts one for the window that holds the time of day.
    int64_t lookStep();
    // A step of the window's player, on the disk threads.
    int64_t windowStep();
    // The player's first step: starts the window if its file is there; false (with m_run.pauseMs set)
    // when it is missing.
    bool beginWindow();
    // Hands on the window's messages that are due; the milliseconds until the next step.
    int64_t playWindow();
    // Opens the window's file for a pass from its start; false when it is gone.
    bool openWindowFile();
    // The window is over (or its file gone): the live input takes over again, and the look goes on.
    int64_t endWindow();
    // The player's end: the look goes on. Its last use of m_run.
    int64_t letLookGoOn();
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

    std::mutex m_controlMutex;  // one start or stop of the tasks at a time; held across their cancel
    // Taken briefly by the look, close and the control; never held while a task is cancelled.
    std::mutex m_replaceTasksMutex;
    PacedTaskPool::TaskRef m_lookTask;    // m_replaceTasksMutex
    PacedTaskPool::TaskRef m_windowTask;  // m_replaceTasksMutex: the player of the last window found
    bool m_replaceClosed = false;         // m_replaceTasksMutex: set by close, no task starts after it
    std::atomic<bool> m_windowPlaying{false};
    ReplaceRun m_run;  // the tasks' steps (see ReplaceRun); reset while no step runs
};
