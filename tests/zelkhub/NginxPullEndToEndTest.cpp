// Debian's nginx with its RTMP module pulling a live channel from the built zelkhub, as a relay in front
// of it does: nginx's relay plays on message stream 1 whatever createStream answered. What nginx then
// serves is read back with ffprobe.
#include "tests/support/Eventually.h"
#include "tests/support/NginxRtmp.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

TEST(NginxPullEndToEnd, NginxPullsALiveChannelAndItsPlayerGetsBothTracks) {
    RtmpTestServer server(RtmpTestServer::Options{});
    ASSERT_TRUE(server.started()) << server.log();
    testsupport::NginxRtmp nginx("live on; pull " + server.url("live/stream") + ";");
    testsupport::TestMedia media;
    media.seconds = 60;
    SpawnedProgram publisher(testsupport::publishCommand(media, server.url("live/stream")), server.file("publish.out"),
                             server.file("publish.err"));

    // nginx starts its pull for its first player; a probe that comes before the publisher may find nothing.
    std::string probed;
    int attempt = 0;
    ASSERT_TRUE(testsupport::eventually([&] {
        const std::string tag = server.file("probe" + std::to_string(++attempt));
        SpawnedProgram probe({"ffprobe", "-v", "error", "-rw_timeout", "15000000", "-show_entries",
                              "stream=codec_name", "-of", "csv=p=0", nginx.url("live/stream")},
                             tag + ".out", tag + ".err");
        if (probe.wait(60000) != 0) return false;
        probed = readWholeFile(tag + ".out");
        return probed.find("h264") != std::string::npos && probed.find("aac") != std::string::npos;
    }, std::chrono::seconds(40)))
        << probed << nginx.errors() << server.log();
    EXPECT_EQ(server.log().find("which this connection may not use"), std::string::npos);
}

}  // namespace
