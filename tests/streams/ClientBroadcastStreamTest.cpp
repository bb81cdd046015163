#include "streams/ClientBroadcastStream.h"

#include "media/AvcNalUnits.h"
#include "media/MediaMessages.h"
#include "netlib/IoBuffer.h"
#include "streams/IPushEngine.h"
#include "streams/StreamServices.h"
#include "tests/support/FlvTestReader.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Bytes = std::vector<uint8_t>;

class StartedStream : public ::testing::Test {
protected:
    void SetUp() override {
        stream_.reset(new ClientBroadcastStream());
        stream_->setApp("live");
        stream_->setName("ch1");
        stream_->setDataFolder(folder_.path() + "ch1");
        stream_->setTimings(fastTimings());
        stream_->start();
    }
    void TearDown() override { stream_->close(); }

    void push(std::unique_ptr<BaseMessage> message) { stream_->pushMessage(message.get()); }

    testsupport::TempFolder folder_;
    std::unique_ptr<ClientBroadcastStream> stream_;
};

// The media of a real encoder, through one stream, to a consumer there from the start and one that
// joins late.
TEST_F(StartedStream, RealMediaReachesEveryConsumerAndLateJoinersStartAtAKeyFrame) {
    std::string flv = makeTestFlv(folder_.path(), 3.0, 25, true);
    ASSERT_FALSE(flv.empty());
    std::vector<FlvTag> tags = readFlvTags(flv);
    ASSERT_GT(tags.size(), 100u);

    RecordingConsumer early;
    RecordingConsumer early2;
    stream_->subscribe(&early);
    stream_->subscribe(&early2);
    RecordingConsumer late;
    size_t joinAt = tags.size() * 6 / 10;
    size_t lastKeyBeforeJoin = 0;
    for (size_t i = 0; i < tags.size(); ++i) {
        if (i == joinAt) stream_->subscribe(&late);
        if (i < joinAt && tags[i].type == 9 && (tags[i].body[0] >> 4) == 1) lastKeyBeforeJoin = i;
        push(messageOf(tags[i]));
    }

    // The stream never lets time go back: the file interleaves audio and video slightly out of order.
    std::vector<int32_t> evened;
    for (const FlvTag& tag : tags) evened.push_back(evened.empty() ? tag.timestamp : std::max(evened.back(), tag.timestamp));

    // Everyone from the start receives every tag, in order, with its own bytes and the evened time.
    for (RecordingConsumer* consumer : {&early, &early2}) {
        std::vector<Received> got = consumer->received();
        ASSERT_EQ(got.size(), tags.size());
        for (size_t i = 0; i < tags.size(); ++i) {
            EXPECT_EQ(got[i].payload, tags[i].body) << i;
            EXPECT_EQ(got[i].timestamp, evened[i]) << i;
        }
    }
    // Sequence headers come first: metadata, then the AVC and AAC decoder configurations.
    std::vector<Received> got = early.received();
    EXPECT_EQ(got[0].className, "NotifyMessage");
    auto firstVideo = std::find_if(got.begin(), got.end(), [](const Received& r) { return r.className == "VideoMessage"; });
    auto firstAudio = std::find_if(got.begin(), got.end(), [](const Received& r) { return r.className == "AudioMessage"; });
    ASSERT_NE(firstVideo, got.end());
    ASSERT_NE(firstAudio, got.end());
    EXPECT_EQ(Bytes(firstVideo->payload.begin(), firstVideo->payload.begin() + 2), (Bytes{0x17, 0x00}));
    EXPECT_EQ(Bytes(firstAudio->payload.begin(), firstAudio->payload.begin() + 2), (Bytes{0xAF, 0x00}));

    // The late joiner gets the cached audio and video from the last key frame on, then everything live.
    std::vector<Received> lateGot = late.received();
    std::vector<size_t> expected;
    for (size_t i = lastKeyBeforeJoin; i < tags.size(); ++i) {
        if (i < joinAt && tags[i].type == 18) continue;  // data messages are not cached
        expected.push_back(i);
    }
    ASSERT_EQ(lateGot.size(), expected.size());
    EXPECT_EQ(lateGot[0].className, "VideoMessage");
    EXPECT_EQ(lateGot[0].payload[0] >> 4, 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lateGot[i].payload, tags[expected[i]].body) << i;
        // Rebased onto the consumer's timeline: the first keeps its time, the others their spacing.
        EXPECT_EQ(lateGot[i].timestamp - lateGot[0].timestamp, evened[expected[i]] - evened[expected[0]]) << i;
    }

    // Codec capture: AAC 44100 Hz mono (what the sine source gives), AVC.
    EXPECT_EQ(stream_->aacSampleIndex(), 4);
    EXPECT_EQ(stream_->aacChannels(), 1);
    EXPECT_EQ(stream_->getAudioSampleRate(), 44100);
    EXPECT_EQ(stream_->audioPayloadType(), 97);
    EXPECT_TRUE(stream_->audioSeen());
    EXPECT_TRUE(stream_->videoSeen());
    std::unique_ptr<NotifyMessage> metaData(stream_->copyMetaData());
    ASSERT_TRUE(metaData);
    EXPECT_EQ(metaData->getData()->limit(), static_cast<int>(tags[0].body.size()));
}

