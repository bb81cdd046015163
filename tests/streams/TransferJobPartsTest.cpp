// The pieces under the pulled channels, transcoded outputs and re-publishing engines: media-frame
// records, the timeline of job connections, the bounded send queue, the chunk writer with its
// header compression on deltas, and the per-connection frame plan of the re-publishing engine.
#include "streams/FrameQueue.h"
#include "streams/JobTimeline.h"
#include "streams/MediaFrameSocket.h"
#include "streams/PeerSend.h"
#include "streams/PushEngine.h"
#include "streams/RtmpChunkWriter.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// What a job socket reads when the peer sent `input` and closed.
MediaFrameRead readFromPeer(const Bytes& input, MediaFrameRecord& record) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return MediaFrameRead::kTimestampFailed;
    if (!input.empty()) (void)::send(pair[0], input.data(), input.size(), MSG_NOSIGNAL);
    ::shutdown(pair[0], SHUT_WR);
    MediaFrameSocketReader reader(1000, 0);
    const MediaFrameRead result = reader.read(pair[1], record, 0);
    ::close(pair[0]);
    ::close(pair[1]);
    return result;
}

TEST(MediaFrameSocketTest, RecordsAreBigEndianAndCutOrRefusedLengthsEndTheConnectionAtTheirPart) {
    Bytes encoded;
    const Bytes body = {0x17, 0x01, 0xAB};
    appendMediaFrameRecord(encoded, 0x01020304, kMediaFrameVideo, body.data(), body.size());
    EXPECT_EQ(encoded, (Bytes{1, 2, 3, 4, /*type*/ 1, /*length*/ 0, 0, 0, 3, 0x17, 0x01, 0xAB}));

    struct Case {
        const char* what;
        Bytes input;
        MediaFrameRead expected;
    };
    const std::vector<Case> cases = {
        {"whole record", encoded, MediaFrameRead::kRecord},
        {"nothing", Bytes{}, MediaFrameRead::kTimestampFailed},
        {"no type", Bytes{0, 0, 0, 1}, MediaFrameRead::kTypeFailed},
        {"length cut", Bytes{0, 0, 0, 1, 1, 0, 0}, MediaFrameRead::kLengthFailed},
        {"body cut", Bytes{0, 0, 0, 1, 1, 0, 0, 0, 4, 9, 9}, MediaFrameRead::kDataFailed},
        {"negative length", Bytes{0, 0, 0, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF}, MediaFrameRead::kLengthFailed},
        {"length over the cap", Bytes{0, 0, 0, 1, 1, 0x01, 0x00, 0x00, 0x01}, MediaFrameRead::kLengthFailed},
        {"empty body", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0}, MediaFrameRead::kRecord},
    };
    for (const Case& c : cases) {
        MediaFrameRecord record;
        EXPECT_EQ(readFromPeer(c.input, record), c.expected) << c.what;
    }
    MediaFrameRecord record;
    ASSERT_EQ(readFromPeer(encoded, record), MediaFrameRead::kRecord);
    EXPECT_EQ(record.timestamp, 0x01020304);
    EXPECT_EQ(record.type, kMediaFrameVideo);
    EXPECT_EQ(record.body, body);
    EXPECT_STREQ(mediaFrameReadError(MediaFrameRead::kLengthFailed), "read data length error");
}

