#pragma once

#include "archive/ArchiveSettings.h"
#include "archive/RecordChannel.h"
#include "archive/RecordController.h"
#include "archive/RecordTaskStore.h"
#include "archive/RecordUploader.h"
#include "archive/ScheduleWatcher.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// The recording manager: keeps itself alive with the media server ("GetPlugName"), and runs the schedule
// watcher, the start/stop controller and the uploader, each on its own thread once the server has first
// answered. Tests drive each pass themselves; the program's main runs them until the server stops
// answering and then ends the process.
class ArchiveProgram {
public:
    static constexpr int kKeepAlivePeriodMs = 10000;
    static constexpr int kReadyPollMs = 100;

    explicit ArchiveProgram(ArchiveSettings settings);
    // Stops and joins the worker threads.
    ~ArchiveProgram();
    ArchiveProgram(const ArchiveProgram&) = delete;
    ArchiveProgram& operator=(const ArchiveProgram&) = delete;

    // One keep-alive: true when the server answered "ok" (the workers may then begin).
    bool keepAliveOnce();
    void scheduleWatchPass() { watcher_.pass(); }
    void recordControlPass() { controller_.pass(); }
    void recordUploadPass() { uploader_.pass(); }

    // Starts the three worker threads, then keeps alive on the calling thread until the server stops
    // answering "ok" or stop() is called; returns then (the workers keep running until stop()).
    void runKeepAlive();
    // Makes every loop end; safe from any thread.
    void stop();

    ChannelTable& channels() { return table_; }

private:
    // Waits until the server first answered; false when stopped before.
    bool waitUntilReady();
    // Sleeps; false when stopped meanwhile.
    bool sleepMs(int ms);
    void runLoop(int periodMs, void (ArchiveProgram::*pass)());

    const ArchiveSettings settings_;
    ChannelTable table_;
    RecordTaskStore store_;
    ScheduleWatcher watcher_;
    RecordController controller_;
    RecordUploader uploader_;

    std::atomic<bool> serverReady_{false};
    std::mutex stopMutex_;
    std::condition_variable stopWake_;
    bool stopping_ = false;  // guarded by stopMutex_
    std::vector<std::thread> workers_;
};
