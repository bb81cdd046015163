#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The RTMP a light load client speaks, written byte by byte so that thousands of clients cost one
// process little: the plain handshake, AMF0 commands, chunking and a chunk reader that keeps only the
// end of each media message. Used by the load clients (tests/support/RtmpLoadClients.h).
namespace testsupport::rtmpload {

using Bytes = std::string;

void putU16(Bytes& out, uint32_t value);
void putU32(Bytes& out, uint32_t value);
uint32_t readU24(const uint8_t* bytes);
uint32_t readU32(const uint8_t* bytes);

// Where the clients connect: "rtmp://HOST:PORT/APP/NAME", the name being the stream of a lone client.
struct Url {
    std::string host;
    int port = 1935;
    std::string app;
    std::string name;
    double playStart = -2000;  // live, else recorded; 0 for a file from its start
    // The loopback address the clients connect from ("127.0.0.2"), so that the server sees an address of
    // their own; "" for the one the system picks.
    std::string from;
};

// False when the text is not of that form.
bool parseUrl(const std::string& text, Url& url);

// One RTMP message in chunks of chunkSize on a chunk stream below 64, with a format-0 first header.
void appendMessage(Bytes& out, int channel, uint8_t type, uint32_t streamId, uint32_t time, const uint8_t* body,
                   size_t length, size_t chunkSize);
// The same message as the pieces that real encoders hand to the socket one at a time: the first
// header, then each chunk's body and each continuation header (with its extended time) on its own, in
// order, to `piece`.
void forEachPiece(int channel, uint8_t type, uint32_t streamId, uint32_t time, const uint8_t* body, size_t length,
                  size_t chunkSize, const std::function<void(const char* bytes, size_t length)>& piece);
void appendMessage(Bytes& out, int channel, uint8_t type, uint32_t streamId, const Bytes& body, size_t chunkSize = 128);

// C0 and C1.
Bytes handshakeStart();
// "connect" to the URL's application, as a player or as an encoder.
Bytes connectCommand(const Url& url, bool player);
// A command with a null command object, then the strings and, with `withNumber`, the number.
Bytes simpleCommand(const std::string& name, double transaction, const std::vector<std::string>& strings,
                    bool withNumber = false, double number = 0);
// The name of a command message ("_result", "onStatus", ...); "" when it does not start with a string.
std::string commandName(const Bytes& body);
// The transaction number that follows the name; -1 when there is none.
double commandTransaction(const Bytes& body);
// The last value of a command when it is a number (the stream id of a createStream reply); -1 otherwise.
double lastNumber(const Bytes& body);

// What a load publisher appends to each video frame: one more H.264 NAL unit of an unspecified type
// (decoders skip it) holding a marker, the channel's number and the monotonic clock at sending.
struct FrameStamp {
    uint32_t channel = 0;
    int64_t sentNs = 0;
};
constexpr int kStampLength = 20;  // marker (8), channel (4), clock in nanoseconds (8), big-endian
// Appends the NAL unit, length-prefixed like the frame's others, to an AVC video tag's body.
void appendStamp(Bytes& body, const FrameStamp& stamp);
// The stamp that the last kStampLength bytes of a body hold; false when they hold none.
bool readStamp(const uint8_t* tail, int length, FrameStamp& stamp);

// Reads the chunk stream of one connection and hands over each complete message: its type, and either
// its whole body (commands and control) or only its last kStampLength bytes (media, which a load client
// does not keep).
class ChunkReader {
public:
    struct Message {
        uint8_t type;
        uint32_t streamId;
        const Bytes* body;    // commands and control messages
        const uint8_t* tail;  // media: the last bytes of the body (kStampLength of them or fewer)
        int tailLength;
        uint32_t length;
    };

    // Feeds received bytes, handing over each message completed; false on a malformed stream.
    bool feed(const uint8_t* bytes, size_t length, const std::function<void(const Message&)>& handle);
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
    static void keepTail(Stream& stream, const uint8_t* bytes, size_t length);
    int basicLength() const;
    int headerNeeded() const;
    int channelOf() const;
    bool startChunk();

    uint8_t m_header[18];
    int m_headerLength = 0;
    int m_channel = 0;
    uint32_t m_chunkLeft = 0;
    uint32_t m_chunkSize = 128;
    // Chunk streams by id; servers use a handful, below 64.
    static constexpr int kStreams = 64;
    Stream m_streams[kStreams];
};

// A non-blocking TCP connection to the URL's host and port, with TCP_NODELAY, on its way (writable once
// connected), from the URL's `from` address when it names one; -1 when it cannot start.
int connectTo(const Url& url);

}  // namespace testsupport::rtmpload
