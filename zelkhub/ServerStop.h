#pragma once

#include <chrono>
#include <vector>

class ClientBroadcastStreamManager;
class PortService;

// The media server's orderly stop on SIGINT or SIGTERM, on the main thread, with one log line per step:
// every port stops accepting; every stream is closed with its recording stopped as StopRecord stops
// one; every connection ends, players first hearing that their stream has ended; the recordings, and
// the files the streams left to the disk writers, are given until kRecordingsDeadline after the signal
// to close (an MP4 merge that would take longer is left to the next start, which finishes it, and a
// line names it; files that a disk has not taken by then are left, and a line names their folder);
// then the process ends with status 0, within 10 s of the signal. A second signal meanwhile ends the process at once
// (platform/StopSignal.h).
class ServerStop {
public:
    // How long the connections are given to take their last data, and when the recordings must be
    // closed, counted from the signal; what is left of the 10 s is for the log and the exit.
    static constexpr std::chrono::milliseconds kConnectionsWait{2000};
    static constexpr std::chrono::milliseconds kRecordingsDeadline{8000};

    // Not owned: they live for the process.
    ServerStop(std::vector<PortService*> services, ClientBroadcastStreamManager& streams);

    [[noreturn]] void run(int signalNumber);

private:
    void stopAccepting();
    void closeStreams();
    void closeConnections();
    void waitForRecordings(std::chrono::steady_clock::time_point deadline);

    const std::vector<PortService*> services_;
    ClientBroadcastStreamManager& streams_;
};