// A connected pair of local stream sockets, closed with the object.
struct SocketPair {
    SocketPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fds[0] = fds[1] = -1;
    }
    ~SocketPair() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    void send(const Bytes& bytes) const { (void)::send(fds[0], bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    int fds[2];
};

TEST(MediaFrameSocketTest, APeerSilentForTheTimeOutEndsTheConnectionAtThePartBeingRead) {
    constexpr int kTimeoutMs = 1000;
    struct Case {
        const char* what;
        Bytes sent;
        MediaFrameRead expected;
    };
    const std::vector<Case> cases = {
        {"nothing", Bytes{}, MediaFrameRead::kTimestampFailed},
        {"a timestamp", Bytes{0, 0, 0, 1}, MediaFrameRead::kTypeFailed},
        {"part of the length", Bytes{0, 0, 0, 1, 1, 0, 0}, MediaFrameRead::kLengthFailed},
        {"part of the body", Bytes{0, 0, 0, 1, 1, 0, 0, 0, 4, 9}, MediaFrameRead::kDataFailed},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        MediaFrameSocketReader reader(kTimeoutMs, 5000);
        MediaFrameRecord record;
        if (!c.sent.empty()) pair.send(c.sent);
        EXPECT_EQ(reader.read(pair.fds[1], record, 5000), MediaFrameRead::kPending) << c.what;
        EXPECT_EQ(reader.read(pair.fds[1], record, 5000 + kTimeoutMs - 1), MediaFrameRead::kPending) << c.what;
        EXPECT_EQ(reader.read(pair.fds[1], record, 5000 + kTimeoutMs), c.expected) << c.what;
    }

    // Each byte that comes starts the silence again; a whole record is handed out as soon as it is there.
    SocketPair pair;
    MediaFrameSocketReader reader(kTimeoutMs, 0);
    MediaFrameRecord record;
    pair.send(Bytes{0, 0, 0, 7, 1});
    EXPECT_EQ(reader.read(pair.fds[1], record, 900), MediaFrameRead::kPending);
    EXPECT_EQ(reader.read(pair.fds[1], record, 1899), MediaFrameRead::kPending);
    pair.send(Bytes{0, 0, 0, 2, 0x17});
    EXPECT_EQ(reader.read(pair.fds[1], record, 1899), MediaFrameRead::kPending);
    pair.send(Bytes{0x01});
    ASSERT_EQ(reader.read(pair.fds[1], record, 2800), MediaFrameRead::kRecord);
    EXPECT_EQ(record.timestamp, 7);
    EXPECT_EQ(record.body, (Bytes{0x17, 0x01}));
    EXPECT_EQ(reader.read(pair.fds[1], record, 3799), MediaFrameRead::kPending);
    EXPECT_EQ(reader.read(pair.fds[1], record, 3800), MediaFrameRead::kTimestampFailed);
}

TEST(PeerSendTest, APeerThatTakesNothingForTheTimeOutFailsTheSendAndOneThatReadsKeepsItGoing) {
    constexpr int kTimeoutMs = 3000;
    SocketPair pair;
    const int small = 4096;
    ::setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ::setsockopt(pair.fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    PeerSend send(kTimeoutMs);
    EXPECT_TRUE(send.empty());
    EXPECT_EQ(send.send(pair.fds[0], 0), PeerSend::Result::kSent) << "nothing to send";

    const Bytes message(1 << 20, 0x42);  // far more than the two buffers hold
    send.add(message.data(), message.size(), 1000);
    EXPECT_EQ(send.send(pair.fds[0], 1000), PeerSend::Result::kWaiting);
    EXPECT_FALSE(send.empty());
    EXPECT_EQ(send.send(pair.fds[0], 1000 + kTimeoutMs - 1), PeerSend::Result::kWaiting);

    // The peer reads: the bytes it made room for go, and the time-out counts from then.
    std::vector<uint8_t> sink(256 * 1024);
    size_t received = 0;
    ssize_t got = 0;
    while ((got = ::recv(pair.fds[1], sink.data(), sink.size(), MSG_DONTWAIT)) > 0) received += static_cast<size_t>(got);
    ASSERT_GT(received, 0u);
    EXPECT_EQ(send.send(pair.fds[0], 1000 + kTimeoutMs), PeerSend::Result::kWaiting);
    EXPECT_EQ(send.send(pair.fds[0], 1000 + 2 * kTimeoutMs - 1), PeerSend::Result::kWaiting);
    EXPECT_EQ(send.send(pair.fds[0], 1000 + 2 * kTimeoutMs), PeerSend::Result::kFailed);

    // A peer that reads everything gets every byte in order; one that has gone fails the send at once.
    SocketPair open;
    PeerSend whole(kTimeoutMs);
    const Bytes first = {1, 2, 3};
    const Bytes second = {4, 5};
    whole.add(first.data(), first.size(), 0);
    whole.add(second.data(), second.size(), 0);
    EXPECT_EQ(whole.send(open.fds[0], 0), PeerSend::Result::kSent);
    EXPECT_TRUE(whole.empty());
    uint8_t out[8] = {};
    ASSERT_EQ(::recv(open.fds[1], out, sizeof(out), 0), 5);
    EXPECT_EQ(Bytes(out, out + 5), (Bytes{1, 2, 3, 4, 5}));
    ::close(open.fds[1]);
    open.fds[1] = -1;
    whole.add(first.data(), first.size(), 10);
    EXPECT_EQ(whole.send(open.fds[0], 10), PeerSend::Result::kFailed);
}

TEST(JobTimelineTest, ConnectionsStartAtZeroKeepTheirSpacingAndANewOneGoesOnFromTheLatestTime) {
    JobTimeline timeline;
    timeline.newConnection();
    EXPECT_EQ(timeline.place(5000), 0);
    // A late record keeps its own time: the stream raises it, keeping a picture's presentation time.
    EXPECT_EQ(timeline.place(4990), -10);
    EXPECT_EQ(timeline.place(5040), 40);
    EXPECT_EQ(timeline.place(5020), 20);
    // The transfer program's next connection counts from its own first frame again.
    timeline.newConnection();
    EXPECT_EQ(timeline.place(0), 40);
    EXPECT_EQ(timeline.place(40), 80);
    timeline.newConnection();
    EXPECT_EQ(timeline.place(900000), 80) << "a clock ahead of ours is not jumped to either";
}

QueuedFrame frame(bool video, int32_t timestamp, Bytes body) {
    return QueuedFrame::of(video, timestamp, body.data(), body.size());
}

TEST(FrameQueueTest, FramesAreClassifiedByTheirFirstBytes) {
    EXPECT_TRUE(frame(true, 0, {0x17, 0x00, 1}).configuration);
    EXPECT_TRUE(frame(true, 0, {0x17, 0x01, 1}).keyFrame);
    EXPECT_FALSE(frame(true, 0, {0x27, 0x01, 1}).keyFrame);
    EXPECT_TRUE(frame(false, 0, {0xAF, 0x00, 0x12}).configuration);
    EXPECT_FALSE(frame(false, 0, {0xAF, 0x01, 0x12}).configuration);
    EXPECT_FALSE(frame(false, 0, {0x2F, 0x00}).configuration) << "MP3 has no configuration";
}

TEST(FrameQueueTest, AnOverflowDropsUpToTheNextKeyFrameButNeverASequenceHeader) {
    FrameQueue queue(10);
    queue.push(frame(true, 0, {0x17, 0x00, 1, 2}));  // sequence header, 4 bytes
    queue.push(frame(true, 0, {0x17, 0x01, 1, 2}));  // key frame, 4 bytes
    queue.push(frame(true, 40, {0x27, 0x01, 1, 2})); // 12 bytes > 10: the key frame and this one go
    queue.push(frame(false, 50, {0xAF, 0x01}));      // dropped: waiting for a key frame
    queue.push(frame(true, 80, {0x27, 0x01}));       // dropped
    queue.push(frame(true, 120, {0x17, 0x01, 3}));   // kept
    EXPECT_EQ(queue.droppedFrames(), 4);
    QueuedFrame out;
    ASSERT_TRUE(queue.pop(out));
    EXPECT_TRUE(out.configuration);
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out.timestamp, 120);
    EXPECT_FALSE(queue.pop(out));
}

TEST(FrameQueueTest, RepeatedSequenceHeadersTowardsASlowPeerKeepOnlyTheLatestOfEachKind) {
    FrameQueue queue(64);
    // A peer that reads nothing while the source repeats its headers with every key frame: the queue
    // stays within its bound however long that goes on.
    for (int i = 0; i < 1000; ++i) {
        const uint8_t n = static_cast<uint8_t>(i);
        queue.push(frame(true, i * 40, {0x17, 0x00, n, n, n, n, n, n}));   // video header
        queue.push(frame(false, i * 40, {0xAF, 0x00, n, n}));              // audio header
        queue.push(frame(true, i * 40, {0x17, 0x01, n, n, n, n, n, n}));   // key frame
        queue.push(frame(false, i * 40 + 20, {0xAF, 0x01, n, n}));         // audio
    }
    std::vector<QueuedFrame> left;
    QueuedFrame out;
    while (queue.pop(out)) left.push_back(out);
    size_t bytes = 0;
    for (const QueuedFrame& queued : left) bytes += queued.body.size();
    EXPECT_LE(bytes, 64u + 8u + 4u) << "the bound, passed by at most one header of each kind";
    ASSERT_FALSE(left.empty());
    // The peer resumes with headers first, and the newest of them is the source's latest.
    int newestVideoHeader = -1;
    for (const QueuedFrame& queued : left) {
        if (queued.configuration && queued.video) newestVideoHeader = queued.body[2];
    }
    EXPECT_EQ(newestVideoHeader, 999 & 0xFF);
    EXPECT_TRUE(left.front().configuration);
}

TEST(FrameQueueTest, AHeaderFollowedByItsFramesStaysUntilTheyAreSent) {
    FrameQueue queue(1000);
    queue.push(frame(true, 0, {0x17, 0x00, 1}));
    queue.push(frame(true, 0, {0x17, 0x01, 1}));
    queue.push(frame(true, 40, {0x17, 0x00, 2}));  // a new header: the first one still has its frame
    QueuedFrame out;
    ASSERT_TRUE(queue.pop(out));
    EXPECT_TRUE(out.configuration);
    EXPECT_EQ(out.body[2], 1);
    ASSERT_TRUE(queue.pop(out));
    EXPECT_TRUE(out.keyFrame);
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out.body[2], 2);
    EXPECT_EQ(queue.droppedFrames(), 0);
}

