#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A small RTSP relay on loopback for the pull tests: ffmpeg publishes to it (ANNOUNCE, SETUP with RTP
// interleaved on TCP, RECORD), and players get that SDP with DESCRIBE and the publisher's RTP and RTCP
// packets after PLAY, interleaved on their RTSP connection or over UDP to their client ports. With
// credentials set, DESCRIBE asks for Basic authentication and accepts only them.
class RtspTestServer {
public:
    RtspTestServer();
    ~RtspTestServer();
    RtspTestServer(const RtspTestServer&) = delete;
    RtspTestServer& operator=(const RtspTestServer&) = delete;

    int port() const { return port_; }
    void requireCredentials(const std::string& user, const std::string& password);
    bool hasPublisher() const;
    // Players that have sent PLAY and are still connected.
    size_t playerCount() const;
    // The Authorization headers players sent, as received.
    std::vector<std::string> authorizations() const;
    // The next player over TCP gets `packets` of the publisher's packets, then `bytes` in place of the
    // next one (none when empty), and its connection is closed there. Later players are served whole.
    void breakOffNextPlayer(int packets, const std::string& bytes);
    // The same for every player from now on: a camera that breaks off each session alike.
    void breakOffEveryPlayer(int packets, const std::string& bytes);
    // Players from now on get their DESCRIBE, SETUP and PLAY answered and then none of the publisher's
    // packets, their connections left open: a camera that answers and sends nothing.
    void quietenPlayers();

    struct Connection;

private:
    void acceptLoop();
    void serve(std::shared_ptr<Connection> connection);
    void forward(int channel, const std::string& packet);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::string sdp_;                                  // mutex_
    std::vector<std::shared_ptr<Connection>> players_;  // mutex_
    std::vector<std::thread> workers_;                  // mutex_
    std::vector<int> openSockets_;                      // mutex_
    std::string expectedAuthorization_;                 // mutex_
    std::vector<std::string> authorizations_;           // mutex_
    int breakOffAfter_ = -1;                           // mutex_: packets before the next player breaks off
    std::string breakOffBytes_;                        // mutex_
    bool breakOffEvery_ = false;                       // mutex_: not only the next player breaks off
    bool quiet_ = false;                               // mutex_
};

// ffmpeg publishing `seconds` of 160x120 H.264 (key frame every second, parameter sets only in the SDP;
// no B-frames, or with `bFrames` two between references and no RTCP sender reports) and 44.1 kHz stereo
// AAC in real time to the server's path "/live".
std::vector<std::string> rtspPublisherCommand(int port, int seconds, bool bFrames = false);

}  // namespace testsupport
