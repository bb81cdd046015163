// Light RTMP load: one publisher (or one per channel) and thousands of players in one process, on
// epoll. Not a test; run by bench/rtmp_compare.sh (or by hand) against any RTMP server:
//
//   bench_rtmp_load --url rtmp://127.0.0.1:1935/live/stream --flv FILE --players N [--seconds 30]
//                   [--warmup 5] [--threads 4] [--pids PID[,PID...]] [--channels C]
//   bench_rtmp_load --url rtmp://127.0.0.1:1935/vod/clip.mp4 --vod --players N ...
//
// With --channels C (more than 1) there are C streams, the URL's name with 1 to C appended
// (live/stream1 ... live/streamC), each with a publisher of its own; player i plays stream i % C + 1,
// and --players may be 0 (publishers only).
//
// With --vod there is no publisher: the players play a file of the server from its start (play with a
// start of 0), and the video they receive is not stamped (no latency figures).
//
// The publisher sends the FLV's tags in a loop at the pace of their timestamps, and appends to every
// video frame an H.264 NAL unit of an unspecified type (decoders skip it) holding a marker and the
// monotonic clock at sending. Each player does what a real one does (handshake, connect, createStream,
// play, acknowledgements, answers to pings), reads and discards the media, and records the receipt time
// minus the stamp of each video frame. With --pids the server's CPU time (/proc/PID/stat) and resident
// memory (VmRSS) are measured over the measurement window, beside the memory before the players came.
//
// Prints one line of key=value pairs: channels, players, fed (players that received video at least every second
// throughout the window), cpu_s, window_s, cpu_per_player_minute, rss_before_kb, rss_peak_kb,
// cpu_per_stream_minute (per channel), rss_per_player_kb ((peak - before) / players), p50_ms, p99_ms, frames (stamped frames received),
// threads_before and threads_peak (the servers' threads before the players came and at most while
// they played, /proc/PID/status).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::string;
constexpr char kStampMarker[8] = {'Z', 'L', 'K', 'S', 'T', 'A', 'M', 'P'};
constexpr int kStampLength = 16;  // marker, then the clock in nanoseconds, big-endian

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void putU16(Bytes& out, uint32_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value);
}
void putU24(Bytes& out, uint32_t value) {
    out += static_cast<char>(value >> 16);
    putU16(out, value);
}
void putU32(Bytes& out, uint32_t value) {
    putU16(out, value >> 16);
    putU16(out, value);
}
uint32_t readU24(const uint8_t* bytes) { return (uint32_t{bytes[0]} << 16) | (uint32_t{bytes[1]} << 8) | bytes[2]; }
uint32_t readU32(const uint8_t* bytes) { return (readU24(bytes) << 8) | bytes[3]; }

// AMF0 pieces.
void amfString(Bytes& out, const std::string& text) {
    out += '\x02';
    putU16(out, static_cast<uint32_t>(text.size()));
    out += text;
}
void amfNumber(Bytes& out, double number) {
    out += '\x00';
    uint64_t bits;
    std::memcpy(&bits, &number, sizeof(bits));
    putU32(out, static_cast<uint32_t>(bits >> 32));
    putU32(out, static_cast<uint32_t>(bits));
}
void amfKey(Bytes& out, const std::string& key) {
    putU16(out, static_cast<uint32_t>(key.size()));
    out += key;
}
void amfObjectEnd(Bytes& out) { out += std::string("\x00\x00\x09", 3); }

// One RTMP message in chunks of chunkSize on a chunk stream below 64, with a format-0 first header.
void appendMessage(Bytes& out, int channel, uint8_t type, uint32_t streamId, uint32_t time, const uint8_t* body,
                   size_t length, size_t chunkSize) {
    const bool extended = time >= 0xFFFFFF;
    out += static_cast<char>(channel);
    putU24(out, extended ? 0xFFFFFF : time);
    putU24(out, static_cast<uint32_t>(length));
    out += static_cast<char>(type);
    for (int i = 0; i < 4; ++i) out += static_cast<char>(streamId >> (8 * i));
    if (extended) putU32(out, time);
    for (size_t offset = 0;;) {
        size_t piece = std::min(chunkSize, length - offset);
        out.append(reinterpret_cast<const char*>(body) + offset, piece);
        offset += piece;
        if (offset >= length) break;
        out += static_cast<char>(0xC0 | channel);
        if (extended) putU32(out, time);
    }
}
void appendMessage(Bytes& out, int channel, uint8_t type, uint32_t streamId, const Bytes& body, size_t chunkSize = 128) {
    appendMessage(out, channel, type, streamId, 0, reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                  chunkSize);
}

