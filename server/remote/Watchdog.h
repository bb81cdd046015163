#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// Keeps the plug-in programs of a list running: every round it starts, from the root folder and with
// the single argument "zlk", each listed program whose file is there and which is not running from that
// file (the same program run from another folder belongs to another server and does not count). A
// program that exits or crashes is started again on the next round; a missing file is skipped. The
// started programs are reaped by the process helpers, so none is left a zombie. A program's process, once
// found or started, is checked by its id; the machine's process list is read only when it has gone.
//
// The names are the programs' names as the configuration and the admin replies give them
// ("zelkrelay.exe"); the files on disk carry no ".exe".
class PluginWatchdog {
public:
    static constexpr int kPeriodMs = 5000;

    // rootFolder ends with '/'.
    PluginWatchdog(std::string rootFolder, std::vector<std::string> plugins, int periodMs);

    // Runs rounds every periodMs on the calling thread until stop().
    void run();
    // Makes run() return, and no program is started from its return on: a start under way has ended by
    // then, since the check of the stop and the start are one step under mutex_. Safe from any thread.
    void stop();
    // One round; it starts nothing once stop() has been called.
    void checkOnce();

private:
    const std::string rootFolder_;
    const std::vector<std::string> plugins_;
    const int periodMs_;
    std::vector<int> knownPids_;  // run()'s thread: each program's process last found or started, or 0
    std::mutex mutex_;  // also held across each start, so that stop() waits for a start under way
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
};

// The process-wide plug-in list (the transfer program and the recording manager): the programs the
// watchdog keeps running, the names "GetPlugName" accepts and, once the watchdog runs, the list
// "GetStartedPlugins" answers.
const std::vector<std::string>& watchdogPlugins();

// Whether pluginWatchdogThread has started: until then (and for good when start-up does not start it)
// the watchdog keeps no program running. Safe from any thread.
bool watchdogStarted();

// The watchdog of the media server over watchdogPlugins() in the program's folder, every 5000 ms, until
// stopPluginWatchdog; start-up runs it on a detached thread unless folder_type is true.
void pluginWatchdogThread();

// The server's stop, before anything else: from the return on, the watchdog starts no program (whether
// or not its thread has started yet), so that none is started while the server goes away. Safe from any
// thread.
void stopPluginWatchdog();