TEST_F(StartedStream, TimestampsNeverGoBackAndCrossTheWrap) {
    RecordingConsumer consumer;
    stream_->subscribe(&consumer);
    const int32_t times[] = {100, 50, 120, 0x7FFFFFF0, 0x7FFFFFFF, static_cast<int32_t>(0x80000010u), 30};
    for (int32_t t : times) push(audioMessage({0xAF, 0x01, 0x21}, t));
    std::vector<Received> got = consumer.received();
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].timestamp, 100);
    EXPECT_EQ(got[1].timestamp, 100);
    EXPECT_EQ(got[2].timestamp, 120);
    // Past the 32-bit wrap the stream keeps going instead of freezing at the highest time.
    EXPECT_EQ(static_cast<uint32_t>(got[5].timestamp) - static_cast<uint32_t>(got[4].timestamp), 0x11u);
    // A real step back (not a wrap) is still raised.
    EXPECT_EQ(got[6].timestamp, got[5].timestamp);
}

// A picture that comes with a decoding time behind the stream's (sound ahead of it) is moved on to the
// stream's time; its presentation time stays where it was: the composition offset (bytes 2-4) shrinks by as
// much, never below 0. The message the producer handed in keeps its bytes.
TEST_F(StartedStream, APictureWhoseDecodingTimeMovesOnKeepsItsPresentationTime) {
    struct Case {
        const char* what;
        uint8_t packetType;  // 1 a picture, 0 a sequence header
        int32_t offset;      // its composition offset, ms
        int32_t behind;      // how far its decoding time is behind the sound before it, ms
        int32_t expected;    // the offset the consumer gets
    };
    const Case cases[] = {
        {"the offset covers the move", 1, 80, 30, 50},
        {"the offset is smaller than the move", 1, 20, 30, 0},
        {"a picture without offset", 1, 0, 30, 0},
        {"in time: nothing moves", 1, 80, 0, 80},
        {"a sequence header is no picture", 0, 80, 30, 80},
    };
    RecordingConsumer consumer;
    stream_->subscribe(&consumer);
    int32_t time = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        time += 1000;
        push(audioMessage({0xAF, 0x01, 0x21}, time));
        const std::vector<uint8_t> body{0x27, c.packetType, 0x00, 0x00, static_cast<uint8_t>(c.offset), 0x41, 0x9A};
        std::unique_ptr<BaseMessage> picture = videoMessage(body, time - c.behind);
        stream_->pushMessage(picture.get());
        const Received got = consumer.received().back();
        EXPECT_EQ(got.timestamp, time) << "the decoding time never goes back";
        ASSERT_EQ(got.payload.size(), body.size());
        EXPECT_EQ(got.payload[4], c.expected);
        EXPECT_EQ(std::vector<uint8_t>(got.payload.begin() + 5, got.payload.end()),
                  std::vector<uint8_t>(body.begin() + 5, body.end()));
        const IoBuffer* handedIn = static_cast<VideoMessage*>(picture.get())->getData();
        EXPECT_EQ(std::vector<uint8_t>(handedIn->array(), handedIn->array() + handedIn->limit()), body);
    }
    stream_->unsubscribe(&consumer);
}