struct Url {
    std::string host;
    int port = 1935;
    std::string app;
    std::string name;
    double playStart = -2000;  // live, else recorded; 0 for a file from its start
};

bool parseUrl(const std::string& text, Url& url) {
    const std::string prefix = "rtmp://";
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    std::string rest = text.substr(prefix.size());
    size_t slash = rest.find('/');
    size_t lastSlash = rest.rfind('/');
    if (slash == std::string::npos || lastSlash == slash) return false;
    std::string hostPort = rest.substr(0, slash);
    size_t colon = hostPort.find(':');
    url.host = hostPort.substr(0, colon);
    if (colon != std::string::npos) url.port = std::atoi(hostPort.c_str() + colon + 1);
    url.app = rest.substr(slash + 1, lastSlash - slash - 1);
    url.name = rest.substr(lastSlash + 1);
    return true;
}

Bytes connectCommand(const Url& url, bool player) {
    Bytes body;
    amfString(body, "connect");
    amfNumber(body, 1);
    body += '\x03';
    amfKey(body, "app");
    amfString(body, url.app);
    amfKey(body, "flashVer");
    amfString(body, player ? "LNX 9,0,124,2" : "FMLE/3.0 (compatible; bench)");
    amfKey(body, "tcUrl");
    amfString(body, "rtmp://" + url.host + ":" + std::to_string(url.port) + "/" + url.app);
    if (player) {
        amfKey(body, "fpad");
        body += std::string("\x01\x00", 2);
        amfKey(body, "capabilities");
        amfNumber(body, 15);
        amfKey(body, "audioCodecs");
        amfNumber(body, 4071);
        amfKey(body, "videoCodecs");
        amfNumber(body, 252);
        amfKey(body, "videoFunction");
        amfNumber(body, 1);
    } else {
        amfKey(body, "type");
        amfString(body, "nonprivate");
    }
    amfObjectEnd(body);
    return body;
}

Bytes simpleCommand(const std::string& name, double transaction, const std::vector<std::string>& strings,
                    bool withNumber = false, double number = 0) {
    Bytes body;
    amfString(body, name);
    amfNumber(body, transaction);
    body += '\x05';
    for (const std::string& text : strings) amfString(body, text);
    if (withNumber) amfNumber(body, number);
    return body;
}

// Reads the chunk stream of one connection and hands over each complete message: its type, and either
// its whole body (commands and control) or only its last kStampLength bytes (media).
class ChunkReader {
public:
    struct Message {
        uint8_t type;
        uint32_t streamId;
        const Bytes* body;      // commands and control messages
        const uint8_t* tail;    // media: the last bytes of the body (kStampLength of them or fewer)
        int tailLength;
        uint32_t length;
    };

    // Feeds received bytes; calls handle(const Message&) for each message completed. False on a
    // malformed stream.
    template <typename Handle>
    bool feed(const uint8_t* bytes, size_t length, Handle&& handle) {
        size_t at = 0;
        while (at < length) {
            if (m_chunkLeft == 0) {
                // Collect the chunk header, which may arrive in pieces.
                while (at < length && (m_headerLength < 1 || m_headerLength < headerNeeded())) {
                    m_header[m_headerLength++] = bytes[at++];
                    if (m_headerLength == basicLength() && channelOf() >= kStreams) return false;
                }
                if (m_headerLength < 1 || m_headerLength < headerNeeded()) return true;
                if (!startChunk()) return false;
                m_headerLength = 0;
                continue;
            }
            Stream& stream = m_streams[m_channel];
            size_t piece = std::min<size_t>(m_chunkLeft, length - at);
            if (keepsBody(stream.type)) {
                stream.body.append(reinterpret_cast<const char*>(bytes) + at, piece);
            } else {
                keepTail(stream, bytes + at, piece);
            }
            at += piece;
            m_chunkLeft -= static_cast<uint32_t>(piece);
            stream.left -= static_cast<uint32_t>(piece);
            if (stream.left == 0) {
                Message message{stream.type, stream.streamId, &stream.body, stream.tail, stream.tailLength, stream.length};
                handle(message);
                stream.body.clear();
                stream.tailLength = 0;
            }
        }
        return true;
    }

