// The RTSP port past the framing: a client's requests (OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN,
// GET_PARAMETER and others) with their URLs, queries and Transport headers, served by the port's
// connection on its line, over the channels and VOD files of a program folder (a channel with single
// sign-on among them, an FLV file and an MP4 file in a sub-folder). The session is one end of a socket
// pair; the input waits until every request has its reply on the other end (interleaved RTP frames
// stepped over), then the session ends.
//
// Input: a 16-bit cut point, then the client's bytes, handed over as two receives cut there, each
// once the requests before it are answered.
//
// The peer is 255.255.255.255, so that RTP over UDP, which goes to the peer's address, leaves nothing.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "fuzz/CorpusFile.h"
#include "fuzz/MemorySession.h"
#include "fuzz/ProgramFolder.h"
#include "outputs/rtsp/RTSPPacket.h"
#include "outputs/rtsp/RtspIoHandler.h"
#include "outputs/rtsp/RtspProtocolCodec.h"
#include "platform/Clock.h"
#include "server/config/LiveInfoStore.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "vod/VodInfo.h"
#include "vod/VodServices.h"

namespace {

const char kPeer[] = "255.255.255.255";
// A generous bound on the wait for the replies; every request is answered in far less.
constexpr int64_t kReplyWaitMs = 10000;

// Counts the requests handed to the connections.
class CountingRtspHandler : public RtspIoHandler {
public:
    void messageReceived(IoSession* session, BaseObject* message) override {
        if (dynamic_cast<RTSPPacket*>(message) != nullptr) requests.fetch_add(1);
        RtspIoHandler::messageReceived(session, message);
    }
    std::atomic<int> requests{0};
};

// The client's end of the pair: reads what the server sends and counts its replies.
class ClientEnd {
public:
    explicit ClientEnd(int fd) : m_fd(fd) {}
    ~ClientEnd() { ::close(m_fd); }

    // Reads until `wanted` replies have come, or the server closed, or the wait is over.
    void waitForReplies(int wanted) {
        const int64_t deadline = platform::nowMs() + kReplyWaitMs;
        while (m_replies < wanted && platform::nowMs() < deadline) {
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, 100) != 1) continue;
            char piece[16384];
            const ssize_t count = ::recv(m_fd, piece, sizeof(piece), MSG_DONTWAIT);
            if (count == 0) return;
            if (count > 0) take(piece, static_cast<size_t>(count));
        }
    }

private:
    void take(const char* bytes, size_t count) {
        m_pending.append(bytes, count);
        for (;;) {
            if (!m_pending.empty() && m_pending[0] == '$') {
                if (m_pending.size() < 4) return;
                const size_t frame = 4 + (static_cast<uint8_t>(m_pending[2]) << 8 | static_cast<uint8_t>(m_pending[3]));
                if (m_pending.size() < frame) return;
                m_pending.erase(0, frame);
                continue;
            }
            const size_t end = m_pending.find("\r\n\r\n");
            if (end == std::string::npos) return;
            // The header line, not an echo of the request's CSeq that holds the same words.
            size_t body = 0;
            const size_t length = m_pending.find("\r\nContent-Length:");
            if (length != std::string::npos && length < end) body = std::strtoul(m_pending.c_str() + length + 17, nullptr, 10);
            if (m_pending.size() < end + 4 + body) return;
            if (m_pending.compare(0, 9, "RTSP/1.0 ") == 0) ++m_replies;
            m_pending.erase(0, end + 4 + body);
        }
    }

    const int m_fd;
    std::string m_pending;
    int m_replies = 0;
};

struct RtspPort {
    RtspPort()
        : folder({{"conf/liveinfo.xml",
                   "<lives><live id=\"1\" appname=\"live\" livename=\"stream\" />"
                   "<live id=\"2\" appname=\"live\" livename=\"secure\" sso=\"true\" /></lives>"},
                  {"conf/vodinfo.xml",
                   "<vods><vod id=\"2\" appname=\"vod\" datapath=\"\" sso=\"false\" enableAdv=\"false\" />"
                   "<vod id=\"3\" appname=\"locked\" datapath=\"\" sso=\"true\" enableAdv=\"false\" /></vods>"},
                  {"data/vod/clip.flv", fuzzsupport::corpusFile("flv_reader/av_small.flv")},
                  {"data/vod/sub/clip.mp4", fuzzsupport::corpusFile("mp4_reader/faststart.mp4")},
                  {"data/locked/clip.flv", fuzzsupport::corpusFile("flv_reader/audio_only.flv")}}) {
        loadLiveInfos();
        VodInfo::load();
        vod.install();
        handler.setDecoder(&decoder);
        handler.setEncoder(&encoder);
    }
    fuzzsupport::ProgramFolder folder;
    VodServices vod;
    RtspProtocolDecoder decoder;
    RtspProtocolEncoder encoder;
    CountingRtspHandler handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static RtspPort port;
    if (size < 2) return 0;
    const uint8_t* bytes = data + 2;
    const size_t length = size - 2;
    const size_t cut = fuzzsupport::cutPoint(data, length);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    const int bufferBytes = 8 << 20;
    (void)::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
    (void)::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
    ClientEnd client(pair[0]);
    port.handler.requests = 0;
    {
        fuzzsupport::MemorySession connection(port.handler, kPeer, 8554, pair[1]);
        IoSession& session = connection.session();
        // The loops do not run here: once the answers so far have come, this thread frames what the
        // decoder kept for want of room in the connection's backlog, as the session's loop would, until
        // reading goes on.
        const auto answerAll = [&] {
            const int64_t deadline = platform::nowMs() + kReplyWaitMs;
            while (!session.isClosed() && platform::nowMs() < deadline) {
                client.waitForReplies(port.handler.requests.load());
                if (!session.isReceivePaused()) return;
                RtspProtocolDecoder::resume(&session);
                std::this_thread::yield();
            }
        };
        (void)connection.receive(bytes, cut);
        answerAll();
        (void)connection.receive(bytes + cut, length - cut);
        answerAll();
    }
    ClientBroadcastStreamManager::getInstance().closeAllStreams();
    fuzzsupport::deleteEndedObjects();
    return 0;
}
