/*
 * Encodes and decodes the RTMP bytes of a load client. Writers build AMF0 command bodies and split
 * each message into a format-0 header, body chunks and format-3 continuation headers
 * (forEachPiece, which appendMessage gathers into one buffer). Readers pick fields out of command
 * bodies. ChunkReader rebuilds messages from chunks that may arrive split over any number of feed
 * calls, keeping only the last kStampLength bytes of media, where appendStamp puts the stamp that
 * readStamp finds.
 */
#include "tests/support/RtmpLoadWire.h"

#include "tests/support/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testsupport::rtmpload {

namespace {

// Every stamp opens with these eight bytes, and readStamp requires them byte for byte.
constexpr char kStampMarker[8] = {'Z', 'L', 'K', 'S', 'T', 'A', 'M', 'P'};

// Writes the top byte here, then putU16 adds the low 16 bits; each char cast drops the higher
// bits.
void putU24(Bytes& out, uint32_t value) {
    out += static_cast<char>(value >> 16);
    putU16(out, value);
}

// AMF0 pieces.
void amfString(Bytes& out, const std::string& text) {
    out += '\x02';
    putU16(out, static_cast<uint32_t>(text.size()));
    out += text;
}
// AMF0 number: marker 0, then the double's 64 bits big-endian. memcpy takes the bits without
// aliasing, and numberAt reverses it.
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

double numberAt(const uint8_t* bytes) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[i];
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

}  // namespace

void putU16(Bytes& out, uint32_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value);
}
void putU32(Bytes& out, uint32_t value) {
    putU16(out, value >> 16);
    putU16(out, value);
}
uint32_t readU24(const uint8_t* bytes) { return (uint32_t{bytes[0]} << 16) | (uint32_t{bytes[1]} << 8) | bytes[2]; }
uint32_t readU32(const uint8_t* bytes) { return (readU24(bytes) << 8) | bytes[3]; }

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

void forEachPiece(int channel, uint8_t type, uint32_t streamId, uint32_t time, const uint8_t* body, size_t length,
                  size_t chunkSize, const std::function<void(const char* bytes, size_t length)>& piece) {
    // A time of 0xFFFFFF or more puts 0xFFFFFF in the 24-bit field and the full value in four more
    // bytes, which each continuation header repeats.
    const bool extended = time >= 0xFFFFFF;
    Bytes header;
    // One-byte basic header with format 0, so the channel must be below 64. The message stream id
    // written below is little-endian.
    header += static_cast<char>(channel);
    putU24(header, extended ? 0xFFFFFF : time);
    putU24(header, static_cast<uint32_t>(length));
    header += static_cast<char>(type);
    for (int i = 0; i < 4; ++i) header += static_cast<char>(streamId >> (8 * i));
    if (extended) putU32(header, time);
    piece(header.data(), header.size());
    // 0xC0 sets format 3: same channel, with every other field carried over from the first header.
    Bytes continuation(1, static_cast<char>(0xC0 | channel));
    if (extended) putU32(continuation, time);
    // Example: 300 bytes at chunk size 128 give header, 128, continuation, 128, continuation, 44.
    // An empty body still gets one zero-length piece.
    for (size_t offset = 0;;) {
        const size_t chunk = std::min(chunkSize, length - offset);
        piece(reinterpret_cast<const char*>(body) + offset, chunk);
        offset += chunk;
        if (offset >= length) break;
        piece(continuation.data(), continuation.size());
    }
}

void appendMessage(Bytes& out, int channel, uint8_t type, uint32_t streamId, uint32_t time, const uint8_t* body,
                   size_t length, size_t chunkSize) {
    forEachPiece(channel, type, streamId, time, body, length, chunkSize,
                 [&out](const char* bytes, size_t pieceLength) { out.append(bytes, pieceLength); });
}

void appendMessage(Bytes& out, int channel, uint8_t type, uint32_t streamId, const Bytes& body, size_t chunkSize) {
    appendMessage(out, channel, type, streamId, 0, reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                  chunkSize);
}