TEST_F(StartedStream, CacheHoldsMessagesSinceTheLastKeyFrameAndIsBoundedWithoutVideo) {
    RecordingConsumer first;
    push(audioMessage({0xAF, 0x01, 1}, 0));
    push(audioMessage({0xAF, 0x01, 2}, 20));
    stream_->subscribe(&first);
    ASSERT_EQ(first.count(), 2u);  // before any video: the cached audio only

    push(videoMessage({0x17, 0x01, 9}, 40));
    push(audioMessage({0xAF, 0x01, 3}, 41));
    push(videoMessage({0x27, 0x01, 8}, 80));
    RecordingConsumer second;
    stream_->subscribe(&second);
    std::vector<Received> got = second.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload, (Bytes{0x17, 0x01, 9}));
    EXPECT_EQ(got[2].payload, (Bytes{0x27, 0x01, 8}));

    // Subscribing again neither lists the consumer twice nor delivers the cache again.
    stream_->subscribe(&second);
    EXPECT_EQ(second.count(), 3u);
    EXPECT_EQ(stream_->consumerCount(), 2u);
    stream_->unsubscribe(&first);
    stream_->unsubscribe(&second);

    ClientBroadcastStream audioOnly;
    audioOnly.setTimings(fastTimings());
    audioOnly.start();
    for (int i = 0; i < 10000; ++i) {
        auto message = audioMessage({0xAF, 0x01, static_cast<uint8_t>(i)}, i * 23);
        audioOnly.pushMessage(message.get());
    }
    EXPECT_LE(audioOnly.gopCacheSize(), 256u);
    audioOnly.close();
}

// Whatever subscribes a consumer, it ends up listed by one stream only, and leaving takes it off that
// stream, also after the stream it was on has been deleted.
TEST(ClientBroadcastStreamTest, ConsumerIsListedByOneStreamAtATime) {
    auto started = [] {
        std::unique_ptr<ClientBroadcastStream> stream(new ClientBroadcastStream());
        stream->setTimings(fastTimings());
        stream->start();
        return stream;
    };
    std::unique_ptr<ClientBroadcastStream> first = started();
    std::unique_ptr<ClientBroadcastStream> second = started();
    RecordingConsumer consumer;
    first->subscribe(&consumer);
    second->subscribe(&consumer);
    EXPECT_EQ(first->consumerCount(), 0u);
    EXPECT_EQ(second->consumerCount(), 1u);
    first->pushMessage(audioMessage({0xAF, 0x01, 1}, 0).get());
    second->pushMessage(audioMessage({0xAF, 0x01, 2}, 0).get());
    std::vector<Received> got = consumer.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, (Bytes{0xAF, 0x01, 2}));

    // Unsubscribing from a stream that does not list it changes nothing; leaving takes it off.
    first->unsubscribe(&consumer);
    EXPECT_EQ(second->consumerCount(), 1u);
    ClientBroadcastStream::leaveAnyStream(&consumer);
    EXPECT_EQ(second->consumerCount(), 0u);

    // A stream deleted while it lists the consumer leaves nothing behind to be left.
    first->subscribe(&consumer);
    first.reset();
    ClientBroadcastStream::leaveAnyStream(&consumer);
    second->subscribe(&consumer);
    second->removePlayConsumers();
    ClientBroadcastStream::leaveAnyStream(&consumer);
    EXPECT_EQ(second->consumerCount(), 0u);
    second->close();
}

TEST_F(StartedStream, AacConfigurationGivesSampleRateAndChannels) {
    struct Case {
        Bytes header;
        int index;
        int channels;
        int rate;
    };
    const Case cases[] = {{{0xAF, 0x00, 0x12, 0x10}, 4, 2, 44100},
                          {{0xAF, 0x00, 0x13, 0x08}, 6, 1, 24000},
                          {{0xAF, 0x00, 0x14, 0x88}, 9, 1, 12000},
                          {{0xAF, 0x00, 0x10, 0x10}, 0, 2, 44100}};
    for (const Case& c : cases) {
        ClientBroadcastStream stream;
        stream.setTimings(fastTimings());
        stream.start();
        auto raw = audioMessage({0xAF, 0x01, 0x00}, 0);  // a raw frame first must not pin a default
        stream.pushMessage(raw.get());
        auto header = audioMessage(c.header, 0);
        stream.pushMessage(header.get());
        EXPECT_EQ(stream.aacSampleIndex(), c.index);
        EXPECT_EQ(stream.aacChannels(), c.channels);
        EXPECT_EQ(stream.getAudioSampleRate(), c.rate);
        stream.close();
    }
}

