#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "netlib/BaseObject.h"
#include "rtmp/Header.h"
#include "rtmp/ProtocolState.h"

class IoBuffer;
class Packet;

// Per-session RTMP codec state, stored as the session attribute "protocol_context". The decoder side
// (read headers, partial packets, readChunkSize) is used only on the session's receive callbacks, under
// the read lock; the encoder side (written headers and times, writeChunkSize) only under the write lock.
class RtmpContext : public ProtocolState, public BaseObject {
public:
    enum ConnectionState { kConnect = 0, kHandshake = 1, kConnected = 2, kFailed = 3, kClosed = 4 };
    enum Mode { kClientMode = 0, kServerMode = 1 };
    static constexpr int kDefaultChunkSize = 128;

    RtmpContext();
    ~RtmpContext() override;
    RtmpContext(const RtmpContext&) = delete;
    RtmpContext& operator=(const RtmpContext&) = delete;
    const char* getClassName() const override { return "RtmpContext"; }

    // Copies length bytes from absolute index start of buffer; the buffer's position is not moved.
    void storeHandshakeBytes(IoBuffer* buffer, int start, int length);
    const uint8_t* getHandshakeBytes() const { return handshakeBytes_.get(); }

    // Getters return the context's own object (null when the channel has none); store copies the header
    // into the channel's own.
    Header* getLastReadHeader(int channelId);
    void storeLastReadHeader(int channelId, const Header& header);
    Packet* getLastReadPacket(int channelId);
    // Replaces without deleting: the packet either moved on to the caller or is deleted by it.
    void setLastReadPacket(int channelId, Packet* packet);
    Header* getLastMessageHeader(int channelId);
    void storeLastMessageHeader(int channelId, const Header& header);
    Header* getLastWrittenHeader(int channelId);
    void setLastWrittenHeader(int channelId, Header* header);
    // Copies the header into the channel's last written header, reusing the one held (no allocation
    // after the channel's first message).
    void storeLastWrittenHeader(int channelId, const Header& header);
    int getLastWrittenTime(int channelId);  // -1 when absent
    void setLastWrittenTime(int channelId, int time);
    int getWriteChunkSize() const { return writeChunkSize; }

    // Number of chunk streams the peer has used so far.
    int readChannelCount();

    // Serialises every write of the session (encoding and enqueueing), so that header compression and a
    // chunk-size change never interleave with another thread's message.
    std::mutex& writeMutex() { return writeMutex_; }
    // Held by the decoder over each received block. Receives of one session never overlap, but
    // successive ones may run on different workers; the lock makes that order explicit for the
    // decoder's state (and visible to ThreadSanitizer). Never taken while the write lock is held.
    std::mutex& readMutex() { return readMutex_; }

    int state = kConnect;
    int lastReadChannel = 0;
    int lastWrittenChannel = 0;
    int readChunkSize = kDefaultChunkSize;
    int writeChunkSize = kDefaultChunkSize;
    int lastStreamId = 0;
    int mode = kServerMode;
    // Body bytes held in partly received messages across all chunk streams (decoder only).
    int64_t partialBytes = 0;
    // The chunk whose payload is being read: its chunk stream and the bytes still to come (decoder only).
    int chunkChannel = 0;
    int chunkRemaining = 0;
    // One warning per session for messages of a type the server does not handle (decoder only).
    bool unknownTypeWarned = false;
    // Received bytes that do not yet make a whole chunk header or handshake block (decoder only).
    std::unique_ptr<IoBuffer> pendingBytes;

private:
    std::unique_ptr<uint8_t[]> handshakeBytes_;
    // What the decoder holds for each chunk stream the peer used (at most the decoder's bound of them),
    // in one short list searched in order: most sessions use a handful.
    struct ReadChannel {
        int channelId = 0;
        std::unique_ptr<Header> lastRead;
        Packet* partial = nullptr;  // the message in progress, owned while listed
        std::unique_ptr<Header> lastMessage;
    };
    ReadChannel* findReadChannel(int channelId);
    ReadChannel& readChannel(int channelId);
    std::vector<ReadChannel> readChannels_;
    // What the encoder wrote last on each chunk stream; a session writes on a handful, so a short list
    // searched in order is quicker than a map. Write lock.
    struct WrittenChannel {
        int channelId;
        int lastFormatZeroTime;  // -1 before the first format-0 header
        std::unique_ptr<Header> header;
    };
    WrittenChannel& writtenChannel(int channelId);
    std::vector<WrittenChannel> writtenChannels_;
    std::mutex writeMutex_;
    std::mutex readMutex_;
};
