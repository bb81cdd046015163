/*
 * Drives many RTMP publishers and players from one epoll thread. addPublisher and addPlayer queue
 * clients under a mutex; run() takes them, opens them at a steady interval, and moves each through
 * a state machine (connecting, handshake, connect command, createStream, publish or play, media)
 * in writable(), readable() and command(). Publishers replay FLV tags on their timestamps in
 * endless loops and stamp AVC frames; players report every video message to a handler. Bytes a
 * full socket does not take wait in each client's pending buffer. fail() closes a client, keeps
 * the first failure's reason and counts it; the destructor stops the thread before closing
 * sockets.
 */
#include "tests/support/RtmpLoadClients.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace testsupport {

using namespace rtmpload;

namespace {

constexpr size_t kPublisherChunkSize = 4096;  // in bulk
constexpr size_t kEncoderChunkSize = 128;     // like encoders: the protocol's default, never changed
constexpr int64_t kMaxWaitNs = 5000000;  // how soon clients added meanwhile are taken, and a stop
constexpr size_t kHandshakeReply = 1 + 1536 * 2;  // S0, S1, S2
// The transactions of the commands; a publisher sends releaseStream (2) and FCPublish (3) before its
// createStream.
constexpr double kConnect = 1;
// Players send no releaseStream or FCPublish, so their createStream takes transaction 2.
constexpr double kPlayerCreateStream = 2;
constexpr double kPublisherCreateStream = 4;
constexpr double kPublish = 5;

// In FLV audio (AAC) and video (AVC) bodies the second byte is the packet type, 0 for a sequence
// header.
bool isSequenceHeader(const FlvTag& tag) { return tag.body.size() >= 2 && tag.body[1] == 0; }

// An AVC frame (not its sequence header) carries a stamp at its end.
bool takesStamp(const FlvTag& tag) {
    // Type 9 is video, low nibble 7 is AVC, and packet type 1 a coded frame; more than five bytes
    // means there is a frame after its header fields.
    return tag.type == 9 && tag.body.size() > 5 && (tag.body[0] & 0x0F) == 7 && tag.body[1] == 1;
}

// The code of an onStatus ("NetStream.Play.StreamNotFound"), as far as a reader of the bytes can tell.
std::string statusCode(const Bytes& body) {
    const size_t at = body.find("NetStream.");
    // The code runs to the next zero byte, or to the body's end when there is none, since substr
    // clips an npos length.
    return at == std::string::npos ? "onStatus" : body.substr(at, body.find('\x00', at) - at);
}

// One loop over the tags lasts until the last tag plus its distance from the one before it of its kind,
// so that the next loop keeps the pace.
uint32_t loopLengthOf(const std::vector<FlvTag>& tags) {
    // E.g. last tag video at 1000 ms, the video before it at 960: distance 40, loop 1040 ms, so
    // the first tag of the next loop comes 40 ms after the last. A lone tag gives distance 0, and
    // the floor of 1 keeps loop times advancing.
    if (tags.empty()) return 1;
    const FlvTag& last = tags.back();
    auto before =
        std::find_if(tags.rbegin() + 1, tags.rend(), [&last](const FlvTag& tag) { return tag.type == last.type; });
    const int32_t distance = before == tags.rend() ? 0 : last.timestamp - before->timestamp;
    return static_cast<uint32_t>(std::max(1, last.timestamp + distance));
}

// The level of an onStatus is "error" (a publish refused, a stream not found).
bool isErrorStatus(const Bytes& body) {
    // The AMF encoding of the property "level" with the string value "error" (marker 2, length 5);
    // its length is given because the literal holds a zero byte.
    return body.find(std::string("level\x02\x00\x05" "error", 13)) != std::string::npos;
}

}  // namespace

// One connection and its progress. m_clients holds it by unique_ptr, so its address, stored in
// epoll's data, stays fixed while the vector grows.
struct RtmpLoadClients::Client {
    enum State { kWaiting, kConnecting, kHandshake, kConnect, kCreate, kStart, kMedia, kDead };

