/*
 * Checks two small lookups. The first is classifyUrl, which returns a URL's kind from its scheme
 * alone and rewrites that scheme in place in the string it is given. The second is the AAC
 * sample-rate table, which maps indexes to rates and rates back to indexes. Both are table-driven.
 */
#include "relay/AacSampleRates.h"
#include "relay/UrlKind.h"

#include <gtest/gtest.h>

namespace {

// One case: the text passed in, the kind expected back, and what the string must hold after the
// call.
struct UrlCase {
    const char* url;
    UrlKind kind;
    const char* rewritten;
};

TEST(ClassifyUrl, KindAndRewriteBySchemeOnly) {
    const UrlCase cases[] = {
        {"rtspt://cam/live", kUrlRtspTcp, "rtsp://cam/live"},
        {"rtsp://cam/live", kUrlRtspTcp, "rtsp://cam/live"},
        {"rtspf://cam/live", kUrlRtspTcp, "rtsp://cam/live"},
        {"rtspft://cam/live", kUrlRtspTcp, "rtsp://cam/live"},
        {"rtspu://cam/live", kUrlRtspUdp, "rtsp://cam/live"},
        {"rtspfu://cam/live", kUrlRtspUdp, "rtsp://cam/live"},
        {"rtspl://cam/live", kUrlRtspPullTcp, "rtsp://cam/live"},
        {"rtsplt://cam/live", kUrlRtspPullTcp, "rtsp://cam/live"},
        {"rtsplu://cam/live", kUrlRtspPullUdp, "rtsp://cam/live"},
        {"rtmpf://srv/app/s", kUrlRtmp, "rtmp://srv/app/s"},
        {"rtmp://srv/app/s", kUrlRtmp, "rtmp://srv/app/s"},
        {"http://srv/a.flv", kUrlHttp, "http://srv/a.flv"},
        {"udp://239.0.0.1:1234", kUrlUdp, "udp://239.0.0.1:1234"},
        {"mms://host/a", kUrlFileOrOther, "mmsh://host/a"},
        // Only the scheme at the start is replaced, not the same text in the path.
        {"rtspt://cam/rtspt1", kUrlRtspTcp, "rtsp://cam/rtspt1"},
        // A drive letter is a scheme of its own: a file.
        {"D:/media/a.mp4", kUrlFileOrOther, "D:/media/a.mp4"},
        {"/data/a.mp4", kUrlFileOrOther, "/data/a.mp4"},
        // Without ':' or '/' the whole text is the scheme.
        {"udp", kUrlUdp, "udp"},
        {"", kUrlFileOrOther, ""},
        // Compared case-sensitively.
        {"RTSP://cam/live", kUrlFileOrOther, "RTSP://cam/live"},
        {"https://srv/a", kUrlFileOrOther, "https://srv/a"},
    };
    // The input is copied into url because classifyUrl changes its argument; streaming entry.url
    // names the failing case.
    for (const UrlCase& entry : cases) {
        std::string url = entry.url;
        EXPECT_EQ(classifyUrl(url), entry.kind) << entry.url;
        EXPECT_EQ(url, entry.rewritten) << entry.url;
    }
}

TEST(AacSampleRates, IndexesOneToNineBothWays) {
    // Indexes 0, 10 and 11 expect 0, so only indexes 1 to 9 map to a rate; the zero entries are
    // skipped in the reverse check.
    const int rates[] = {0, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 0, 0};
    for (int index = 0; index < 12; ++index) {
        EXPECT_EQ(aacIndexToSampleRate(index), rates[index]) << index;
        if (rates[index] != 0) {
            EXPECT_EQ(aacSampleRateToIndex(rates[index]), index);
        }
    }
    // 0 means no match in both directions: a negative index gives rate 0, and a rate not in the
    // table gives index 0.
    EXPECT_EQ(aacIndexToSampleRate(-1), 0);
    EXPECT_EQ(aacSampleRateToIndex(96000), 0);  // index 0 of the standard is outside the table
    EXPECT_EQ(aacSampleRateToIndex(8000), 0);
    EXPECT_EQ(aacSampleRateToIndex(0), 0);
}

}  // namespace
