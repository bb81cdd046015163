/*
 * Checks that urlForLog drops the user-info and query of one URL, and that textWithUrlsForLog does
 * this to each URL inside a longer text and leaves the rest alone.
 */
#include "common/UrlForLog.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlForLog, LeavesOutUserInfoAndQuery) {
    const std::pair<const char*, const char*> cases[] = {
        {"rtsp://admin:pw@cam:554/live?token=1", "rtsp://cam:554/live"},
        {"rtmp://srv/app/stream", "rtmp://srv/app/stream"},
        {"http://u@srv", "http://srv"},
        // An '@' in the path is not user-info.
        {"http://srv/a@b.flv", "http://srv/a@b.flv"},
        {"/data/a.mp4?x=1", "/data/a.mp4"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(urlForLog(url), shown) << url;
}

// Only text after "://" is treated as a URL. That is why the JSON's "/data/o.mp4?k" keeps its
// query and "://odd?x" loses it.
TEST(TextWithUrlsForLog, EveryUrlInsideATextAndNothingElse) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"url":"rtsp://admin:pw@cam/live?token=1","outFile":"/data/o.mp4?k"})",
         R"({"url":"rtsp://cam/live","outFile":"/data/o.mp4?k"})"},
        {R"({"items":[{"url":"http://u:p@a/1.flv?s=2"},{"url":"rtmpf://u:p@b/app/s"}]})",
         R"({"items":[{"url":"http://a/1.flv"},{"url":"rtmpf://b/app/s"}]})"},
        {"pull rtsp://u:p@cam/x?y now", "pull rtsp://cam/x now"},
        {"no urls here: a?b@c", "no urls here: a?b@c"},
        {"://odd?x", "://odd"},
        {"", ""},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(textWithUrlsForLog(text), shown) << text;
}

}  // namespace
