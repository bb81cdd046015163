// The /hls/ handler of the built zelkhub: what it serves, what it refuses, and the HLS viewer cookie.
#include "tests/support/Eventually.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

struct CurlReply {
    std::string status;
    std::string header;
    std::string body;
};

CurlReply curl(const std::string& url, std::vector<std::string> extra = {}) {
    testsupport::TempFolder files;
    std::vector<std::string> arguments = {"curl", "-s", "--path-as-is", "--max-time", "20", "-D", files.file("header"),
                                          "-o", files.file("body"), "-w", "%{http_code}"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(url);
    CurlReply reply;
    testsupport::runProgram(arguments, reply.status);
    reply.header = readWholeFile(files.file("header"));
    reply.body = readWholeFile(files.file("body"));
    return reply;
}

std::string cookieOf(const CurlReply& reply) {
    const std::string name = "Set-Cookie: ZLK_SESSION_ID=";
    const size_t start = reply.header.find(name);
    if (start == std::string::npos) return "<none>";
    const size_t end = reply.header.find_first_of(";\r", start + name.size());
    return reply.header.substr(start + name.size(), end - start - name.size());
}

TEST(HlsEndToEnd, ServesOnlyTheRunningStreamsPlaylistAndSegmentsAndGivesUnknownCookiesAFreshHlsId) {
    RtmpTestServer::Options options;
    options.extraStartup = "<hls duration=\"1\" slicenum=\"2\" />";
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"tv\" enableHLS=\"true\" />";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    testsupport::TestMedia media;
    media.seconds = 30;
    SpawnedProgram publisher(testsupport::publishCommand(media, server.url("live/tv")), server.file("publish.out"),
                             server.file("publish.err"));
    ASSERT_TRUE(testsupport::eventually([&] { return curl(server.httpUrl("/hls/live/tv/stream.m3u8")).status == "200"; },
                                        std::chrono::seconds(20)))
        << server.log();
    // A file the recordings could have left in the folder is not served.
    std::ofstream(server.file("data/live/tv/record.flv")) << "recording";

    // Any .m3u8 name gives the playlist; an unknown cookie is not taken over.
    const CurlReply playlist = curl(server.httpUrl("/hls/live/tv/anything.m3u8"), {"-b", "ZLK_SESSION_ID=madeup"});
    ASSERT_EQ("200", playlist.status);
    EXPECT_EQ(0u, playlist.body.find("#EXTM3U\n"));
    const std::string id = cookieOf(playlist);
    EXPECT_EQ(0u, id.find("HLS_")) << playlist.header;
    EXPECT_NE("madeup", id);
    // The viewer's id comes back with its next request, and is no admin session.
    EXPECT_EQ(id, cookieOf(curl(server.httpUrl("/hls/live/tv/stream.m3u8"), {"-b", "ZLK_SESSION_ID=" + id})));
    EXPECT_EQ("401", curl(server.httpUrl("/admin/GetStartupInfo"), {"-b", "ZLK_SESSION_ID=" + id}).status);

    const size_t segmentAt = playlist.body.find("/hls/live/tv/out-");
    ASSERT_NE(std::string::npos, segmentAt);
    const std::string segmentUrl = playlist.body.substr(segmentAt, playlist.body.find('\n', segmentAt) - segmentAt);
    const CurlReply segment = curl(server.httpUrl(segmentUrl));
    ASSERT_EQ("200", segment.status);
    EXPECT_NE(std::string::npos, segment.header.find("Content-Type: video/mp2t"));
    ASSERT_GE(segment.body.size(), 188u);
    EXPECT_EQ(0, segment.body.size() % 188);
    EXPECT_EQ(0x47, static_cast<uint8_t>(segment.body[0]));
    // HEAD (curl -I) gets the GET's header without the body: the second HEAD on the same connection
    // finds its reply right after the first one's header (a body would stand where curl reads it). curl
    // -I also prints each header as its output: the first to the body file, the second amid the codes.
    const CurlReply heads = curl(server.httpUrl(segmentUrl), {"-I", server.httpUrl("/hls/live/tv/stream.m3u8")});
    EXPECT_EQ(0u, heads.status.find("200HTTP/1.1 200 OK\r\n")) << heads.status;
    EXPECT_EQ(heads.status.size() - 3, heads.status.rfind("\r\n\r\n200")+4) << heads.status;
    EXPECT_NE(std::string::npos, heads.header.find("Content-Length: " + std::to_string(segment.body.size()) + "\r\n"))
        << heads.header;
    EXPECT_NE(std::string::npos, heads.header.find("Content-Type: application/x-mpegurl")) << heads.header;
    EXPECT_EQ(0u, heads.body.find("HTTP/1.1 200 OK\r\n")) << heads.body;
    EXPECT_EQ(heads.body.size(), heads.body.find("\r\n\r\n") + 4) << "HEAD got body bytes: " << heads.body;

    for (const char* refused : {"/hls/live", "/hls/live/tv/record.flv", "/hls/live/tv/../../conf/startup.xml",
                                "/hls/live/../live/tv/stream.m3u8", "/hls/live/tv/out-999999.ts", "/hls/live/none/stream.m3u8",
                                "/hls/live/tv/%2e%2e/%2e%2e/conf/startup.xml"}) {
        EXPECT_EQ("404", curl(server.httpUrl(refused)).status) << refused;
    }
    EXPECT_TRUE(server.running());
}

}  // namespace