    bool publisher = false;
    PublisherStyle style = PublisherStyle::kBulk;
    std::string name;
    int id = 0;  // a player's, for the video handler
    int fd = -1;
    State state = kWaiting;
    Bytes pending;    // bytes to send when the socket takes them
    Bytes handshake;  // S0 S1 S2 as they arrive
    ChunkReader reader;
    // received counts every byte read; acknowledged is the total sent in the last acknowledgement,
    // and window the server's acknowledgement window, 0 until it sends one.
    uint64_t received = 0;
    uint64_t acknowledged = 0;
    uint32_t window = 0;
    uint32_t streamId = 0;
    bool fed = false;  // a player's first video frame came
    // A publisher's tags and where it is in them: the loop over them, the next tag, when it is due.
    const std::vector<FlvTag>* tags = nullptr;
    uint32_t channel = 0;
    uint32_t loopLength = 0;  // milliseconds
    uint64_t loop = 0;
    size_t next = 0;
    // Steady-clock nanoseconds when the publish started; every tag time counts from it.
    int64_t begin = 0;

    // The chunk size of what the client sends: a bulk publisher's own, else the protocol's default.
    size_t chunkSize() const {
        return publisher && style == PublisherStyle::kBulk ? kPublisherChunkSize : kEncoderChunkSize;
    }
};

int64_t RtmpLoadClients::nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The open interval is kept in nanoseconds to match nowNs().
RtmpLoadClients::RtmpLoadClients(const Url& server, int openIntervalUs, VideoHandler onVideo)
    : m_server(server),
      m_openIntervalNs(int64_t{openIntervalUs} * 1000),
      m_onVideo(std::move(onVideo)),
      m_epoll(epoll_create1(EPOLL_CLOEXEC)),
      m_thread([this] { run(); }) {}

// m_stop ends run() within about kMaxWaitNs; sockets are closed only after the join, so the thread
// never uses a closed descriptor.
RtmpLoadClients::~RtmpLoadClients() {
    m_stop = true;
    m_thread.join();
    for (const auto& client : m_clients) {
        if (client->fd >= 0) ::close(client->fd);
    }
    ::close(m_epoll);
}

void RtmpLoadClients::addPublisher(const std::string& name, uint32_t channel, const std::vector<FlvTag>& tags,
                                   PublisherStyle style) {
    // Only a pointer to `tags` is kept, so the caller's vector must outlive this object. The
    // client is queued under the mutex and taken by run() on its next pass.
    auto client = std::make_unique<Client>();
    client->publisher = true;
    client->style = style;
    client->name = name;
    client->tags = &tags;
    client->channel = channel;
    client->loopLength = loopLengthOf(tags);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_added.push_back(std::move(client));
}

void RtmpLoadClients::addPlayer(const std::string& name, int id) {
    auto client = std::make_unique<Client>();
    client->name = name;
    client->id = id;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_added.push_back(std::move(client));
}

void RtmpLoadClients::run() {
    // One 256 KiB buffer serves every read, since reads happen on this thread only.
    std::vector<uint8_t> buffer(262144);
    epoll_event events[128];
    int64_t nextOpen = 0;
    while (!m_stop.load()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& client : m_added) m_clients.push_back(std::move(client));
            m_added.clear();
        }
        int64_t now = nowNs();
        // E.g. after a second with nothing to open, nextOpen may lie a second back; clamping it to
        // 5 ms ago opens only the clients due within those 5 ms rather than a second's worth at
        // once.
        nextOpen = std::max(nextOpen, now - kMaxWaitNs);  // no burst to make up for an idle time
        // m_opened is the index of the first unopened client, so clients open in the order they
        // were added.
        while (m_opened < m_clients.size() && now >= nextOpen) {
            open(*m_clients[m_opened++]);
            nextOpen += m_openIntervalNs;
        }
        // The wait ends at the earliest of 5 ms, the next open and any publisher's next due tag.
        int64_t wake = now + kMaxWaitNs;
        if (m_opened < m_clients.size()) wake = std::min(wake, nextOpen);
        for (const auto& client : m_clients) {
            if (client->publisher && client->state == Client::kMedia) wake = std::min(wake, sendDue(*client, now));
        }
        // Rounded up to whole milliseconds, so the thread does not wake just before a tag is due
        // and then loop with zero timeouts.
        const int timeoutMs = static_cast<int>(std::max<int64_t>(0, (wake - nowNs() + 999999) / 1000000));
        const int ready = epoll_wait(m_epoll, events, 128, timeoutMs);
        for (int i = 0; i < ready; ++i) {
            Client& client = *static_cast<Client*>(events[i].data.ptr);
            // Writes go first: a connect that completes leaves kConnecting here, and readable()
            // ignores a connecting client.
            if (events[i].events & EPOLLOUT) writable(client);
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readable(client, buffer);
        }
    }
}