class FakePushEngine : public IPushEngine {
public:
    explicit FakePushEngine(std::vector<std::string>* order) : order_(order) {}
    std::string getUrl() const override { return "rtmp://example/live/a"; }
    bool isConnected() const override { return true; }
    void pushMessage(RTMPMessage* message, int liveId) override {
        IConsumer::pushMessage(message, liveId);
        order_->push_back("push");
    }

private:
    std::vector<std::string>* order_;
};

class OrderConsumer : public IConsumer {
public:
    OrderConsumer(std::vector<std::string>* order, std::string name) : order_(order), name_(std::move(name)) {}
    const char* getClassName() const override { return "TestConsumer"; }
    void pushMessage(RTMPMessage* message, int liveId) override {
        IConsumer::pushMessage(message, liveId);
        order_->push_back(name_);
    }

private:
    std::vector<std::string>* order_;
    std::string name_;
};

// What a session description lists: not from the metadata alone, which an encoder sends before each
// track's header; at once when audio and video have both come; after a second of the timeline when
// only one of them has.
TEST_F(StartedStream, ItKnowsItsTracksOnceBothHaveComeOrOneHasLastedASecond) {
    FlvTag metadata;
    metadata.type = 18;
    metadata.body = {0x02, 0x00, 0x0A, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'};
    push(messageOf(metadata));
    EXPECT_FALSE(stream_->knowsItsTracks()) << "the metadata only";
    push(videoMessage(avc::sequenceHeaderBody({{0x67, 0x42, 0xC0, 0x1E}, {0x68, 0xCE, 0x3C, 0x80}}), 0));
    push(videoMessage({0x17, 0x01, 0x0A}, 40));
    EXPECT_FALSE(stream_->knowsItsTracks()) << "video for 40 ms, the audio's header still to come";
    push(audioMessage({0xAF, 0x00, 0x12, 0x10}, 40));
    EXPECT_TRUE(stream_->knowsItsTracks()) << "both";

    ClientBroadcastStream videoOnly;
    videoOnly.setTimings(fastTimings());
    videoOnly.start();
    for (int32_t time = 0; time < ClientBroadcastStream::kOneTrackSettleMs; time += 40) {
        videoOnly.pushMessage(videoMessage({0x17, 0x01, 0x0A}, time).get());
        EXPECT_FALSE(videoOnly.knowsItsTracks()) << time;
    }
    videoOnly.pushMessage(videoMessage({0x17, 0x01, 0x0A}, ClientBroadcastStream::kOneTrackSettleMs).get());
    EXPECT_TRUE(videoOnly.knowsItsTracks()) << "a second of video and no audio";
    videoOnly.close();
}

TEST_F(StartedStream, PushEnginesComeAfterConsumersWhichGetMessagesLastSubscribedFirst) {
    std::vector<std::string> order;
    FakePushEngine* engine = new FakePushEngine(&order);  // handed to deferred deletion by close
    OrderConsumer a(&order, "a");
    OrderConsumer b(&order, "b");
    stream_->subscribe(engine);
    stream_->subscribe(&a);
    stream_->subscribe(&b);
    EXPECT_EQ(stream_->consumerCount(), 2u);
    push(audioMessage({0xAF, 0x01}, 0));
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "push"}));
    EXPECT_TRUE(stream_->getOutputStatus(4, "rtmp://example/live/a"));
    EXPECT_FALSE(stream_->getOutputStatus(4, "rtmp://example/live/b"));
    stream_->unsubscribe(&a);
    stream_->unsubscribe(&b);
}

TEST_F(StartedStream, AfterCloseNothingIsDeliveredAndASecondCloseDoesNothing) {
    testsupport::LogCapture log;
    RecordingConsumer consumer;
    stream_->subscribe(&consumer);
    stream_->close();
    push(audioMessage({0xAF, 0x01}, 0));
    EXPECT_EQ(consumer.count(), 0u);
    stream_->close();
    std::string text = log.text();
    size_t first = text.find("Exist Close ClientBroadcastStream: live:ch1");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("Exist Close ClientBroadcastStream", first + 1), std::string::npos);
    EXPECT_FALSE(stream_->hasData());
}

TEST(ClientBroadcastStreamTest, MessagesBeforeStartAreDropped) {
    ClientBroadcastStream stream;
    RecordingConsumer consumer;
    stream.subscribe(&consumer);
    auto message = audioMessage({0xAF, 0x01}, 0);
    stream.pushMessage(message.get());
    stream.pushMessage(nullptr);
    EXPECT_EQ(consumer.count(), 0u);
    stream.unsubscribe(&consumer);
}

