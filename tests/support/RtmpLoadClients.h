#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FlvTestReader.h"
#include "tests/support/RtmpLoadWire.h"

namespace testsupport {

// Light RTMP publishers and players of one server, hundreds or thousands of them on one thread of
// their own with non-blocking sockets and epoll, so that a test or a benchmark loads the server and not
// itself. A publisher sends FLV tags in a loop at the pace of their timestamps, each video frame
// stamped with its channel's number and the time of sending (rtmpload::FrameStamp), either in bulk or
// as real encoders send (PublisherStyle). A player does what
// a real one does (handshake, connect, createStream, play, acknowledgements, answers to pings), reads
// the media without keeping it and tells the video handler of each video frame.
class RtmpLoadClients {
public:
    // A video frame a player received, told on the clients' thread: the player's id, the time of
    // receipt (steady clock, nanoseconds) and the frame's stamp, null when it carried none.
    using VideoHandler = std::function<void(int player, int64_t receivedNs, const rtmpload::FrameStamp* stamp)>;

    // How a publisher puts its messages on the wire. In bulk: 4096-byte chunks (after a chunk-size
    // message), everything due in one send. Like encoders (ffmpeg, OBS): the default chunk size of 128
    // bytes, and each chunk's header and body handed to the socket by a send of its own, so that a
    // server sees what users' publishers give it.
    enum class PublisherStyle { kBulk, kLikeEncoders };

    // Clients of the server, application and play start of `server`; they connect in the order they
    // were added, one at most every `openIntervalUs`, so as to stay within the server's listen backlog.
    RtmpLoadClients(const rtmpload::Url& server, int openIntervalUs, VideoHandler onVideo);
    // Stops the thread and closes every connection.
    ~RtmpLoadClients();
    RtmpLoadClients(const RtmpLoadClients&) = delete;
    RtmpLoadClients& operator=(const RtmpLoadClients&) = delete;

    // Safe from any thread. A publisher of stream `name` that sends the audio and video tags of `tags`
    // (not owned; they outlive this object) with its video frames stamped with `channel`.
    void addPublisher(const std::string& name, uint32_t channel, const std::vector<FlvTag>& tags,
                      PublisherStyle style = PublisherStyle::kBulk);
    // Safe from any thread. A player of stream `name`; `id` is what the video handler is told.
    void addPlayer(const std::string& name, int id);

    // Safe from any thread: publishers the server accepted (they go on publishing), players that
    // received video, and connections that failed, or that the server refused with an error or closed.
    int publishing() const { return m_publishing.load(); }
    int playersFed() const { return m_playersFed.load(); }
    int failed() const { return m_failed.load(); }
    // Safe from any thread: the audio and video messages the publishers have sent so far.
    uint64_t messagesSent() const { return m_messagesSent.load(std::memory_order_relaxed); }
    // Safe from any thread: the bytes the players have received so far, handshakes included.
    uint64_t playerBytes() const { return m_playerBytes.load(std::memory_order_relaxed); }
    // Safe from any thread: which client failed first, in what state and why; "" while none did.
    std::string firstFailure() const;

    // The steady clock in nanoseconds, as the stamps and the video handler give it.
    static int64_t nowNs();

private:
    struct Client;

    void run();
    void open(Client& client);
    void watch(Client& client, uint32_t events);
    void send(Client& client, const rtmpload::Bytes& bytes);
    // Sends one piece with a send of its own, or queues it behind what waits already.
    void sendPiece(Client& client, const char* bytes, size_t length);
    void flush(Client& client);
    void writable(Client& client);
    void readable(Client& client, std::vector<uint8_t>& buffer);
    void handle(Client& client, const rtmpload::ChunkReader::Message& message, int64_t now);
    void command(Client& client, const rtmpload::Bytes& body, int64_t now);
    // Sends the publisher's tags that are due; returns when the next one is.
    int64_t sendDue(Client& client, int64_t now);
    void fail(Client& client, const std::string& reason);

    const rtmpload::Url m_server;
    const int64_t m_openIntervalNs;
    const VideoHandler m_onVideo;
    const int m_epoll;

    mutable std::mutex m_mutex;  // guards m_added and m_firstFailure
    std::vector<std::unique_ptr<Client>> m_added;
    std::string m_firstFailure;
    // Only on the clients' thread.
    std::vector<std::unique_ptr<Client>> m_clients;
    size_t m_opened = 0;  // m_clients before this one have been opened

    std::atomic<int> m_publishing{0};
    std::atomic<int> m_playersFed{0};
    std::atomic<int> m_failed{0};
    std::atomic<uint64_t> m_messagesSent{0};
    std::atomic<uint64_t> m_playerBytes{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;  // last: it uses everything above
};

}  // namespace testsupport