void RtmpLoadClients::open(Client& client) {
    client.fd = connectTo(m_server);
    if (client.fd < 0) {
        fail(client, std::string("connect: ") + std::strerror(errno));
        return;
    }
    client.state = Client::kConnecting;
    epoll_event event{};
    // Writability reports the connect's outcome, so both directions are watched from the start.
    event.events = EPOLLIN | EPOLLOUT;
    event.data.ptr = &client;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, client.fd, &event);
}

// Replaces the whole event mask; EPOLLOUT is asked for only while bytes are pending.
void RtmpLoadClients::watch(Client& client, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &client;
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, client.fd, &event);
}

void RtmpLoadClients::send(Client& client, const Bytes& bytes) {
    client.pending += bytes;
    flush(client);
}

// Sends a chunk piece at once only when nothing is pending, so order holds: once bytes wait, every
// later piece queues behind them. A short or would-block send queues the rest and asks for
// writability.
void RtmpLoadClients::sendPiece(Client& client, const char* bytes, size_t length) {
    if (client.pending.empty()) {
        const ssize_t n = ::send(client.fd, bytes, length, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(length)) return;
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            fail(client, std::string("send: ") + std::strerror(errno));
            return;
        }
        const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
        client.pending.append(bytes + sent, length - sent);
        watch(client, EPOLLIN | EPOLLOUT);
        return;
    }
    client.pending.append(bytes, length);
}

// Sends pending bytes until none remain or the socket is full, in which case writability is asked
// for and the next writable() call continues.
void RtmpLoadClients::flush(Client& client) {
    while (!client.pending.empty()) {
        ssize_t n = ::send(client.fd, client.pending.data(), client.pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
            client.pending.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            watch(client, EPOLLIN | EPOLLOUT);
            return;
        }
        fail(client, std::string("send: ") + std::strerror(errno));
        return;
    }
}

void RtmpLoadClients::writable(Client& client) {
    if (client.state == Client::kDead) return;
    // EPOLLOUT is dropped first; flush() asks for it again if bytes remain.
    watch(client, EPOLLIN);
    if (client.state != Client::kConnecting) {
        flush(client);
        return;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    // SO_ERROR gives the outcome of the connect that was in progress; 0 is success.
    getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        fail(client, std::string("connect: ") + std::strerror(error));
        return;
    }
    client.state = Client::kHandshake;
    send(client, handshakeStart());
}

