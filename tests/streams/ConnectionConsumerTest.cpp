/*
 * Tests how ConnectionConsumer turns stream messages into packets on an RTMP connection, and how
 * MessageInput pulls messages from a file source. FakeRtmpConnection records every packet it is
 * asked to write as a Written entry: chunk stream, stream id, RTMP type, time, class name and
 * payload bytes. Each test wraps a ConnectionConsumer built with chunk streams 5 (video), 6
 * (audio) and 4 (data) in a MessageOutput, pushes envelopes through it and checks those records in
 * order.
 */
#include "streams/ConnectionConsumer.h"

#include "media/ControlMessages.h"
#include "media/MediaMessages.h"
#include "media/RTMPMessage.h"
#include "media/Status.h"
#include "media/StatusMessage.h"
#include "netlib/IoBuffer.h"
#include "rtmp/Channel.h"
#include "rtmp/ChannelConnection.h"
#include "rtmp/InvokeMessage.h"
#include "rtmp/Packet.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/IRtmpConnection.h"
#include "streams/MessageInput.h"
#include "streams/MessageOutput.h"
#include "tests/streams/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

using Bytes = std::vector<uint8_t>;

// What the connection wrote: chunk stream, stream id, type, time and class of each message.
struct Written {
    int channel;
    int streamId;
    // The RTMP message type; the tests expect 8 for audio, 9 for video and 18 for data.
    int dataType;
    int timestamp;
    std::string className;
    Bytes payload;
};

// A client connection whose one stream (id 1) uses chunk streams 4 (data), 5 (video) and 6 (audio).
class FakeRtmpConnection : public IRtmpConnection, public ChannelConnection {
public:
    // Channels are made on first request and kept in channels_, so each id always yields the same
    // Channel for the connection's lifetime.
    Channel* getChannel(int id) override {
        auto& channel = channels_[id];
        if (!channel) channel.reset(new Channel(this, id));
        return channel.get();
    }
    // Control messages go on chunk stream 2 with stream id 0, which is where the tests expect the
    // chunk size and ping messages.
    void writeControlMessage(BaseMessage* message) override { getChannel(2)->writeWithStreamId(message, 0); }
    bool getOutputChannelIds(int, int* data, int* video, int* audio) override {
        *data = 4;
        *video = 5;
        *audio = 6;
        return true;
    }
    void cleanup() override {}
    void close() override {}

    // Chunk streams below 4 belong to stream 0. From 4 up they belong to stream 1, or to -1 once
    // streamGone is set, which the status test uses to make the channel drop media.
    int getStreamIdOfChannel(int channelId) override { return channelId < 4 ? 0 : (streamGone ? -1 : 1); }
    int getStreamIdForChannel(int channelId) override { return channelId < 4 ? 0 : 1; }
    // Takes ownership of the packet and deletes it on return, so payload bytes are copied out
    // first. An invoke's class name gets its method appended, e.g. "InvokeMessage:onStatus".
    void write(Packet* packet) override {
        std::unique_ptr<Packet> owned(packet);
        BaseMessage* message = packet->getMessage();
        Written item{packet->getHeader()->channelId, packet->getHeader()->streamId, packet->getHeader()->dataType,
                     packet->getHeader()->time(), message->getClassName(), {}};
        if (auto* data = dynamic_cast<IStreamData*>(message)) {
            item.payload.assign(data->getData()->array(), data->getData()->array() + data->getData()->limit());
        }
        if (item.className == "InvokeMessage") {
            item.className += ":" + static_cast<InvokeMessage*>(message)->getCall()->getServiceMethodName();
        }
        written.push_back(item);
    }

    bool streamGone = false;
    std::vector<Written> written;

private:
    std::map<int, std::unique_ptr<Channel>> channels_;
};

// Sets the time on the body before wrapping it; the caller owns the returned envelope.
RTMPMessage* envelope(BaseMessage* body, int timestamp) {
    body->setTimestamp(timestamp);
    RTMPMessage* message = new RTMPMessage();
    message->setBody(body);
    return message;
}

