#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/MemoryBudget.h"
#include "common/OwnedCount.h"
#include "netlib/BaseObject.h"
#include "rtmp/Header.h"
#include "rtmp/ProtocolState.h"

class IoBuffer;

// Per-session RTMP codec state, stored as the session attribute "protocol_context". The decoder side
// (the chunk streams read, readChunkSize) is used only on the session's receive callbacks, under the
// read lock; the encoder side (written headers and times, writeChunkSize) only under the write lock.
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
    // Counted holders (CountedRef): the session's connection holds its context, which threads other
    // than the session's may still use; the session holds it until it ends (sessionLetsGo, once), and
    // whichever lets go last frees it. Any thread.
    void retain() { holders_.retain(); }
    void release() {
        if (holders_.release()) delete this;
    }
    bool isHeld() const override { return holders_.held(); }
    void sessionLetsGo() {
        if (holders_.ownerLetsGo()) delete this;
    }

    // Copies length bytes from absolute index start of buffer; the buffer's position is not moved.
    void storeHandshakeBytes(IoBuffer* buffer, int start, int length);
    const uint8_t* getHandshakeBytes() const { return handshakeBytes_.get(); }
    // Gives the stored handshake bytes back (the session has ended).
    void dropHandshakeBytes() { handshakeBytes_.reset(); }

    // What the decoder holds for one chunk stream the peer used: the header of the last message
    // started on it, the message in progress (the header of its first chunk and its body, which grows
    // as its chunks come, up to the size that header gives, so that chunks are copied straight into
    // their place), the time of the last message completed, and since when (platform::nowMs) the chunk
    // stream has held a message unfinished without completing one (0: it completed its last; a message
    // given up keeps it, so that starting again does not make a stalled client look new).
    struct ReadChannel {
        int channelId = 0;
        Header lastRead;
        bool inProgress = false;
        Header message;
        std::shared_ptr<IoBuffer> body;
        bool completedOne = false;
        int lastMessageTime = 0;
        int64_t unfinishedSinceMs = 0;
    };
    // The index of the chunk stream's state, or -1 when the peer has not used it; an index stays valid
    // for the session (readChannelAt).
    int findReadChannel(int channelId) const;
    // Lists a chunk stream the peer starts using; returns its index.
    int addReadChannel(int channelId);
    ReadChannel& readChannelAt(int index) { return readChannels_[static_cast<size_t>(index)]; }
    // Number of chunk streams the peer has used so far.
    int readChannelCount() const { return static_cast<int>(readChannels_.size()); }

    Header* getLastWrittenHeader(int channelId);
    void setLastWrittenHeader(int channelId, Header* header);
    // Copies the header into the channel's last written header, reusing the one held (no allocation
    // after the channel's first message).
    void storeLastWrittenHeader(int channelId, const Header& header);
    int getLastWrittenTime(int channelId);  // -1 when absent
    void setLastWrittenTime(int channelId, int time);
    int getWriteChunkSize() const { return writeChunkSize; }

    // Serialises every write of the session (encoding and enqueueing), so that header compression and a
    // chunk-size change never interleave with another thread's message.
    std::mutex& writeMutex() { return writeMutex_; }
    // Held by the decoder over each received block. Receives of one session never overlap, but
    // successive ones may run on different workers; the lock makes that order explicit for the
    // decoder's state (and visible to ThreadSanitizer). Never taken while the write lock is held.
    std::mutex& readMutex() { return readMutex_; }

    int state = kConnect;
    int lastWrittenChannel = 0;
    int readChunkSize = kDefaultChunkSize;
    int writeChunkSize = kDefaultChunkSize;
    int lastStreamId = 0;
    int mode = kServerMode;
    // The bodies of partly received messages across all chunk streams, in bytes made for them, which
    // grow with what has come of each (decoder only).
    int64_t partialBytes = 0;
    // The session's account with the budget of all the port's sessions, which partialBytes and heldBytes
    // are charged to (RtmpProtocolDecoder says how much of them); none: bounded per session only. Set
    // before the first receive (rtmp/RtmpInputBudget.h); the decoder lets go of it, and so gives back what
    // it was charged, when the session ends (RtmpProtocolDecoder::endSession).
    std::unique_ptr<MemoryBudget::Holder> budgetHolder;
    // The earliest unfinishedSinceMs of the chunk streams with a message in progress, as the holder was
    // last told (decoder only).
    int64_t stalledSinceMs = 0;
    // Set by the connection while a play waits for its answer: what the session sends meanwhile is held
    // as received bytes in pendingBytes, not decoded, until RtmpProtocolDecoder::releaseHeldInput. The
    // session's own callbacks.
    std::atomic<bool> inputHeld{false};
    // The decoder's side of the hold: it has begun (the session's read limit before it is kept to be
    // put back), and the bytes of pendingBytes counted as held input (decoder only).
    bool holding = false;
    int readLimitBeforeHold = 0;
    int64_t heldBytes = 0;
    // The chunk whose payload is being read: the index of its chunk stream and the bytes still to come
    // (decoder only).
    int chunkChannel = 0;
    int chunkRemaining = 0;
    // One warning per session for messages of a type the server does not handle (decoder only).
    bool unknownTypeWarned = false;
    // Received bytes that do not yet make a whole chunk header or handshake block, and while the input is
    // held, all that arrived since (decoder only).
    std::unique_ptr<IoBuffer> pendingBytes;
    // The session's connection object, its attribute "rtmp.conn" (not owned), kept here as well so that
    // a message finds it without a look-up by name; set and cleared with the attribute, under the
    // session's handler lock.
    BaseObject* connection = nullptr;

private:
    std::unique_ptr<uint8_t[]> handshakeBytes_;
    // The chunk streams the peer used (at most the decoder's bound of them), in one short list searched
    // in order: most sessions use a handful.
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
    OwnedCount holders_;  // the connection's hold, and the session's until sessionLetsGo
};