    void setChunkSize(uint32_t size) { m_chunkSize = size; }

private:
    struct Stream {
        uint32_t time = 0, delta = 0, length = 0, streamId = 0, left = 0;
        uint8_t type = 0;
        bool extended = false;
        Bytes body;
        uint8_t tail[kStampLength];
        int tailLength = 0;
    };

    static bool keepsBody(uint8_t type) { return type != 8 && type != 9; }

    static void keepTail(Stream& stream, const uint8_t* bytes, size_t length) {
        if (length >= kStampLength) {
            std::memcpy(stream.tail, bytes + length - kStampLength, kStampLength);
            stream.tailLength = kStampLength;
            return;
        }
        int keep = std::min(stream.tailLength, kStampLength - static_cast<int>(length));
        std::memmove(stream.tail, stream.tail + stream.tailLength - keep, static_cast<size_t>(keep));
        std::memcpy(stream.tail + keep, bytes, length);
        stream.tailLength = keep + static_cast<int>(length);
    }

    int basicLength() const { return (m_header[0] & 0x3F) == 0 ? 2 : (m_header[0] & 0x3F) == 1 ? 3 : 1; }
    int headerNeeded() const {
        static const int messageHeader[4] = {11, 7, 3, 0};
        int basic = basicLength();
        if (m_headerLength < basic) return basic;
        int format = m_header[0] >> 6;
        int needed = basic + messageHeader[format];
        if (m_headerLength < needed) return needed;
        bool extended = format == 3 ? m_streams[channelOf()].extended : readU24(m_header + basic) == 0xFFFFFF;
        return extended ? needed + 4 : needed;
    }
    int channelOf() const {
        switch (m_header[0] & 0x3F) {
        case 0: return 64 + m_header[1];
        case 1: return 64 + m_header[1] + 256 * m_header[2];
        default: return m_header[0] & 0x3F;
        }
    }

    bool startChunk() {
        int basic = basicLength();
        int format = m_header[0] >> 6;
        m_channel = channelOf();
        Stream& stream = m_streams[m_channel];
        const uint8_t* fields = m_header + basic;
        if (format < 3) {
            uint32_t field = readU24(fields);
            stream.extended = field == 0xFFFFFF;
            static const int messageHeader[3] = {11, 7, 3};
            if (stream.extended) field = readU32(fields + messageHeader[format]);
            if (format == 0) {
                stream.time = field;
                stream.delta = 0;
            } else {
                stream.delta = field;
            }
            if (format <= 1) {
                stream.length = readU24(fields + 3);
                stream.type = fields[6];
            }
            if (format == 0) stream.streamId = fields[7] | (fields[8] << 8) | (fields[9] << 16) | (uint32_t{fields[10]} << 24);
        }
        if (stream.left == 0) {  // a new message
            if (format != 0) stream.time += stream.delta;
            stream.left = stream.length;
            if (stream.length == 0) return true;
        }
        m_chunkLeft = std::min(stream.left, m_chunkSize);
        return m_chunkLeft > 0;
    }

    uint8_t m_header[18];
    int m_headerLength = 0;
    int m_channel = 0;
    uint32_t m_chunkLeft = 0;
    uint32_t m_chunkSize = 128;
    // Chunk streams by id; servers use a handful, below 64.
    static constexpr int kStreams = 64;
    Stream m_streams[kStreams];
};

// The stamp at the end of a video body, or -1.
int64_t stampOf(const ChunkReader::Message& message) {
    if (message.tailLength < kStampLength || std::memcmp(message.tail, kStampMarker, 8) != 0) return -1;
    uint64_t value = 0;
    for (int i = 8; i < kStampLength; ++i) value = (value << 8) | message.tail[i];
    return static_cast<int64_t>(value);
}

// The stream id in a createStream reply: _result, transaction, null or object, number.
double createStreamResult(const Bytes& body) {
    if (body.size() < 10) return -1;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(body.data());
    size_t end = body.size();
    // The number is the last AMF0 value: marker 0, then 8 bytes.
    if (end < 9 || bytes[end - 9] != 0) return -1;
    uint64_t bits = 0;
    for (size_t i = end - 8; i < end; ++i) bits = (bits << 8) | bytes[i];
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

std::string commandName(const Bytes& body) {
    if (body.size() < 3 || body[0] != 0x02) return "";
    size_t length = (static_cast<uint8_t>(body[1]) << 8) | static_cast<uint8_t>(body[2]);
    return body.substr(3, length);
}

bool sendAll(int fd, const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        } else {
            return false;
        }
    }
    return true;
}