void RtmpLoadClients::readable(Client& client, std::vector<uint8_t>& buffer) {
    // A client whose connect has not finished is not read; writable() moves it on first.
    if (client.state == Client::kDead || client.state == Client::kConnecting) return;
    ssize_t n = ::recv(client.fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // n == 0 is the server closing the connection.
    if (n <= 0) {
        fail(client, n == 0 ? "closed by the server" : std::string("receive: ") + std::strerror(errno));
        return;
    }
    const uint8_t* bytes = buffer.data();
    size_t length = static_cast<size_t>(n);
    client.received += length;
    // Player bytes go to an atomic counter, which other threads may read.
    if (!client.publisher) m_playerBytes.fetch_add(length, std::memory_order_relaxed);
    if (client.state == Client::kHandshake) {
        // E.g. 1000 bytes come, then 3073: the first read is all handshake, the second completes
        // the 3073 with 2073 and passes its other 1000 to the chunk reader.
        size_t take = std::min(length, kHandshakeReply - client.handshake.size());
        client.handshake.append(reinterpret_cast<const char*>(bytes), take);
        bytes += take;
        length -= take;
        if (client.handshake.size() < kHandshakeReply) return;
        Bytes out = client.handshake.substr(1, 1536);  // C2 echoes S1
        const size_t chunkSize = client.chunkSize();
        // A bulk publisher announces its larger chunk size (message type 1 on chunk stream 2)
        // before its connect command, so the server reads its 4096-byte chunks; other clients keep
        // 128.
        if (chunkSize != kEncoderChunkSize) {
            Bytes size;
            putU32(size, kPublisherChunkSize);
            appendMessage(out, 2, 1, 0, size);
        }
        appendMessage(out, 3, 20, 0, connectCommand(m_server, !client.publisher), chunkSize);
        // The handshake's bytes are needed no more, so their memory is released.
        client.handshake.clear();
        client.handshake.shrink_to_fit();
        client.state = Client::kConnect;
        send(client, out);
    }
    const int64_t now = nowNs();
    // One time serves every message of this read; once a message's handling fails the client, the
    // rest of the read is skipped.
    const bool ok = client.reader.feed(bytes, length, [&](const ChunkReader::Message& message) {
        if (client.state != Client::kDead) handle(client, message, now);
    });
    if (!ok) fail(client, "malformed chunk stream");
    if (client.state == Client::kDead) return;
    // E.g. window 2500000: once 2.5 MB have come since the last acknowledgement, one
    // acknowledgement (type 3) of the total received goes out, cut to 32 bits.
    if (client.window > 0 && client.received - client.acknowledged >= client.window) {
        Bytes body;
        putU32(body, static_cast<uint32_t>(client.received));
        Bytes out;
        appendMessage(out, 2, 3, 0, body);
        client.acknowledged = client.received;
        send(client, out);
    }
}

void RtmpLoadClients::handle(Client& client, const ChunkReader::Message& message, int64_t now) {
    const uint8_t* body = reinterpret_cast<const uint8_t*>(message.body->data());
    switch (message.type) {
    case 1:
        // Set Chunk Size; its top bit is masked off.
        if (message.body->size() >= 4) client.reader.setChunkSize(readU32(body) & 0x7FFFFFFF);
        return;
    case 5:
        // Window Acknowledgement Size: how many bytes may come before an acknowledgement is due.
        if (message.body->size() >= 4) client.window = readU32(body);
        return;
    case 4:
        // A ping request is answered with its value.
        if (message.body->size() >= 6 && body[0] == 0 && body[1] == 6) {
            Bytes pong = message.body->substr(0, 6);
            pong[1] = 7;
            Bytes out;
            appendMessage(out, 2, 4, 0, pong);
            send(client, out);
        }
        return;
    case 20:
        command(client, *message.body, now);
        return;
    case 9: {
        // Only players report video, from kMedia on, which a player enters as it sends play.
        if (client.publisher || client.state != Client::kMedia) return;
        FrameStamp stamp;
        // The stamp is read from the message's tail; a frame without one is reported with null.
        const bool stamped = readStamp(message.tail, message.tailLength, stamp);
        m_onVideo(client.id, now, stamped ? &stamp : nullptr);
        // m_playersFed counts the players that got at least one video frame.
        if (!client.fed) {
            client.fed = true;
            ++m_playersFed;
        }
        return;
    }
    default:
        return;
    }
}

void RtmpLoadClients::command(Client& client, const Bytes& body, int64_t now) {
    const std::string name = commandName(body);
    // A refused connect, createStream or publish, or a status of level error (a play of a stream not
    // found), ends the client; servers may answer releaseStream and FCPublish with an error and go on.
    const double transaction = commandTransaction(body);
    const double createStream = client.publisher ? kPublisherCreateStream : kPlayerCreateStream;
    // E.g. a publisher's _error of transaction 2 (releaseStream) goes on, but one of 4 (its
    // createStream) ends it.
    const bool refused =
        name == "_error" && (transaction == kConnect || transaction == createStream || transaction == kPublish);
    if (refused || (name == "onStatus" && isErrorStatus(body))) {
        fail(client, "refused: " + (refused ? name : statusCode(body)));
        return;
    }
    Bytes out;
    const size_t chunkSize = client.chunkSize();
    // Each state advances only on its expected answer, so other commands, and answers out of turn,
    // send nothing.
    if (client.state == Client::kConnect && name == "_result") {
        client.state = Client::kCreate;
        if (client.publisher) {
            appendMessage(out, 3, 20, 0, simpleCommand("releaseStream", 2, {client.name}), chunkSize);
            appendMessage(out, 3, 20, 0, simpleCommand("FCPublish", 3, {client.name}), chunkSize);
            appendMessage(out, 3, 20, 0, simpleCommand("createStream", createStream, {}), chunkSize);
        } else {
            appendMessage(out, 3, 20, 0, simpleCommand("createStream", createStream, {}), chunkSize);
        }
    } else if (client.state == Client::kCreate && name == "_result" && transaction == createStream) {
        const double id = lastNumber(body);
        // A stream id of 0 or below is taken as 1.
        client.streamId = id > 0 ? static_cast<uint32_t>(id) : 1;
        if (client.publisher) {
            client.state = Client::kStart;
            appendMessage(out, 4, 20, client.streamId, simpleCommand("publish", kPublish, {client.name, "live"}),
                          chunkSize);
        } else {
            client.state = Client::kMedia;
            // Play uses chunk stream 8 and transaction 0; publish uses chunk stream 4.
            appendMessage(out, 8, 20, client.streamId,
                          simpleCommand("play", 0, {client.name}, true, m_server.playStart));
            Bytes bufferLength;  // user control: the player's buffer of 3 s
            putU16(bufferLength, 3);
            putU32(bufferLength, client.streamId);
            putU32(bufferLength, 3000);
            appendMessage(out, 2, 4, 0, bufferLength);
        }
    } else if (client.state == Client::kStart && name == "onStatus" &&
               body.find("NetStream.Publish.Start") != std::string::npos) {
        client.state = Client::kMedia;
        // Tag times count from here, so the first tag of timestamp 0 is due at once.
        client.begin = now;
        ++m_publishing;
    }
    if (!out.empty()) send(client, out);
}

// Sends every tag whose time, counted from begin through earlier loops, has come, and returns when
// the next tag is due, for run()'s wake-up. E.g. loopLength 1040, loop 2, tag at 40: time 2120 ms,
// due begin + 2.12 s. The time is cut to 32 bits like the protocol's timestamps.
int64_t RtmpLoadClients::sendDue(Client& client, int64_t now) {
    const std::vector<FlvTag>& tags = *client.tags;
    Bytes out;
    int64_t due = 0;
    while (!tags.empty()) {
        const FlvTag& tag = tags[client.next];
        const uint32_t time =
            static_cast<uint32_t>(client.loop * client.loopLength + static_cast<uint32_t>(tag.timestamp));
        due = client.begin + int64_t{time} * 1000000;
        if (due > now) break;
        const bool media = tag.type == 8 || tag.type == 9;
        // Sequence headers go only in the first loop; tags of other types are skipped, but still
        // move the position on.
        if (media && (client.loop == 0 || !isSequenceHeader(tag))) {
            Bytes body(tag.body.begin(), tag.body.end());
            // The stamp carries the time of sending, not the tag's due time.
            if (takesStamp(tag)) appendStamp(body, FrameStamp{client.channel, nowNs()});
            const int channel = tag.type == 8 ? 6 : 7;
            const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
            // A bulk publisher builds one buffer of 4096-byte chunks for a single send; an
            // encoder-style one hands each 128-byte piece to sendPiece, which stops once the
            // client dies.
            if (client.style == PublisherStyle::kBulk) {
                appendMessage(out, channel, static_cast<uint8_t>(tag.type), client.streamId, time, bytes, body.size(),
                              kPublisherChunkSize);
            } else {
                forEachPiece(channel, static_cast<uint8_t>(tag.type), client.streamId, time, bytes, body.size(),
                             client.chunkSize(), [&client, this](const char* piece, size_t length) {
                                 if (client.state != Client::kDead) sendPiece(client, piece, length);
                             });
            }
            m_messagesSent.fetch_add(1, std::memory_order_relaxed);
        }
        // After the last tag the position wraps to the first, and later tag times move on by one
        // loop length.
        if (++client.next == tags.size()) {
            client.next = 0;
            ++client.loop;
        }
    }
    if (!out.empty()) send(client, out);
    // A publisher without tags wakes the thread only at the usual 5 ms.
    return tags.empty() ? now + kMaxWaitNs : due;
}

std::string RtmpLoadClients::firstFailure() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firstFailure;
}

void RtmpLoadClients::fail(Client& client, const std::string& reason) {
    // A dead client is left alone, so a second failure changes nothing.
    if (client.state == Client::kDead) return;
    // Failures while stopping are neither kept nor counted. The first reason is kept under the
    // mutex, since firstFailure() reads it on other threads.
    if (!m_stop.load()) {
        // By Client::State, up to the media.
        static const char* const kStates[] = {"waiting",      "connecting",   "handshake", "connect",
                                              "createStream", "publish/play", "media"};
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_firstFailure.empty()) {
            // kStates is indexed by the state; kDead never reaches it, since a dead client
            // returned above.
            m_firstFailure = (client.publisher ? "publisher of " : "player of ") + client.name + " in its " +
                             kStates[client.state] + ": " + reason;
        }
    }
    if (client.fd >= 0) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, client.fd, nullptr);
        ::close(client.fd);
    }
    client.fd = -1;
    // A publisher that was sending media no longer counts among those publishing.
    if (client.state == Client::kMedia && client.publisher) --m_publishing;
    client.state = Client::kDead;
    if (!m_stop.load()) ++m_failed;
}

}  // namespace testsupport
