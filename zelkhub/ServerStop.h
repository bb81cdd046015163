#pragma once

#include <chrono>
#include <string>
#include <vector>

class ClientBroadcastStreamManager;
class PortService;
class RecordingControl;

// The media server's orderly stop on SIGINT or SIGTERM, on the main thread, with one log line per step:
// the plug-in watchdog starts no more programs; every port stops accepting; every stream is closed with
// its recording stopped as StopRecord stops one (on the disk threads: the main thread waits for no disk);
// every connection ends, players first hearing that their stream has ended; the recordings, the files the
// streams left to the disk writers and the other disk calls are given until kIndexHolderWait before
// kRecordingsDeadline after the signal to end (an MP4 merge that would take longer is left to the next
// start, which finishes it; files that a disk has not taken by then are dropped; calls a disk holds are
// left running), and a line names each file or folder left; the record index's edits still waiting are
// named with what holds them, looked up in the time kept for it; then the log is given its last second
// (endLog, common/Log.h) and the process ends with status 0, within kStopLimit of the signal whatever the
// disks do. Threads that a disk still holds are left behind: the process ends without waiting for them
// (common/EndProcess.h). A second signal meanwhile ends the process at once (platform/StopSignal.h).
class ServerStop {
public:
    // The stop's bound, counted from the signal; how long the connections are given to take their last
    // data; and when the recordings, writes and disk calls must have ended, which leaves the log's last
    // second and the exit within the bound.
    static constexpr std::chrono::milliseconds kStopLimit{8000};
    static constexpr std::chrono::milliseconds kConnectionsWait{2000};
    static constexpr std::chrono::milliseconds kRecordingsDeadline{6000};
    // How long the stop's look at the holder of the record index's lock file may take: the last part of
    // kRecordingsDeadline, which the steps before it leave to it.
    static constexpr std::chrono::milliseconds kIndexHolderWait{500};
    static_assert(kRecordingsDeadline + std::chrono::seconds(1) < kStopLimit, "endLog's second fits within the bound");

    // Not owned: they live for the process. `indexLockPath` is the record index's lock file.
    ServerStop(std::vector<PortService*> services, ClientBroadcastStreamManager& streams, RecordingControl& recording,
               std::string indexLockPath);

    [[noreturn]] void run(int signalNumber);

private:
    // Each step waits for nothing later than `deadline`: what a disk or a thread still holds then is
    // left to end with the process.
    static std::chrono::milliseconds timeLeft(std::chrono::steady_clock::time_point deadline);
    void stopAccepting(std::chrono::steady_clock::time_point deadline);
    void closeStreams(std::chrono::steady_clock::time_point deadline);
    void closeConnections(std::chrono::steady_clock::time_point deadline);
    void waitForDisks(std::chrono::steady_clock::time_point deadline);
    // The record index's edits still queued at the end: one line that names what holds them, looked up
    // by `deadline`.
    void sayIndexEditsLeft(std::chrono::steady_clock::time_point deadline);

    const std::vector<PortService*> services_;
    ClientBroadcastStreamManager& streams_;
    RecordingControl& recording_;
    const std::string indexLockPath_;
};
