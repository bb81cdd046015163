// A live stream's H.264 as its session description takes it: the stream says it knows its tracks only
// once the description can name its video, whether the parameter sets come in the sequence header or,
// from an encoder that sends them in band, in the key frames.
#include "outputs/rtsp/RtpMediaSetup.h"

#include "media/AvcNalUnits.h"
#include "streams/ClientBroadcastStream.h"
#include "tests/streams/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF};
const Bytes kPps = {0x68, 0xCE, 0x0F, 0xC8};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x3A};
const Bytes kSlice = {0x41, 0x9A, 0x20};

// An AVC frame body (key or inter) of the NAL units, each behind a 4-byte start code or length.
Bytes frame(bool key, const std::vector<Bytes>& units, bool startCodes = true) {
    Bytes body = {static_cast<uint8_t>(key ? 0x17 : 0x27), 0x01, 0x00, 0x00, 0x00};
    for (const Bytes& unit : units) {
        const Bytes prefix = startCodes ? Bytes{0, 0, 0, 1}
                                        : Bytes{0, 0, static_cast<uint8_t>(unit.size() >> 8), static_cast<uint8_t>(unit.size())};
        body.insert(body.end(), prefix.begin(), prefix.end());
        body.insert(body.end(), unit.begin(), unit.end());
    }
    return body;
}

const Bytes kHeaderWithSets = avc::sequenceHeaderBody({kSps, kPps});
// What ffmpeg's FLV muxer sends without a global header: the sequence header's record is empty.
const Bytes kHeaderWithout = {0x17, 0x00, 0x00, 0x00, 0x00};
const Bytes kKeyWithSets = frame(true, {kSps, kPps, kIdr});
const Bytes kKeyWithSetsByLength = frame(true, {kSps, kPps, kIdr}, false);
const Bytes kKeyWithout = frame(true, {kIdr});
const Bytes kInter = frame(false, {kSlice});
// A Sorenson H.263 key frame: video that no RTSP description names, whatever comes.
const Bytes kOtherCodec = {0x12, 0x00, 0x00, 0x84, 0x00};

TEST(RtpMediaSetupTest, AStreamKnowsItsTracksOnlyOnceItsDescriptionNamesItsH264) {
    const struct {
        const char* what;
        std::vector<Bytes> video;
        bool knows;
        bool described;
    } cases[] = {
        {"a sequence header with its sets", {kHeaderWithSets}, true, true},
        {"a sequence header with its sets, then a key frame without", {kHeaderWithSets, kKeyWithout}, true, true},
        {"a sequence header without sets", {kHeaderWithout}, false, false},
        {"an inter frame does not bring them", {kHeaderWithout, kInter}, false, false},
        {"a key frame without them", {kHeaderWithout, kKeyWithout}, false, false},
        {"a key frame brings them behind start codes", {kHeaderWithout, kKeyWithSets, kInter}, true, true},
        {"a key frame brings them behind lengths", {kHeaderWithout, kKeyWithSetsByLength}, true, true},
        {"the last key frame is the one described", {kHeaderWithout, kKeyWithSets, kKeyWithout}, false, false},
        {"a later header with its sets stays", {kHeaderWithout, kHeaderWithSets, kKeyWithout}, true, true},
        {"another codec is not waited for", {kOtherCodec}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClientBroadcastStream stream;
        stream.setTimings(fastTimings());
        stream.start();
        stream.pushMessage(audioMessage({0xAF, 0x00, 0x12, 0x10}, 0).get());
        stream.pushMessage(audioMessage({0xAF, 0x01, 0x21, 0x00}, 0).get());
        int32_t time = 0;
        for (const Bytes& body : c.video) stream.pushMessage(videoMessage(body, time += 40).get());

        EXPECT_EQ(stream.knowsItsTracks(), c.knows);
        const RtpMediaSetup setup = RtpMediaSetup::of(stream);
        EXPECT_EQ(setup.video, c.described);
        if (c.described) {
            EXPECT_EQ(setup.sps, kSps);
            EXPECT_EQ(setup.pps, kPps);
        }
        EXPECT_TRUE(setup.audio);
        stream.close();
    }
}

}  // namespace