// C0 is version 3. C1's time and zero fields (bytes 1 to 8) stay zero, and the other 1528 bytes
// get a fixed pattern.
Bytes handshakeStart() {
    Bytes bytes(1 + 1536, '\0');
    bytes[0] = 3;
    for (size_t i = 9; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    return bytes;
}

// Transaction 1, then an AMF0 object (marker 3). The player and encoder variants differ in
// flashVer and in the extra properties added below.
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

// Marker 5 is AMF0 null, standing for the command object. ("createStream", 2, {}) gives only the
// name, 2 and null.
Bytes simpleCommand(const std::string& name, double transaction, const std::vector<std::string>& strings,
                    bool withNumber, double number) {
    Bytes body;
    amfString(body, name);
    amfNumber(body, transaction);
    body += '\x05';
    for (const std::string& text : strings) amfString(body, text);
    if (withNumber) amfNumber(body, number);
    return body;
}

std::string commandName(const Bytes& body) {
    if (body.size() < 3 || body[0] != 0x02) return "";
    size_t length = (static_cast<uint8_t>(body[1]) << 8) | static_cast<uint8_t>(body[2]);
    return body.substr(3, length);
}

double commandTransaction(const Bytes& body) {
    // The number follows the name's marker, length and bytes. It needs its own marker 0 and 8
    // bytes after that, else the result is -1.
    const size_t at = 3 + commandName(body).size();
    if (body.size() < at + 9 || body[at] != 0) return -1;
    return numberAt(reinterpret_cast<const uint8_t*>(body.data()) + at + 1);
}

double lastNumber(const Bytes& body) {
    const size_t end = body.size();
    // Only the last 9 bytes count: marker 0 followed by 8 bytes. Any other final value gives -1.
    if (end < 9 || body[end - 9] != 0) return -1;
    return numberAt(reinterpret_cast<const uint8_t*>(body.data()) + end - 8);
}

void appendStamp(Bytes& body, const FrameStamp& stamp) {
    // Prefix 21 covers one NAL header byte plus the 20-byte stamp. The stamp therefore ends the
    // body, exactly the tail ChunkReader keeps for video.
    putU32(body, 1 + kStampLength);
    body += '\x18';  // NAL unit type 24, unspecified
    body.append(kStampMarker, sizeof(kStampMarker));
    putU32(body, stamp.channel);
    const uint64_t clock = static_cast<uint64_t>(stamp.sentNs);
    putU32(body, static_cast<uint32_t>(clock >> 32));
    putU32(body, static_cast<uint32_t>(clock));
}

bool readStamp(const uint8_t* tail, int length, FrameStamp& stamp) {
    if (length < kStampLength || std::memcmp(tail, kStampMarker, sizeof(kStampMarker)) != 0) return false;
    stamp.channel = readU32(tail + 8);
    stamp.sentNs = static_cast<int64_t>((uint64_t{readU32(tail + 12)} << 32) | readU32(tail + 16));
    return true;
}

// m_chunkLeft zero means a chunk header is due. Its bytes collect in m_header across calls, so a
// header split between two reads resumes where it stopped.
bool ChunkReader::feed(const uint8_t* bytes, size_t length, const std::function<void(const Message&)>& handle) {
    size_t at = 0;
    while (at < length) {
        if (m_chunkLeft == 0) {
            // Collect the chunk header, which may arrive in pieces.
            while (at < length && (m_headerLength < 1 || m_headerLength < headerNeeded())) {
                m_header[m_headerLength++] = bytes[at++];
                // Checked as soon as the basic header is complete. Ids of 64 and up are refused,
                // every two- or three-byte form included, since m_streams has 64 slots.
                if (m_headerLength == basicLength() && channelOf() >= kStreams) return false;
            }
            if (m_headerLength < 1 || m_headerLength < headerNeeded()) return true;
            if (!startChunk()) return false;
            m_headerLength = 0;
            continue;
        }
        // Each chunk stream keeps its own body and count left, so messages on different chunk
        // streams may interleave chunk by chunk.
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
        // stream.left counts the whole message and m_chunkLeft only the current chunk. The
        // pointers handed over refer into the stream and stay valid only during handle, before the
        // body and tail are reset.
        if (stream.left == 0) {
            Message message{stream.type, stream.streamId, &stream.body, stream.tail, stream.tailLength, stream.length};
            handle(message);
            stream.body.clear();
            stream.tailLength = 0;
        }
    }
    return true;
}

void ChunkReader::keepTail(Stream& stream, const uint8_t* bytes, size_t length) {
    if (length >= kStampLength) {
        std::memcpy(stream.tail, bytes + length - kStampLength, kStampLength);
        stream.tailLength = kStampLength;
        return;
    }
    // Keeps only enough of the old tail to reach kStampLength. With 20 kept and 6 arriving, the
    // last 14 move to the front and the 6 follow. With 5 kept, all stay and the tail becomes 11.
    int keep = std::min(stream.tailLength, kStampLength - static_cast<int>(length));
    std::memmove(stream.tail, stream.tail + stream.tailLength - keep, static_cast<size_t>(keep));
    std::memcpy(stream.tail + keep, bytes, length);
    stream.tailLength = keep + static_cast<int>(length);
}

int ChunkReader::basicLength() const { return (m_header[0] & 0x3F) == 0 ? 2 : (m_header[0] & 0x3F) == 1 ? 3 : 1; }

// Grows as bytes arrive, so feed rechecks it after each byte. Example: format 0 with a time field
// of 0xFFFFFF needs 1 + 11 + 4 = 16. Format 3 takes the extended flag from the stream's previous
// header. The most is 3 + 11 + 4 = 18, m_header's size.
int ChunkReader::headerNeeded() const {
    static const int messageHeader[4] = {11, 7, 3, 0};
    int basic = basicLength();
    if (m_headerLength < basic) return basic;
    int format = m_header[0] >> 6;
    int needed = basic + messageHeader[format];
    if (m_headerLength < needed) return needed;
    bool extended = format == 3 ? m_streams[channelOf()].extended : readU24(m_header + basic) == 0xFFFFFF;
    return extended ? needed + 4 : needed;
}

int ChunkReader::channelOf() const {
    switch (m_header[0] & 0x3F) {
    case 0: return 64 + m_header[1];
    case 1: return 64 + m_header[1] + 256 * m_header[2];
    default: return m_header[0] & 0x3F;
    }
}

bool ChunkReader::startChunk() {
    int basic = basicLength();
    int format = m_header[0] >> 6;
    m_channel = channelOf();
    Stream& stream = m_streams[m_channel];
    const uint8_t* fields = m_header + basic;
    // Formats 0 to 2 carry a time field: absolute for 0, a delta for 1 and 2. Only 0 and 1 give
    // length and type, and format 3 changes nothing.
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
    // Only a message's first chunk advances the time by the delta, which format 3 reuses, and
    // starts the count left. An empty message starts no chunk.
    if (stream.left == 0) {  // a new message
        if (format != 0) stream.time += stream.delta;
        stream.left = stream.length;
        if (stream.length == 0) return true;
    }
    m_chunkLeft = std::min(stream.left, m_chunkSize);
    return m_chunkLeft > 0;
}

int connectTo(const Url& url) {
    // The socket is non-blocking, so connect normally reports EINPROGRESS and the outcome shows
    // once the socket turns writable.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (!url.from.empty() && !bindToLoopbackAddress(fd, url.from)) {
        ::close(fd);
        return -1;
    }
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

}  // namespace testsupport::rtmpload