TEST(FrameQueueTest, AnAudioOnlyQueueDropsOnlyWhatWaits) {
    FrameQueue queue(4);
    queue.push(frame(false, 0, {0xAF, 0x01, 1}));
    queue.push(frame(false, 23, {0xAF, 0x01, 2}));
    queue.push(frame(false, 46, {0xAF, 0x01, 3}));
    QueuedFrame out;
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out.timestamp, 46);
    EXPECT_EQ(queue.droppedFrames(), 2);
    queue.stop();
    queue.push(frame(false, 69, {0xAF, 0x01, 4}));
    EXPECT_FALSE(queue.pop(out)) << "a stopped queue hands out nothing more";
}

std::string writePacket(RtmpChunkWriter& writer, RtmpChunkWriter::HeaderType header, int channel, uint8_t type,
                        uint32_t timestamp, const Bytes& body, RtmpChunkWriter::HeaderType* written = nullptr) {
    RtmpChunkWriter::Packet packet;
    packet.channel = channel;
    packet.header = header;
    packet.type = type;
    packet.timestamp = timestamp;
    packet.streamId = 1;
    packet.body = body.data();
    packet.size = static_cast<uint32_t>(body.size());
    std::string out;
    RtmpChunkWriter::HeaderType result = writer.write(packet, out);
    if (written != nullptr) *written = result;
    return out;
}

