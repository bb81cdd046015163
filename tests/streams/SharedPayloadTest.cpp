// What a live stream hands out is shared, never changed: its consumers, and joiners on other threads,
// read a payload while the producer goes on. Debug and sanitizer builds hold every stream to that (a
// payload the stream has handed out refuses any change); these cases check that the stream marks what
// it hands out, and that its own reading of a payload (the codec capture) never moves it, also when the
// payload comes shared already, as a play list's live source and an always-on stream's still frame do.
#include "streams/ClientBroadcastStream.h"

#include "media/IConsumer.h"
#include "media/MediaMessages.h"
#include "media/RTMPMessage.h"
#include "netlib/IoBuffer.h"
#include "tests/streams/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps a message of its own over each payload it is given, as a play list's live source does.
class PayloadKeeper : public IConsumer {
public:
    const char* getClassName() const override { return "PayloadKeeper"; }
    void pushMessage(RTMPMessage* message, int liveId) override {
        IConsumer::pushMessage(message, liveId);
        if (auto* body = dynamic_cast<PayloadMessage*>(message->getBody())) kept.emplace_back(sharingPayloadOf(*body));
    }

    std::vector<std::unique_ptr<PayloadMessage>> kept;  // the pushing thread's (the test's)
};

std::unique_ptr<ClientBroadcastStream> startedStream(const char* name) {
    auto stream = std::make_unique<ClientBroadcastStream>();
    stream->setApp("live");
    stream->setName(name);
    stream->setTimings(fastTimings());
    stream->start();
    return stream;
}

Bytes bytesOf(BaseMessage* message) {
    if (message == nullptr) return {};
    const IoBuffer* payload = static_cast<PayloadMessage*>(message)->getData();
    return Bytes(payload->array(), payload->array() + payload->limit());
}

TEST(SharedPayload, AStreamMarksThePayloadItHandsOutSoThatItsProducerCannotChangeIt) {
#ifdef NDEBUG
    GTEST_SKIP() << "release builds keep no mark";
#else
    // The stream's tasks run on the pacing pool's threads: the child process runs the test afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::unique_ptr<ClientBroadcastStream> stream = startedStream("ch1");
    PayloadKeeper player;
    ASSERT_TRUE(stream->subscribe(&player));
    std::unique_ptr<BaseMessage> produced = videoMessage({0x17, 0x01, 0x0A}, 0);
    stream->pushMessage(produced.get());
    ASSERT_EQ(player.kept.size(), 1u);
    IoBuffer* payload = static_cast<PayloadMessage*>(produced.get())->getData();
    EXPECT_EQ(player.kept[0]->getData(), payload) << "handed out without a copy";
    EXPECT_EQ(payload->position(), 0);
    EXPECT_DEATH(payload->setPosition(1), "a shared buffer is never changed");
    EXPECT_DEATH(payload->putAt(2, 0x0B), "a shared buffer is never changed");
    ClientBroadcastStream::leaveAnyStream(&player);
    stream->close();
#endif
}

// A play list passes its live source's messages on over the same payloads: the channel's codec capture
// learns the decoder configurations and the key frame from them without moving them.
TEST(SharedPayload, APayloadOneStreamHandedOutGoesIntoAnotherUnmoved) {
    const Bytes avcHeader = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x1F};
    const Bytes aacHeader = {0xAF, 0x00, 0x11, 0x90};  // AAC-LC, 48000 Hz (index 3), stereo
    const Bytes keyFrame = {0x17, 0x01, 0x00, 0x00, 0x00, 0x65, 0x88};
    const Bytes interFrame = {0x27, 0x01, 0x00, 0x00, 0x00, 0x41, 0x9A};
    std::unique_ptr<ClientBroadcastStream> source = startedStream("source");
    PayloadKeeper link;
    ASSERT_TRUE(source->subscribe(&link));
    source->pushMessage(videoMessage(avcHeader, 0).get());
    source->pushMessage(audioMessage(aacHeader, 0).get());
    source->pushMessage(videoMessage(keyFrame, 40).get());
    source->pushMessage(videoMessage(interFrame, 80).get());
    ASSERT_EQ(link.kept.size(), 4u);

    std::unique_ptr<ClientBroadcastStream> channel = startedStream("channel");
    RecordingConsumer player;
    ASSERT_TRUE(channel->subscribe(&player));
    for (const std::unique_ptr<PayloadMessage>& message : link.kept) channel->pushMessage(message.get());

    for (const std::unique_ptr<PayloadMessage>& message : link.kept) EXPECT_EQ(message->getData()->position(), 0);
    const std::vector<Received> got = player.received();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].payload, avcHeader);
    EXPECT_EQ(got[1].payload, aacHeader);
    EXPECT_EQ(got[2].payload, keyFrame);
    EXPECT_EQ(got[3].payload, interFrame);
    ClientBroadcastStream::CodecHeaders headers = channel->codecHeaders(true);
    EXPECT_EQ(bytesOf(headers.videoConfiguration.get()), avcHeader);
    EXPECT_EQ(bytesOf(headers.keyFrame.get()), keyFrame);
    EXPECT_EQ(bytesOf(headers.audioConfiguration.get()), aacHeader);
    EXPECT_EQ(channel->aacSampleIndex(), 3);
    EXPECT_EQ(channel->aacChannels(), 2);

    ClientBroadcastStream::leaveAnyStream(&player);
    ClientBroadcastStream::leaveAnyStream(&link);
    channel->close();
    source->close();
}

}  // namespace
