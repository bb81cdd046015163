#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CommandChannelTestServer.h"

namespace testsupport {

// The request side of the transfer program for tests of split-file delivery, on a command channel of
// its own and registered with a media server's admin port as "TransferEngine" (kept alive with Ping):
// - "GetStreamInfo" {"url"}: the file's duration in milliseconds as ffprobe reads it (the demuxer's),
//   state "finish"; state "error" when ffprobe cannot read it.
// - "StartSplit" {"async", "url", "startTime", "endTime", "index", "subDir", "format", and for an
//   output "width"/"height"}: ffmpeg cuts that span of the file into url + subDir + "/<index>.flv",
//   renamed to "<index>.ada" when complete, and the piece's [Files] entry ("<index>.ada;<ms>") is added
//   to the folder's "<name>.ini" under the exclusive lock on "<name>.ini.lock", as the real program
//   does. A synchronous request is answered "finish" when the piece is there ("error" when ffmpeg
//   failed); an asynchronous one "ok" at once, the piece following.
class TransferRequestsStandIn {
public:
    TransferRequestsStandIn();
    ~TransferRequestsStandIn();
    TransferRequestsStandIn(const TransferRequestsStandIn&) = delete;
    TransferRequestsStandIn& operator=(const TransferRequestsStandIn&) = delete;

    // Registers with the admin port of the server (on this machine) and keeps the registration alive
    // until stop(); false when the server did not accept it.
    bool registerWith(int adminPort);
    // For a registration the test made itself (a registry in this process): runs `ping` every second
    // until stop().
    void keepAliveWith(std::function<void()> ping);
    // While held, synchronous StartSplit requests are answered only once released (a piece that takes
    // long to cut); the piece is cut after the release.
    void holdSplits();
    void releaseSplits();
    // Ends the keep-alive and the command channel: the server drops the registration within its
    // keep-alive time and later requests are refused.
    void stop();

    int port() const { return server_->port(); }
    // The commands received so far, in order.
    std::vector<std::string> commands() const;
    int count(const std::string& command) const;

    // The span of `sourcePath` from startSeconds to endSeconds as an FLV piece at `piecePath`, written
    // under a temporary name first; false when ffmpeg failed. Public for stand-ins of cluster nodes.
    static bool cutPiece(const std::string& sourcePath, int startSeconds, int endSeconds, int width, int height,
                         const std::string& piecePath);

private:
    std::string answer(const CommandChannelTestServer::Request& request);
    std::string split(const std::string& body);
    void keepAlive(int adminPort, const std::string& id);
    void waitWhileHeld();

    std::unique_ptr<CommandChannelTestServer> server_;
    std::atomic<bool> stopping_{false};
    std::thread keepAlive_;
    std::mutex jobsMutex_;
    std::vector<std::thread> jobs_;  // asynchronous splits; jobsMutex_
    std::mutex holdMutex_;
    std::condition_variable holdChanged_;
    bool held_ = false;  // holdMutex_
};

}  // namespace testsupport