TEST(RtmpChunkWriterTest, DeltasAreWrittenAsGivenAndCompressTheHeader) {
    RtmpChunkWriter writer;
    const Bytes config = {0xAF, 0x00, 0x12, 0x10};
    const Bytes audio = {0xAF, 0x01, 0x21};
    // The AAC configuration: large header, time 0, size 4, type 8, stream id 1 little-endian.
    EXPECT_EQ(bytesOf(writePacket(writer, RtmpChunkWriter::kLarge, 3, 8, 0, config)),
              (Bytes{0x03, 0, 0, 0, 0, 0, 4, 8, 1, 0, 0, 0, 0xAF, 0x00, 0x12, 0x10}));
    // Audio at 1000, 1023 and 1046 goes with deltas 0, 23 and 23.
    RtmpChunkWriter::HeaderType header;
    EXPECT_EQ(bytesOf(writePacket(writer, RtmpChunkWriter::kMedium, 3, 8, 0, audio, &header)),
              (Bytes{0x43, 0, 0, 0, 0, 0, 3, 8, 0xAF, 0x01, 0x21}));
    EXPECT_EQ(header, RtmpChunkWriter::kMedium);
    EXPECT_EQ(bytesOf(writePacket(writer, RtmpChunkWriter::kMedium, 3, 8, 23, audio, &header)),
              (Bytes{0x83, 0, 0, 23, 0xAF, 0x01, 0x21}));
    EXPECT_EQ(header, RtmpChunkWriter::kSmall);
    EXPECT_EQ(bytesOf(writePacket(writer, RtmpChunkWriter::kMedium, 3, 8, 23, audio, &header)),
              (Bytes{0xC3, 0xAF, 0x01, 0x21}));
    EXPECT_EQ(header, RtmpChunkWriter::kMinimum) << "same size, type and delta";
    // Another channel keeps its own previous message.
    writePacket(writer, RtmpChunkWriter::kMedium, 4, 9, 23, audio, &header);
    EXPECT_EQ(header, RtmpChunkWriter::kMedium);
}

