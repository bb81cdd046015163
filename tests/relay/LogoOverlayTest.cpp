// The logo overlay: its filter description and what it does to the pictures.
#include "relay/VideoFilterGraph.h"

#include "tests/relay/MediaTestTools.h"
#include "tests/relay/driver/TranscodeDriver.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Channel values run from 0 to 255; pixelAt sets all three to -1 when the decoded data is too
// short.
struct Rgb {
    int r, g, b;
};

// One pixel of the first picture of `path`, decoded by ffmpeg to RGB.
Rgb pixelAt(const std::string& path, int width, int x, int y) {
    // ffmpeg decodes only the first picture to packed rgb24: three bytes per pixel, in rows of
    // `width` pixels, with no padding.
    std::string raw;
    const int status = testsupport::runProgram({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-frames:v", "1", "-f",
                                                "rawvideo", "-pix_fmt", "rgb24", "-"},
                                               raw);
    EXPECT_EQ(status, 0);
    // The byte offset of pixel (x, y): for x=32, y=40 and width 160 it is (40*160+32)*3 = 19296.
    const size_t at = (static_cast<size_t>(y) * width + x) * 3;
    // A failed or short decode returns -1 in every channel, which fails each range check below
    // instead of reading past the data.
    if (raw.size() < at + 3) return {-1, -1, -1};
    // Casting through uint8_t maps each char byte into 0-255 instead of a negative value.
    return {static_cast<uint8_t>(raw[at]), static_cast<uint8_t>(raw[at + 1]), static_cast<uint8_t>(raw[at + 2])};
}

TEST(LogoFilterDescription, EscapesThePathAtBothLevels) {
    // A path with no special characters passes through unchanged, and the overlay sits at x=16,
    // y=24.
    EXPECT_EQ(logoFilterDescription("/data/logo.png", 16, 24), "movie=/data/logo.png[wm];[in][wm]overlay=16:24[out]");
    // Option level: \ ' : = and blanks get a backslash; graph level: \ ' [ ] , ; and blanks get one more.
    EXPECT_EQ(logoFilterDescription("/a b/c:d,e;f[g]'h\\.png", 0, 0),
              "movie=/a\\\\\\ b/c\\\\:d\\,e\\;f\\[g\\]\\\\\\'h\\\\\\\\.png[wm];[in][wm]overlay=0:0[out]");
}

class LogoOverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = folder_.file("grey.mp4");
        // A mid-grey 160x120 picture at high quality (-q:v 2), so that pixels off the logo stay
        // near 128.
        ASSERT_TRUE(relaytest::runFfmpeg({"-f", "lavfi", "-i", "color=c=gray:s=160x120:r=25", "-t", "1", "-c:v", "mpeg4",
                                          "-q:v", "2", source_}));
    }

    // Transcodes the grey source with the logo at `logo` to FLV; whether the filter graph was built.
    bool overlay(const std::string& logo, const std::string& output) {
        relaytest::TranscodeJob job;
        job.input = source_;
        job.output = output;
        job.logoPath = logo;
        // The logo goes at (16, 24), the same coordinates the pixel checks use.
        job.logoX = 16;
        job.logoY = 24;
        job.profile.vBitRate = 2000000;
        return relaytest::runTranscode(job).filterBuilt;
    }

    testsupport::TempFolder folder_;
    std::string source_;
};

TEST_F(LogoOverlayTest, ARedLogoLiesAtItsPlaceOverTheGreyPicture) {
    // This directory name holds a blank, a quote, a colon, a semicolon, a comma, brackets and a
    // backslash, so a real filter build goes through the escaping checked above.
    const std::string awkward = folder_.file("logo dir ' : ; , [ ] \\ x");
    ASSERT_EQ(::mkdir(awkward.c_str(), 0755), 0);
    for (const std::string& logo : {folder_.file("logo.png"), awkward + "/red logo.png"}) {
        ASSERT_TRUE(relaytest::runFfmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", logo}));
        // Both rounds write the same output file, and the second overwrites the first.
        const std::string output = folder_.file("with-logo.flv");
        ASSERT_TRUE(overlay(logo, output)) << logo;
        // The logo is 32x32 at (16, 24), so its centre is (32, 40). The second pixel, (64, 40),
        // lies 16 pixels right of the logo's right edge at x=48, on grey.
        const Rgb centre = pixelAt(output, 160, 16 + 16, 24 + 16);
        EXPECT_GT(centre.r, 200) << logo;
        EXPECT_LT(centre.g, 60) << logo;
        EXPECT_LT(centre.b, 60) << logo;
        const Rgb beside = pixelAt(output, 160, 16 + 32 + 16, 24 + 16);
        EXPECT_NEAR(beside.r, 128, 20) << logo;
        EXPECT_NEAR(beside.g, 128, 20) << logo;
        EXPECT_NEAR(beside.b, 128, 20) << logo;
    }
}

TEST_F(LogoOverlayTest, AMissingLogoMakesInitFail) {
    testing::internal::CaptureStdout();
    // With no logo file the filter graph is not built and overlay returns false. Its stdout is
    // captured and dropped.
    EXPECT_FALSE(overlay(folder_.file("no-such-logo.png"), folder_.file("out.flv")));
    testing::internal::GetCapturedStdout();
    VideoFilterGraph graph;
    // init also refuses an empty description with a null second argument.
    EXPECT_FALSE(graph.init("", nullptr, AVRational{1, 25}));
}

}  // namespace
