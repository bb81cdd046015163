#include "common/UrlAuthority.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// The host a pulled source names, as its address counts where what recordings hold is shared out.
TEST(UrlHost, TheHostWithoutUserInfoPortOrBracketsInLowerCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"rtsp://admin:pw@Cam.Example:554/live?token=1", "cam.example"},
        {"rtsp://admin:p@ss@10.0.0.5/1", "10.0.0.5"},  // the last '@' ends the user-info
        {"rtmp://[2001:DB8::1]:1935/live/a", "2001:db8::1"},
        {"srt://cam:9000?mode=caller", "cam"},
        {"http://srv", "srv"},
        {"http://srv/a@b.flv", "srv"},
        // None named, or none that parses.
        {"udp://@:1234", ""},
        {"/data/vod/a.flv", ""},
        {"rtsp://[2001:db8::1/live", ""},
        {"", ""},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(urlHost(url), host) << url;
}

}  // namespace