int connectTo(const Url& url, bool blocking) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(url.port));
    inet_pton(AF_INET, url.host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Bytes handshakeStart() {
    Bytes bytes(1 + 1536, '\0');
    bytes[0] = 3;
    for (size_t i = 9; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    return bytes;
}

// ---------------------------------------------------------------- publisher

struct FlvTag {
    uint8_t type;
    uint32_t time;
    Bytes body;
};

std::vector<FlvTag> readFlv(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<FlvTag> tags;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
    if (data.size() < 13 || data.compare(0, 3, "FLV") != 0) return tags;
    size_t at = readU32(bytes + 5) + 4;
    while (at + 11 <= data.size()) {
        uint32_t size = readU24(bytes + at + 1);
        if (at + 11 + size > data.size()) break;
        FlvTag tag;
        tag.type = bytes[at];
        tag.time = readU24(bytes + at + 4) | (uint32_t{bytes[at + 7]} << 24);
        tag.body.assign(data, at + 11, size);
        if (tag.type == 8 || tag.type == 9) tags.push_back(std::move(tag));
        at += 11 + size + 4;
    }
    return tags;
}

bool isSequenceHeader(const FlvTag& tag) { return tag.body.size() >= 2 && tag.body[1] == 0; }

// Reads the server's replies until a command of that name (or "onStatus" with that code) arrives.
bool waitForCommand(int fd, ChunkReader& reader, const std::string& wanted, Bytes* reply) {
    uint8_t buffer[65536];
    bool found = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!found && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        reader.feed(buffer, static_cast<size_t>(n), [&](const ChunkReader::Message& message) {
            if (message.type == 1 && message.body->size() >= 4) {
                reader.setChunkSize(readU32(reinterpret_cast<const uint8_t*>(message.body->data())));
            }
            if (message.type != 20) return;
            std::string name = commandName(*message.body);
            if (name == wanted || (name == "onStatus" && message.body->find(wanted) != std::string::npos)) {
                found = true;
                if (reply) *reply = *message.body;
            }
        });
    }
    return found;
}

// Publishes the tags in a loop, in real time, until `stop`; false when the server refused.
bool publish(const Url& url, const std::vector<FlvTag>& tags, std::atomic<bool>& stop, std::atomic<bool>& ready) {
    int fd = connectTo(url, true);
    if (fd < 0) return false;
    ChunkReader reader;
    Bytes start = handshakeStart();
    uint8_t reply[1 + 1536 * 2];
    if (!sendAll(fd, start) || ::recv(fd, reply, sizeof(reply), MSG_WAITALL) != sizeof(reply)) return false;
    Bytes out(reinterpret_cast<char*>(reply) + 1, 1536);
    constexpr size_t kChunkSize = 4096;
    Bytes chunkSize;
    putU32(chunkSize, kChunkSize);
    appendMessage(out, 2, 1, 0, chunkSize);
    appendMessage(out, 3, 20, 0, connectCommand(url, false), kChunkSize);
    Bytes reply2;
    if (!sendAll(fd, out) || !waitForCommand(fd, reader, "_result", nullptr)) return false;
    out.clear();
    appendMessage(out, 3, 20, 0, simpleCommand("releaseStream", 2, {url.name}), kChunkSize);
    appendMessage(out, 3, 20, 0, simpleCommand("FCPublish", 3, {url.name}), kChunkSize);
    appendMessage(out, 3, 20, 0, simpleCommand("createStream", 4, {}), kChunkSize);
    if (!sendAll(fd, out)) return false;
    Bytes created;
    double streamId = -1;
    while (streamId < 0) {
        if (!waitForCommand(fd, reader, "_result", &created)) return false;
        streamId = createStreamResult(created);
    }
    out.clear();
    appendMessage(out, 4, 20, static_cast<uint32_t>(streamId), simpleCommand("publish", 5, {url.name, "live"}),
                  kChunkSize);
    if (!sendAll(fd, out) || !waitForCommand(fd, reader, "NetStream.Publish.Start", nullptr)) return false;
    // From here the server's messages (acknowledgement sizes and the like) are read and dropped.
    std::thread drain([fd, &stop] {
        uint8_t buffer[4096];
        while (!stop.load()) {
            if (::recv(fd, buffer, sizeof(buffer), 0) <= 0) return;
        }
    });
    ready = true;
    const int64_t begin = nowNs();
    const uint32_t loopLength = tags.back().time + 40;
    uint64_t loop = 0;
    bool ok = true;
    while (!stop.load() && ok) {
        for (const FlvTag& tag : tags) {
            if (stop.load()) break;
            if (loop > 0 && isSequenceHeader(tag)) continue;
            const uint32_t time = static_cast<uint32_t>(loop * loopLength + tag.time);
            const int64_t due = begin + static_cast<int64_t>(time) * 1000000;
            int64_t wait = due - nowNs();
            if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
            Bytes body = tag.body;
            const bool stamped = tag.type == 9 && (body[0] & 0x0F) == 7 && body.size() > 5 && body[1] == 1;
            if (stamped) {
                // One more NAL unit, of type 24 (unspecified), length-prefixed like the others.
                putU32(body, 1 + kStampLength);
                body += '\x18';
                body.append(kStampMarker, 8);
                uint64_t stamp = static_cast<uint64_t>(nowNs());
                for (int shift = 56; shift >= 0; shift -= 8) body += static_cast<char>(stamp >> shift);
            }
            out.clear();
            appendMessage(out, tag.type == 8 ? 6 : 7, tag.type, static_cast<uint32_t>(streamId), time,
                          reinterpret_cast<const uint8_t*>(body.data()), body.size(), kChunkSize);
            if (!sendAll(fd, out)) {
                ok = false;
                break;
            }
        }
        ++loop;
    }
    ::shutdown(fd, SHUT_RDWR);
    drain.join();
    ::close(fd);
    return ok;
}

// ---------------------------------------------------------------- players

struct Player {
    enum State { kConnecting, kHandshake, kConnect, kCreate, kPlaying, kDead };
    std::string name;  // the stream it plays
    int fd = -1;
    State state = kConnecting;
    Bytes pending;     // bytes to send when the socket takes them
    Bytes handshake;   // S0 S1 S2 as they arrive
    ChunkReader reader;
    uint64_t received = 0;
    uint64_t acknowledged = 0;
    uint32_t window = 0;
    uint32_t streamId = 0;
    int64_t firstVideo = 0;
    int64_t lastVideo = 0;
    int64_t longestGap = 0;  // within the window
};

struct Window {
    std::atomic<int64_t> start{0};
    std::atomic<int64_t> end{0};
};

// Latency counts in buckets of 0.1 ms up to 10 s.
constexpr int kBuckets = 100000;

class PlayerThread {
public:
    PlayerThread(const Url& url, Window& window) : m_url(url), m_window(window), m_latency(kBuckets, 0) {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
    }

    void add(Player* player) { m_players.push_back(player); }

    void start(std::atomic<bool>& stop, int startIntervalUs) {
        m_thread = std::thread([this, &stop, startIntervalUs] { run(stop, startIntervalUs); });
    }
    void join() { m_thread.join(); }

    const std::vector<uint64_t>& latency() const { return m_latency; }
    uint64_t frames() const { return m_frames; }
    int playing() const {
        int count = 0;
        for (const Player* player : m_players) count += player->state == Player::kPlaying && player->firstVideo > 0;
        return count;
    }

private:
    void run(std::atomic<bool>& stop, int startIntervalUs) {
        size_t started = 0;
        int64_t nextStart = nowNs();
        std::vector<uint8_t> buffer(262144);
        epoll_event events[128];
        while (!stop.load()) {
            while (started < m_players.size() && nowNs() >= nextStart) {
                open(m_players[started++]);
                nextStart += static_cast<int64_t>(startIntervalUs) * 1000;
            }
            int ready = epoll_wait(m_epoll, events, 128, 5);
            for (int i = 0; i < ready; ++i) {
                Player* player = static_cast<Player*>(events[i].data.ptr);
                if (events[i].events & EPOLLOUT) writable(player);
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readable(player, buffer);
            }
        }
        for (Player* player : m_players) {
            if (player->fd >= 0) ::close(player->fd);
        }
    }

    void open(Player* player) {
        player->fd = connectTo(m_url, false);
        if (player->fd < 0) {
            player->state = Player::kDead;
            return;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT;
        event.data.ptr = player;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, player->fd, &event);
    }

    void send(Player* player, const Bytes& bytes) {
        player->pending += bytes;
        flush(player);
    }

    void flush(Player* player) {
        while (!player->pending.empty()) {
            ssize_t n = ::send(player->fd, player->pending.data(), player->pending.size(), MSG_NOSIGNAL);
            if (n > 0) {
                player->pending.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                epoll_event event{};
                event.events = EPOLLIN | EPOLLOUT;
                event.data.ptr = player;
                epoll_ctl(m_epoll, EPOLL_CTL_MOD, player->fd, &event);
                return;
            }
            fail(player);
            return;
        }
    }

    void writable(Player* player) {
        if (player->state == Player::kConnecting) {
            int error = 0;
            socklen_t length = sizeof(error);
            getsockopt(player->fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                fail(player);
                return;
            }
            player->state = Player::kHandshake;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = player;
            epoll_ctl(m_epoll, EPOLL_CTL_MOD, player->fd, &event);
            send(player, handshakeStart());
            return;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = player;
        epoll_ctl(m_epoll, EPOLL_CTL_MOD, player->fd, &event);
        flush(player);
    }

    void fail(Player* player) {
        if (player->fd >= 0) {
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, player->fd, nullptr);
            ::close(player->fd);
        }
        player->fd = -1;
        player->state = Player::kDead;
    }

    void readable(Player* player, std::vector<uint8_t>& buffer) {
        if (player->state == Player::kDead || player->state == Player::kConnecting) return;
        ssize_t n = ::recv(player->fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            fail(player);
            return;
        }
        const uint8_t* bytes = buffer.data();
        size_t length = static_cast<size_t>(n);
        player->received += length;
        if (player->state == Player::kHandshake) {
            size_t take = std::min(length, 3073 - player->handshake.size());
            player->handshake.append(reinterpret_cast<const char*>(bytes), take);
            bytes += take;
            length -= take;
            if (player->handshake.size() < 3073) return;
            Bytes out = player->handshake.substr(1, 1536);  // C2 echoes S1
            appendMessage(out, 3, 20, 0, connectCommand(m_url, true));
            player->handshake.clear();
            player->handshake.shrink_to_fit();
            player->state = Player::kConnect;
            send(player, out);
        }
        const int64_t now = nowNs();
        bool ok = player->reader.feed(bytes, length, [&](const ChunkReader::Message& message) {
            handle(player, message, now);
        });
        if (!ok) {
            fail(player);
            return;
        }
        if (player->window > 0 && player->received - player->acknowledged >= player->window) {
            Bytes body;
            putU32(body, static_cast<uint32_t>(player->received));
            Bytes out;
            appendMessage(out, 2, 3, 0, body);
            player->acknowledged = player->received;
            send(player, out);
        }
    }

    void handle(Player* player, const ChunkReader::Message& message, int64_t now) {
        const uint8_t* body = reinterpret_cast<const uint8_t*>(message.body->data());
        switch (message.type) {
        case 1:
            if (message.body->size() >= 4) player->reader.setChunkSize(readU32(body) & 0x7FFFFFFF);
            return;
        case 5:
            if (message.body->size() >= 4) player->window = readU32(body);
            return;
        case 4:
            // A ping request is answered with its value.
            if (message.body->size() >= 6 && body[0] == 0 && body[1] == 6) {
                Bytes pong = message.body->substr(0, 6);
                pong[1] = 7;
                Bytes out;
                appendMessage(out, 2, 4, 0, pong);
                send(player, out);
            }
            return;
        case 20: {
            std::string name = commandName(*message.body);
            if (player->state == Player::kConnect && name == "_result") {
                player->state = Player::kCreate;
                Bytes out;
                appendMessage(out, 3, 20, 0, simpleCommand("createStream", 2, {}));
                send(player, out);
            } else if (player->state == Player::kCreate && name == "_result") {
                double id = createStreamResult(*message.body);
                player->streamId = id > 0 ? static_cast<uint32_t>(id) : 1;
                player->state = Player::kPlaying;
                Bytes out;
                appendMessage(out, 8, 20, player->streamId, simpleCommand("play", 0, {player->name}, true, m_url.playStart));
                Bytes buffer;
                putU16(buffer, 3);
                putU32(buffer, player->streamId);
                putU32(buffer, 3000);
                appendMessage(out, 2, 4, 0, buffer);
                send(player, out);
            }
            return;
        }
        case 9: {
            if (player->state != Player::kPlaying) return;
            const int64_t start = m_window.start.load(std::memory_order_relaxed);
            const int64_t end = m_window.end.load(std::memory_order_relaxed);
            if (player->firstVideo == 0) player->firstVideo = now;
            const bool inWindow = start > 0 && now >= start && (end == 0 || now <= end);
            if (inWindow) {
                int64_t since = std::max(player->lastVideo, start);
                player->longestGap = std::max(player->longestGap, now - since);
                int64_t stamp = stampOf(message);
                if (stamp > 0) {
                    int64_t bucket = (now - stamp) / 100000;
                    m_latency[static_cast<size_t>(std::clamp<int64_t>(bucket, 0, kBuckets - 1))]++;
                    ++m_frames;
                }
            }
            player->lastVideo = now;
            return;
        }
        default:
            return;
        }
    }

    Url m_url;
    Window& m_window;
    int m_epoll;
    std::vector<Player*> m_players;
    std::vector<uint64_t> m_latency;
    uint64_t m_frames = 0;
    std::thread m_thread;
};

// ---------------------------------------------------------------- the server's use of resources

std::vector<int> parsePids(const std::string& text) {
    std::vector<int> pids;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        if (!item.empty()) pids.push_back(std::atoi(item.c_str()));
    }
    return pids;
}