TEST_F(StartedStream, RemovePlayConsumersKeepsRecorders) {
    RecordingConsumer player;
    RecordingConsumer flv("FileConsumer", ConsumerKind::kRecorder);
    RecordingConsumer mp4("MP4FileConsumer", ConsumerKind::kRecorder);
    stream_->subscribe(&flv);
    stream_->subscribe(&player);
    stream_->subscribe(&mp4);
    stream_->removePlayConsumers();
    EXPECT_EQ(stream_->consumerCount(), 2u);
    push(audioMessage({0xAF, 0x01}, 0));
    EXPECT_EQ(player.count(), 0u);
    EXPECT_EQ(flv.count(), 1u);
    stream_->unsubscribe(&flv);
    stream_->unsubscribe(&mp4);
}

TEST_F(StartedStream, BitRateWindowKeepsTheLastThreeSeconds) {
    push(audioMessage(Bytes(384, 0xAF), 0));  // 3072 bits
    stream_->updateBitRate();
    push(audioMessage(Bytes(384, 0xAF), 10));
    stream_->updateBitRate();
    push(audioMessage(Bytes(384, 0xAF), 20));
    stream_->updateBitRate();
    EXPECT_EQ(stream_->lastThreeSecondsBits(), 3 * 3072);
    stream_->updateBitRate();
    EXPECT_EQ(stream_->lastThreeSecondsBits(), 2 * 3072);
}

// An always-on stand-in that records what the closing live stream hands it.
class FakeAlwaysOn : public IAlwaysOnStream, public IAlwaysOnRegistry {
public:
    IAlwaysOnStream* find(const std::string& app, const std::string& name) override {
        return app == "live" && name == "ch1" ? this : nullptr;
    }
    void updateBitRates() override {}
    bool isStillFrameMode() override { return true; }
    void setStillFrame(IoBuffer* body) override { stillFrame.assign(body->array(), body->array() + body->limit()); }
    void startKeepAlive() override { keepAlive = true; }
    bool subscribe(IConsumer* consumer) override {
        moved.push_back(consumer);
        return true;
    }
    void handOverConsumers(ClientBroadcastStream*) override { handedBack = true; }
    int64_t lastThreeSecondsBits() override { return 0; }
    ClientBroadcastStream* broadcastStream() override { return nullptr; }

    Bytes stillFrame;
    bool keepAlive = false;
    bool handedBack = false;
    std::vector<IConsumer*> moved;
};

TEST(ClientBroadcastStreamTest, CloseMovesPlayersToTheAlwaysOnStreamAndStartTakesThemBack) {
    FakeAlwaysOn alwaysOn;
    StreamServices services;
    services.alwaysOn = &alwaysOn;
    StreamServices previous = streamServices();
    installStreamServices(services);

    ClientBroadcastStream stream;
    stream.setApp("live");
    stream.setName("ch1");
    stream.setTimings(fastTimings());
    stream.start();
    EXPECT_TRUE(alwaysOn.handedBack);
    RecordingConsumer player;
    RecordingConsumer recorder("FileConsumer", ConsumerKind::kRecorder);
    stream.subscribe(&player);
    stream.subscribe(&recorder);
    auto key = videoMessage({0x17, 0x01, 0x42}, 0);
    stream.pushMessage(key.get());
    stream.close();
    EXPECT_EQ(alwaysOn.stillFrame, (Bytes{0x17, 0x01, 0x42}));
    EXPECT_TRUE(alwaysOn.keepAlive);
    EXPECT_EQ(alwaysOn.moved, (std::vector<IConsumer*>{&player}));
    EXPECT_EQ(stream.consumerCount(), 1u);
    installStreamServices(previous);
}

}  // namespace

namespace {

// The engine thread restarts an output stream that closed itself: a second start runs new threads.
TEST(ClientBroadcastStreamTest, StartsAgainAfterCloseAndIgnoresASecondStart) {
    ClientBroadcastStream stream;
    stream.setTimings(fastTimings());
    stream.start();
    stream.startEngine(false);  // already running: nothing new
    stream.close();
    stream.start();
    RecordingConsumer consumer;
    stream.subscribe(&consumer);
    auto message = audioMessage({0xAF, 0x01}, 0);
    stream.pushMessage(message.get());
    EXPECT_EQ(consumer.count(), 1u);
    stream.close();
    stream.unsubscribe(&consumer);
}

}  // namespace
