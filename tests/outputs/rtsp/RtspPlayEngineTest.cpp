// An RTSP player interleaved in its connection: the RTP packets of one media message go into the send
// queue as one buffer (the bytes on the wire are the packets framed one by one), so that the queue's
// limit of 2000 buffers counts messages as for the other players; and its video is shed while the queue
// holds more than half of its byte limit, while its audio goes on.
#include "outputs/rtsp/RtspPlayEngine.h"

#include "media/MediaMessages.h"
#include "media/RTMPMessage.h"
#include "netlib/IoSession.h"
#include "outputs/rtsp/RtpMessageSender.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SocketPairSession.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kVideoChannel = 0;
constexpr int kAudioChannel = 2;

// The setup of a stream with H.264 and AAC at 44.1 kHz.
RtpMediaSetup avcAndAac() {
    RtpMediaSetup setup;
    setup.video = true;
    setup.audio = true;
    setup.audioPayloadType = RtpPacketizer::kAacType;
    setup.sps = {0x67, 0x64, 0x00, 0x28, 0xAC};
    setup.pps = {0x68, 0xEE, 0x3C, 0x80};
    return setup;
}

// An AVC key or inter frame of one NAL unit of `nalBytes`, as an FLV video tag body.
std::unique_ptr<RTMPMessage> avcFrame(bool key, int nalBytes, int32_t time) {
    std::vector<uint8_t> body = {static_cast<uint8_t>(key ? 0x17 : 0x27), 0x01, 0, 0, 0};
    body.push_back(static_cast<uint8_t>(nalBytes >> 24));
    body.push_back(static_cast<uint8_t>(nalBytes >> 16));
    body.push_back(static_cast<uint8_t>(nalBytes >> 8));
    body.push_back(static_cast<uint8_t>(nalBytes));
    body.push_back(key ? 0x65 : 0x41);
    body.resize(body.size() + static_cast<size_t>(nalBytes) - 1, 0x5A);
    auto* video = new VideoMessage(body.data(), static_cast<int>(body.size()));
    video->setTimestamp(time);
    auto envelope = std::make_unique<RTMPMessage>();
    envelope->setBody(video);
    return envelope;
}

std::unique_ptr<RTMPMessage> aacFrame(int32_t time) {
    const std::vector<uint8_t> body(200, 0x21);
    std::vector<uint8_t> tag = {0xAF, 0x01};
    tag.insert(tag.end(), body.begin(), body.end());
    auto* audio = new AudioMessage(tag.data(), static_cast<int>(tag.size()));
    audio->setTimestamp(time);
    auto envelope = std::make_unique<RTMPMessage>();
    envelope->setBody(audio);
    return envelope;
}

// What the interleaved output would have written packet by packet: each packet framed on its own.
class FramingOutput : public RtpOutput {
public:
    void sendRtp(TrackKind track, const uint8_t* packet, int length) override {
        frame(track == kVideo ? kVideoChannel : kAudioChannel, packet, length);
    }
    void sendRtcp(TrackKind track, const uint8_t* packet, int length) override {
        frame((track == kVideo ? kVideoChannel : kAudioChannel) + 1, packet, length);
    }
    std::vector<std::string> frames;

private:
    void frame(int channel, const uint8_t* packet, int length) {
        std::string framed = {'$', static_cast<char>(channel), static_cast<char>(length >> 8), static_cast<char>(length)};
        framed.append(reinterpret_cast<const char*>(packet), static_cast<size_t>(length));
        frames.push_back(framed);
    }
};

// The interleaved frames of a byte stream.
std::vector<std::string> framesOf(const std::string& bytes) {
    std::vector<std::string> frames;
    size_t at = 0;
    while (at + 4 <= bytes.size() && bytes[at] == '$') {
        const size_t length = (static_cast<uint8_t>(bytes[at + 2]) << 8) | static_cast<uint8_t>(bytes[at + 3]);
        frames.push_back(bytes.substr(at, 4 + length));
        at += 4 + length;
    }
    EXPECT_EQ(at, bytes.size()) << "nothing but whole frames";
    return frames;
}