// User plus system time of the processes, in seconds.
double cpuSeconds(const std::vector<int>& pids) {
    double total = 0;
    for (int pid : pids) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::stringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long user = 0, system = 0;
        for (int index = 3; fields >> field; ++index) {
            if (index == 14) user = std::stoull(field);
            if (index == 15) {
                system = std::stoull(field);
                break;
            }
        }
        total += static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return total;
}

// The sum of one field ("VmRSS:", "Threads:") of the processes' /proc/PID/status.
long statusField(const std::vector<int>& pids, const std::string& field) {
    long total = 0;
    for (int pid : pids) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(file, line)) {
            if (line.compare(0, field.size(), field) == 0) total += std::atol(line.c_str() + field.size());
        }
    }
    return total;
}

long residentKb(const std::vector<int>& pids) { return statusField(pids, "VmRSS:"); }
long threadCount(const std::vector<int>& pids) { return statusField(pids, "Threads:"); }

void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_rtmp_load --url rtmp://HOST:PORT/APP/NAME --flv FILE --players N [--seconds 30] "
                 "[--warmup 5] [--threads 4] [--pids PID[,PID...]] [--channels C] [--vod]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string urlText, flv, pidText;
    int players = 100, seconds = 30, warmup = 5, threads = 4, channels = 1;
    bool vod = false;
    for (int i = 1; i < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--vod") {
            vod = true;
            --i;  // a flag without a value
            continue;
        }
        if (i + 1 >= argc) return usage();
        std::string value = argv[i + 1];
        if (option == "--url") urlText = value;
        else if (option == "--flv") flv = value;
        else if (option == "--players") players = std::atoi(value.c_str());
        else if (option == "--seconds") seconds = std::atoi(value.c_str());
        else if (option == "--warmup") warmup = std::atoi(value.c_str());
        else if (option == "--threads") threads = std::max(1, std::atoi(value.c_str()));
        else if (option == "--pids") pidText = value;
        else if (option == "--channels") channels = std::max(1, std::atoi(value.c_str()));
        else return usage();
    }
    Url url;
    if (!parseUrl(urlText, url) || (flv.empty() && !vod) || players < (channels > 1 ? 0 : 1)) return usage();
    if (vod) url.playStart = 0;
    raiseDescriptorLimit();
    std::vector<FlvTag> tags;
    if (!vod) {
        tags = readFlv(flv);
        if (tags.empty()) {
            std::fprintf(stderr, "no audio or video tags in %s\n", flv.c_str());
            return 1;
        }
    }
    const std::vector<int> pids = parsePids(pidText);

    std::vector<std::string> names;
    for (int c = 1; c <= channels; ++c) names.push_back(channels > 1 ? url.name + std::to_string(c) : url.name);
    std::atomic<bool> stop{false};
    // Each publisher's flag is set once the server accepted it, while it goes on publishing.
    std::vector<std::atomic<bool>> accepted(static_cast<size_t>(channels));
    for (std::atomic<bool>& flag : accepted) flag = vod;
    const auto publishedCount = [&] {
        return static_cast<int>(std::count_if(accepted.begin(), accepted.end(), [](const auto& flag) { return flag.load(); }));
    };
    std::atomic<bool> publishFailed{false};
    std::vector<std::thread> publishers;
    for (int c = 0; c < channels && !vod; ++c) {
        Url channelUrl = url;
        channelUrl.name = names[static_cast<size_t>(c)];
        publishers.emplace_back([&, channelUrl, c] {
            if (!publish(channelUrl, tags, stop, accepted[static_cast<size_t>(c)])) publishFailed = true;
        });
        // About 200 new publishers a second, within the servers' listen backlogs.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < 100 + channels / 10 && publishedCount() < channels && !publishFailed.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (publishedCount() < channels) {
        std::fprintf(stderr, "the server accepted %d of %d publishers\n", publishedCount(), channels);
        stop = true;
        for (std::thread& publisher : publishers) publisher.join();
        return 1;
    }
    if (!vod) std::this_thread::sleep_for(std::chrono::seconds(2));  // a first key frame in the server's cache
    const long residentBefore = residentKb(pids);
    const long threadsBefore = threadCount(pids);

    Window window;
    std::vector<std::unique_ptr<Player>> all;
    std::vector<std::unique_ptr<PlayerThread>> workers;
    for (int i = 0; i < threads; ++i) workers.push_back(std::make_unique<PlayerThread>(url, window));
    for (int i = 0; i < players; ++i) {
        all.push_back(std::make_unique<Player>());
        all.back()->name = names[static_cast<size_t>(i % channels)];
        workers[static_cast<size_t>(i % threads)]->add(all.back().get());
    }
    // About 500 new connections a second in all, within the servers' listen backlogs.
    std::atomic<bool> stopPlayers{false};
    for (auto& worker : workers) worker->start(stopPlayers, 2000 * threads);

    auto playing = [&] {
        int count = 0;
        for (auto& worker : workers) count += worker->playing();
        return count;
    };
    for (int waited = 0; playing() < players && waited < players / 2 * 10 + 20000; waited += 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(warmup));

    const double cpuStart = cpuSeconds(pids);
    const int64_t start = nowNs();
    window.start = start;
    long peak = residentKb(pids);
    long threadsPeak = threadCount(pids);
    while (nowNs() - start < static_cast<int64_t>(seconds) * 1000000000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        peak = std::max(peak, residentKb(pids));
        threadsPeak = std::max(threadsPeak, threadCount(pids));
    }
    const int64_t end = nowNs();
    window.end = end;
    const double cpu = cpuSeconds(pids) - cpuStart;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stopPlayers = true;
    for (auto& worker : workers) worker->join();
    stop = true;
    for (std::thread& publisher : publishers) publisher.join();

    int fed = 0;
    for (auto& player : all) {
        int64_t gap = std::max(player->longestGap, end - std::max(player->lastVideo, start));
        if (player->firstVideo > 0 && player->firstVideo <= start && gap <= 1000000000) ++fed;
    }
    std::vector<uint64_t> latency(kBuckets, 0);
    uint64_t frames = 0;
    for (auto& worker : workers) {
        for (int i = 0; i < kBuckets; ++i) latency[static_cast<size_t>(i)] += worker->latency()[static_cast<size_t>(i)];
        frames += worker->frames();
    }
    auto percentile = [&](double share) {
        uint64_t wanted = static_cast<uint64_t>(share * static_cast<double>(frames));
        uint64_t seen = 0;
        for (int i = 0; i < kBuckets; ++i) {
            seen += latency[static_cast<size_t>(i)];
            if (seen > wanted) return (i + 0.5) / 10.0;
        }
        return kBuckets / 10.0;
    };
    const double windowSeconds = static_cast<double>(end - start) / 1e9;
    const double minutes = windowSeconds / 60.0;
    std::printf(
        "channels=%d players=%d fed=%d cpu_s=%.2f window_s=%.1f cpu_per_player_minute=%.5f "
        "cpu_per_stream_minute=%.5f rss_before_kb=%ld rss_peak_kb=%ld rss_per_player_kb=%.1f p50_ms=%.1f "
        "p99_ms=%.1f frames=%llu threads_before=%ld threads_peak=%ld\n",
        channels, players, fed, cpu, windowSeconds, players > 0 ? cpu / (players * minutes) : 0.0,
        cpu / (channels * minutes), residentBefore, peak,
        players > 0 ? static_cast<double>(peak - residentBefore) / players : 0.0, frames ? percentile(0.5) : 0.0,
        frames ? percentile(0.99) : 0.0, static_cast<unsigned long long>(frames), threadsBefore, threadsPeak);
    return publishFailed.load() ? 1 : 0;
}
