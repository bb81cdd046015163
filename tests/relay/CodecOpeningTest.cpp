// The decoders and encoders of the transfer program open their codecs one way: a codec that is missing
// or refuses its settings fails the open with one line naming what was being opened, and leaves the
// wrapper without a context.
#include "relay/AudioDecoder.h"
#include "relay/AudioEncoder.h"
#include "relay/VideoDecoder.h"
#include "relay/VideoEncoder.h"

#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

struct Wrapper {
    std::function<bool()> open;
    std::function<AVCodecContext*()> context;
};

TEST(CodecOpening, AFailedOpenNamesWhatWasOpenedAndKeepsNoContext) {
    VideoDecoder videoDecoder;
    AudioDecoder audioDecoder;
    VideoEncoder videoEncoder;
    AudioEncoder audioEncoder;
    AudioEncoder refusedEncoder;
    refusedEncoder.setCodecId(AV_CODEC_ID_AAC);
    refusedEncoder.setSampleFormat(AV_SAMPLE_FMT_U8);  // FFmpeg's AAC encoder takes planar float only
    const struct {
        const char* name;
        Wrapper wrapper;
        const char* logged;
    } cases[] = {
        // No codec set: FFmpeg has none for the id "none".
        {"video decoder", {[&] { return videoDecoder.open(); }, [&] { return videoDecoder.context(); }},
         "no video decoder for none"},
        {"audio decoder", {[&] { return audioDecoder.open(); }, [&] { return audioDecoder.context(); }},
         "no audio decoder for none"},
        {"video encoder", {[&] { return videoEncoder.open(); }, [&] { return videoEncoder.context(); }},
         "no video encoder for none"},
        {"audio encoder", {[&] { return audioEncoder.open(); }, [&] { return audioEncoder.context(); }},
         "no audio encoder for none"},
        {"refused settings", {[&] { return refusedEncoder.open(); }, [&] { return refusedEncoder.context(); }},
         "the aac audio encoder cannot be opened: "},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        EXPECT_FALSE(c.wrapper.open()) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.text();
        EXPECT_EQ(c.wrapper.context(), nullptr) << c.name;
    }
}

}  // namespace