// A session over one end of a socket pair, driven by the test alone (its loops never start).
class RtspPlayEngineTest : public testsupport::SocketPairSessionTest {
protected:
    RtspPlayEngineTest() : SocketPairSessionTest(554) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SocketPairSessionTest::SetUp());
        engine = std::make_unique<RtspPlayEngine>(
            session, std::make_unique<InterleavedRtpOutput>(session, kVideoChannel, kAudioChannel), avcAndAac(), "",
            "192.0.2.7 of live/hd");
    }
    void TearDown() override {
        engine.reset();
        SocketPairSessionTest::TearDown();
    }
    std::string readAll() {
        std::string bytes;
        char chunk[65536];
        ssize_t got;
        while ((got = ::recv(peer, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0) bytes.append(chunk, static_cast<size_t>(got));
        return bytes;
    }

    std::unique_ptr<RtspPlayEngine> engine;
};

TEST_F(RtspPlayEngineTest, EachMessageIsOneQueuedBufferOfThePacketsFramedOneByOne) {
    // The same messages through a sender that frames each packet by itself.
    FramingOutput framing;
    RtpMessageSender sender(avcAndAac(), framing);
    const std::vector<std::pair<bool, int>> frames = {{true, 60000}, {false, 3000}, {false, 100}};
    int32_t time = 0;
    for (const auto& [key, bytes] : frames) {
        engine->pushMessage(avcFrame(key, bytes, time).get(), 1);
        sender.send(avcFrame(key, bytes, time).get(), time);
        engine->pushMessage(aacFrame(time + 20).get(), 1);
        sender.send(aacFrame(time + 20).get(), time + 20);
        time += 40;
    }
    const std::vector<std::string> written = framesOf(readAll());
    ASSERT_EQ(framing.frames.size(), written.size());
    ASSERT_GT(written.size(), 50u) << "a key frame of 60000 bytes is dozens of packets";
    for (size_t i = 0; i < written.size(); ++i) {
        const int channel = written[i][1];
        EXPECT_EQ(framing.frames[i][1], channel) << "frame " << i;
        // Sender reports carry the wall clock of their sender: only the RTP packets are compared whole.
        if (channel == kVideoChannel || channel == kAudioChannel) {
            EXPECT_EQ(framing.frames[i], written[i]) << "frame " << i;
        }
    }

    testsupport::plug(*session);
    engine->pushMessage(avcFrame(true, 60000, time).get(), 1);
    EXPECT_EQ(1, session->getQueuedBuffers()) << "a key frame's packets, its parameter sets and a report: one buffer";
    engine->pushMessage(aacFrame(time + 20).get(), 1);
    EXPECT_EQ(2, session->getQueuedBuffers());
}

TEST_F(RtspPlayEngineTest, VideoIsShedOncePastHalfTheByteLimitWhileAudioGoesOn) {
    testsupport::plug(*session);
    acceptor.maxQueuedBytes = 200000;
    testsupport::LogCapture log;
    int32_t time = 0;
    engine->pushMessage(avcFrame(true, 60000, time).get(), 1);
    engine->pushMessage(avcFrame(false, 50000, time += 40).get(), 1);
    const int queued = session->getQueuedBytes();
    ASSERT_GT(queued, 100000);
    EXPECT_EQ(2, session->getQueuedBuffers());
    engine->pushMessage(avcFrame(false, 1000, time += 40).get(), 1);
    engine->pushMessage(avcFrame(true, 1000, time += 40).get(), 1);
    EXPECT_EQ(queued, session->getQueuedBytes()) << "no video past half the limit, not even a key frame";
    engine->pushMessage(aacFrame(time += 20).get(), 1);
    EXPECT_EQ(3, session->getQueuedBuffers()) << "the audio goes on";
    EXPECT_FALSE(session->isClosed());
    EXPECT_TRUE(log.contains("INFO RTSP player 192.0.2.7 of live/hd falls behind: ")) << log.text();
    EXPECT_TRUE(log.contains("of a limit of 200000 (maxQueuedBytes)")) << log.text();
}

}  // namespace