TEST(RtmpChunkWriterTest, LongBodiesAreChunkedAndLargeTimesExtended) {
    RtmpChunkWriter writer(128);
    const Bytes body(300, 0x55);
    const std::string out = writePacket(writer, RtmpChunkWriter::kLarge, 4, 9, 0x1000000, body);
    // 12 header bytes + 4 extended, then 128 bytes, a 1-byte continuation header and its 4-byte time,
    // 128 bytes, another continuation, 44 bytes.
    ASSERT_EQ(out.size(), 12u + 4 + 128 + 5 + 128 + 5 + 44);
    EXPECT_EQ(bytesOf(out.substr(1, 3)), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(bytesOf(out.substr(12, 4)), (Bytes{0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(static_cast<uint8_t>(out[16 + 128]), 0xC4);
    EXPECT_EQ(bytesOf(out.substr(16 + 128 + 1, 4)), (Bytes{0x01, 0x00, 0x00, 0x00}));
}

TEST(PushFramePlannerTest, VideoWaitsForAKeyFrameAndBothKindsShareTheConnectionsOrigin) {
    PushFramePlanner planner;
    planner.newConnection();
    uint32_t delta = 99;
    EXPECT_FALSE(planner.plan(frame(true, 960, {0x27, 0x01}), &delta)) << "an inter frame before the first key frame";
    ASSERT_TRUE(planner.plan(frame(false, 1000, {0xAF, 0x01}), &delta));
    EXPECT_EQ(delta, 0u);
    ASSERT_TRUE(planner.plan(frame(false, 1023, {0xAF, 0x01}), &delta));
    EXPECT_EQ(delta, 23u);
    ASSERT_TRUE(planner.plan(frame(true, 1040, {0x17, 0x00, 1}), &delta)) << "a sequence header always goes";
    EXPECT_EQ(delta, 40u) << "video counts from the connection's first frame, as audio does";
    EXPECT_FALSE(planner.plan(frame(true, 1060, {0x27, 0x01}), &delta));
    ASSERT_TRUE(planner.plan(frame(true, 1080, {0x17, 0x01}), &delta));
    EXPECT_EQ(delta, 40u);
    ASSERT_TRUE(planner.plan(frame(false, 1000, {0xAF, 0x01}), &delta));
    EXPECT_EQ(delta, 0u) << "a time before the last goes with delta 0";
    ASSERT_TRUE(planner.plan(frame(false, 1046, {0xAF, 0x01}), &delta));
    EXPECT_EQ(delta, 23u);
    // A new connection waits for a key frame again and starts a new origin.
    planner.newConnection();
    EXPECT_FALSE(planner.plan(frame(true, 5000, {0x27, 0x01}), &delta));
    ASSERT_TRUE(planner.plan(frame(false, 5010, {0xAF, 0x01}), &delta));
    EXPECT_EQ(delta, 0u);
}

}  // namespace