// Four messages yield five writes: the chunk size message precedes the first media message. The
// ping goes on channel 2 with time 0, although its envelope carries 4030.
TEST(ConnectionConsumerTest, ChunkSizeGoesFirstOnceAndMessagesTakeTheirChannels) {
    FakeRtmpConnection connection;
    MessageOutput output(new ConnectionConsumer(&connection, 5, 6, 4));
    const uint8_t video[] = {0x17, 0x01, 0x42};
    const uint8_t audio[] = {0xAF, 0x01, 0x43};
    const uint8_t data[] = {0x02, 0x00, 0x01, 'x'};
    std::unique_ptr<RTMPMessage> first(envelope(new VideoMessage(video, sizeof(video)), 4000));
    std::unique_ptr<RTMPMessage> second(envelope(new AudioMessage(audio, sizeof(audio)), 4010));
    std::unique_ptr<RTMPMessage> third(envelope(new NotifyMessage(data, sizeof(data)), 4020));
    PingMessage* ping = new PingMessage();
    ping->setEventType(6);
    ping->setValue1(77);
    std::unique_ptr<RTMPMessage> fourth(envelope(ping, 4030));
    for (RTMPMessage* message : {first.get(), second.get(), third.get(), fourth.get()}) output.pushMessage(message);

    ASSERT_EQ(connection.written.size(), 5u);
    EXPECT_EQ(connection.written[0].className, "ChunkSizeMessage");
    EXPECT_EQ(connection.written[0].channel, 2);
    EXPECT_EQ(connection.written[1].channel, 5);
    EXPECT_EQ(connection.written[1].dataType, 9);
    EXPECT_EQ(connection.written[1].timestamp, 4000);
    EXPECT_EQ(connection.written[1].streamId, 1);
    EXPECT_EQ(connection.written[1].payload, Bytes(video, video + sizeof(video)));
    EXPECT_EQ(connection.written[2].channel, 6);
    EXPECT_EQ(connection.written[2].dataType, 8);
    EXPECT_EQ(connection.written[3].channel, 4);
    EXPECT_EQ(connection.written[3].dataType, 18);
    EXPECT_EQ(connection.written[4].channel, 2);
    EXPECT_EQ(connection.written[4].className, "PingMessage");
    EXPECT_EQ(connection.written[4].timestamp, 0);

    // The message is shared, never changed: a second consumer of the same envelope gets it whole too.
    FakeRtmpConnection other;
    MessageOutput otherOutput(new ConnectionConsumer(&other, 5, 6, 4));
    otherOutput.pushMessage(first.get());
    ASSERT_EQ(other.written.size(), 2u);
    EXPECT_EQ(other.written[1].payload, Bytes(video, video + sizeof(video)));
    // The body's timestamp and buffer position are unchanged after both consumers have written it.
    EXPECT_EQ(first->getBody()->getTimestamp(), 4000);
    EXPECT_EQ(static_cast<VideoMessage*>(first->getBody())->getData()->position(), 0);
}

// A status message is written as an onStatus invoke on the data chunk stream, and no chunk size
// message goes before it.
TEST(ConnectionConsumerTest, StatusGoesOutAsOnStatusWithoutChunkSizeAndOddTypesAreNotSent) {
    FakeRtmpConnection connection;
    MessageOutput output(new ConnectionConsumer(&connection, 5, 6, 4));
    StatusMessage status(new Status("NetStream.Play.Start"));
    output.pushMessage(&status);
    ASSERT_EQ(connection.written.size(), 1u);
    EXPECT_EQ(connection.written[0].className, "InvokeMessage:onStatus");
    EXPECT_EQ(connection.written[0].channel, 4);

    std::unique_ptr<RTMPMessage> bytesRead(envelope(new BytesReadMessage(100), 0));
    AudioMessage bare("\xAF\x01", 2);  // not an envelope: ignored
    output.pushMessage(bytesRead.get());
    output.pushMessage(&bare);
    ASSERT_EQ(connection.written.size(), 2u);  // the chunk size only
    EXPECT_EQ(connection.written[1].className, "ChunkSizeMessage");

    connection.streamGone = true;  // the client's stream closed: media is dropped by the channel
    std::unique_ptr<RTMPMessage> video(envelope(new VideoMessage("\x27\x01", 2), 40));
    output.pushMessage(video.get());
    EXPECT_EQ(connection.written.size(), 2u);
}

// With a publisher connection and stream id 1 set, sendPublishStart writes one onStatus invoke on
// chunk stream 4, the data stream reported by getOutputChannelIds.
TEST(ConnectionConsumerTest, PublishStartReachesThePublisher) {
    FakeRtmpConnection connection;
    ClientBroadcastStream stream;
    stream.setApp("live");
    stream.setName("ch1");
    stream.setStreamId(1);
    stream.setPublisherConnection(&connection);
    stream.setTimings(fastTimings());
    stream.start();
    stream.sendPublishStart();
    ASSERT_EQ(connection.written.size(), 1u);
    EXPECT_EQ(connection.written[0].className, "InvokeMessage:onStatus");
    EXPECT_EQ(connection.written[0].channel, 4);
    // The connection is detached before close, because it is a local object of this test.
    stream.setPublisherConnection(nullptr);
    stream.close();
}

// Returns count audio envelopes and then null; seek rounds down to a whole second, so 2500 gives
// 2000.
class ListSource : public IVodMessageSource {
public:
    explicit ListSource(int count) : left_(count) {}
    // The post-decrement keeps returning null once left_ reaches zero, however often it is called.
    RTMPMessage* nextMessage() override { return left_-- > 0 ? envelope(new AudioMessage("\xAF\x01", 2), 0) : nullptr; }
    int seek(int milliseconds) override { return milliseconds - milliseconds % 1000; }

private:
    int left_;
};

TEST(MessageInputTest, PullsUntilTheEndOfTheFile) {
    PlayItem item;
    MessageInput input(&item, [](PlayItem*) { return std::unique_ptr<IVodMessageSource>(new ListSource(2)); });
    std::unique_ptr<RTMPMessage> a(input.pullMessage());
    std::unique_ptr<RTMPMessage> b(input.pullMessage());
    EXPECT_TRUE(a && b);
    EXPECT_EQ(input.pullMessage(), nullptr);
    EXPECT_EQ(input.seek(2500), 2000);
    // A MessageInput built with an empty factory has no source, so its first pull returns null.
    MessageInput without(&item, VodMessageSourceFactory());
    EXPECT_EQ(without.pullMessage(), nullptr);
}

}  // namespace
