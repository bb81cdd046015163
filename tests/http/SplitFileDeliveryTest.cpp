// Split files through the built zelkhub, with a stand-in for the transfer program's requests that cuts
// the pieces with ffmpeg: a whole file made piece by piece and then served through its key-frame index,
// a delivery from a time, a transcoded output's subfolder, the replies when nothing can be cut, a delivery
// whose piece's disk does not answer, and a file held by another cluster node whose pieces this server has
// cut there and downloads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/JsonText.h"
#include "tests/support/CommandChannelTestServer.h"
#include "tests/support/Elapsed.h"
#include "tests/support/Eventually.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TransferRequestsStandIn.h"

namespace {

using testsupport::CommandChannelTestServer;
using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::runProgram;
using testsupport::TransferRequestsStandIn;

constexpr const char* kVodInfo =
    "<vods><vod id=\"1\" appname=\"vod\"><output name=\"small\" vTransfer=\"true\" width=\"96\" height=\"72\" "
    "aTransfer=\"true\" /></vod></vods>";
constexpr const char* kSplitSettings = "<splitFileSeconds>2</splitFileSeconds>";

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Six seconds of H.264 (a key frame every second) and AAC in Matroska, a format sent as split pieces.
bool makeMkv(const std::string& path) {
    std::string output;
    const int status = runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=44100", "-t", "6", "-pix_fmt", "yuv420p", "-c:v",
                                   "libx264", "-g", "25", "-c:a", "aac", path},
                                  output);
    EXPECT_EQ(status, 0) << output;
    return status == 0;
}

// The file `name` of `media` (makeMkv) and its split folder as the transfer program leaves it finished: three
// pieces of two seconds as it cuts them (each begins its audio at 0 and ends with audio later than its last
// picture, so an index start, the piece before's latest tag, would repeat that time), listed, and marked
// finished.
void makeFinishedFolder(const std::string& media, const std::string& name) {
    ASSERT_TRUE(makeMkv(media + name));
    const std::string folder = media + name + ".vsplit/";
    ::mkdir(folder.c_str(), 0755);
    std::string list = "[Info]\nduration=6000\nsplitSeconds=2\n\n[Files]\n";
    for (int piece = 1; piece <= 3; ++piece) {
        std::string output;
        ASSERT_EQ(runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-ss",
                              std::to_string(2 * (piece - 1)), "-i", media + name, "-t", "2", "-c:v", "libx264",
                              "-preset", "ultrafast", "-bf", "0", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac",
                              "-f", "flv", folder + std::to_string(piece) + ".ada"},
                             output),
                  0)
            << output;
        list += std::to_string(piece) + "=" + std::to_string(piece) + ".ada;2000\n";
    }
    std::ofstream(folder + name + ".ini") << list;
    std::ofstream(folder + name + ".finish");
}

// One transfer made by curl: its exit code, status, response header and the body as a file.
struct Fetched {
    int curlExit = -1;
    int status = 0;
    std::string header;
    std::string bodyPath;

    bool hasField(const std::string& line) const { return header.find("\r\n" + line + "\r\n") != std::string::npos; }
    bool hasFieldName(const std::string& name) const { return header.find("\r\n" + name + ":") != std::string::npos; }
};

// The bytes of the files under `folder`, at any depth: they change while pieces are cut or fetched
// into it.
uintmax_t bytesUnder(const std::string& folder) {
    uintmax_t bytes = 0;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code sizeError;
        const uintmax_t size = entry->is_regular_file(sizeError) ? entry->file_size(sizeError) : 0;
        if (!sizeError) bytes += size;
    }
    return bytes;
}

// The transfer, waited for while it moves: the body grows, or pieces are cut or fetched into
// `workFolders` (a transcoded output's pieces take long to cut on a loaded machine). A minute with
// neither, or a delivery that goes on past the wait's overall bound, fails with curl's exit -1.
Fetched fetch(const std::string& url, const testsupport::TempFolder& folder, const std::string& name,
              const std::vector<std::string>& workFolders) {
    Fetched fetched;
    fetched.bodyPath = folder.file(name);
    testsupport::SpawnedProgram curl({"curl", "-s", "-D", folder.file(name + ".header"), "-o", fetched.bodyPath, "-w",
                                      "%{http_code}", url},
                                     folder.file(name + ".out"), folder.file(name + ".err"));
    testsupport::eventuallyWhileProgressing([&] { return !curl.running(); },
                                            [&] {
                                                uintmax_t bytes = bytesUnder(fetched.bodyPath);
                                                for (const std::string& work : workFolders) bytes += bytesUnder(work);
                                                return bytes;
                                            });
    fetched.curlExit = curl.wait(0);
    fetched.status = std::atoi(readWholeFile(folder.file(name + ".out")).c_str());
    fetched.header = readWholeFile(folder.file(name + ".header"));
    return fetched;
}

// The codec names and the picture width of a file as ffprobe reads them.
struct ProbedStreams {
    std::vector<std::string> codecs;
    int width = 0;
};
ProbedStreams probeStreams(const std::string& path) {
    std::string output;
    ProbedStreams streams;
    if (runProgram({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width", "-of", "json", path}, output) != 0) {
        return streams;
    }
    Json::Value value;
    if (!parseJsonText(output, value)) return streams;
    for (const Json::Value& stream : value["streams"]) {
        streams.codecs.push_back(stream["codec_name"].asString());
        if (stream["width"].isInt()) streams.width = stream["width"].asInt();
    }
    std::sort(streams.codecs.begin(), streams.codecs.end());
    return streams;
}

// A whole delivery as players need it: H.264 and AAC, about six seconds, each stream's timestamps never
// going back. A finished folder stamps each piece with its indexed start, the time of the last picture
// of the pieces before it, so only its pictures are held to that (audio may run past a piece's last
// picture).
void expectWholeClip(const Fetched& fetched, bool fromIndex = false) {
    ASSERT_EQ(fetched.curlExit, 0) << "curl ends by itself when the delivery ends";
    ASSERT_EQ(fetched.status, 200) << fetched.header;
    EXPECT_TRUE(fetched.hasField("Connection: close")) << fetched.header;
    EXPECT_FALSE(fetched.hasFieldName("Content-Length")) << fetched.header;
    EXPECT_EQ(probeStreams(fetched.bodyPath).codecs, (std::vector<std::string>{"aac", "h264"}));
    const std::vector<ProbedPacket> packets = probePackets(fetched.bodyPath);
    std::map<std::string, int64_t> last;
    int64_t lastVideo = 0;
    for (const ProbedPacket& packet : packets) {
        if (last.count(packet.kind) != 0 && (!fromIndex || packet.kind == "video")) {
            EXPECT_GE(packet.dts, last[packet.kind]) << packet.kind;
        }
        last[packet.kind] = packet.dts;
        if (packet.kind == "video") lastVideo = packet.dts;
    }
    EXPECT_GT(lastVideo, 5500);
    EXPECT_LT(lastVideo, 6600);
}

// The first packet of a delivery from a time: a video key frame; its timestamp.
int64_t firstKeyFrameTime(const Fetched& fetched) {
    EXPECT_EQ(fetched.curlExit, 0);
    EXPECT_EQ(fetched.status, 200) << fetched.header;
    const std::vector<ProbedPacket> packets = probePackets(fetched.bodyPath);
    if (packets.empty()) {
        ADD_FAILURE() << "no packet";
        return -1;
    }
    EXPECT_EQ(packets[0].kind, "video");
    EXPECT_TRUE(packets[0].key);
    return packets[0].dts;
}

class SplitFileDeliveryTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        RtmpTestServer::Options options;
        options.vodInfo = kVodInfo;
        options.extraStartup = kSplitSettings;
        server = new RtmpTestServer(options);
        for (const char* folder : {"data", "data/vod"}) ::mkdir(server->file(folder).c_str(), 0755);
        media = server->file("data/vod/");
        fixturesMade = makeMkv(media + "a.mkv") && makeMkv(media + "b.mkv") && makeMkv(media + "c.mkv");
        standIn = new TransferRequestsStandIn();
        registered = server->started() && standIn->registerWith(server->adminPort());
    }
    static void TearDownTestSuite() {
        delete standIn;
        standIn = nullptr;
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server->httpStarted()) << server->log();
        ASSERT_TRUE(fixturesMade);
        ASSERT_TRUE(registered);
    }

    static RtmpTestServer* server;
    static TransferRequestsStandIn* standIn;
    static std::string media;
    static bool fixturesMade;
    static bool registered;
    testsupport::TempFolder downloads;
};

RtmpTestServer* SplitFileDeliveryTest::server = nullptr;
TransferRequestsStandIn* SplitFileDeliveryTest::standIn = nullptr;
std::string SplitFileDeliveryTest::media;
bool SplitFileDeliveryTest::fixturesMade = false;
bool SplitFileDeliveryTest::registered = false;

TEST_F(SplitFileDeliveryTest, WholeFileIsCutOnDemandThenServedThroughItsIndex) {
    const Fetched first = fetch(server->httpUrl("/vod/a.mkv"), downloads, "first", {media});
    expectWholeClip(first);
    const std::string folder = media + "a.mkv.vsplit/";
    for (const char* name : {"1.ada", "2.ada", "3.ada", "a.mkv.ini", "a.mkv.finish"}) {
        EXPECT_TRUE(exists(folder + name)) << name;
    }
    const std::string ini = readWholeFile(folder + "a.mkv.ini");
    EXPECT_NE(ini.find("splitSeconds=2"), std::string::npos) << ini;
    EXPECT_NE(ini.find("duration=60"), std::string::npos) << ini;  // about 6000 ms
    for (const char* entry : {"1=1.ada", "2=2.ada", "3=3.ada"}) EXPECT_NE(ini.find(entry), std::string::npos) << ini;

    // The finished folder answers alone: no piece is cut again, and its key-frame index is kept.
    const int splits = standIn->count("StartSplit");
    EXPECT_GE(splits, 3);
    const Fetched again = fetch(server->httpUrl("/vod/a.mkv"), downloads, "again", {media});
    expectWholeClip(again, true);
    EXPECT_TRUE(exists(folder + "a.mkv.vsplit.meta"));
    const std::vector<FlvTag> tags = readFlvTags(again.bodyPath);
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags[0].type, 18);

    // From a time, through the index: the first picture is a key frame at its time in the whole file.
    const int64_t time = firstKeyFrameTime(fetch(server->httpUrl("/vod/a.mkv?start=3"), downloads, "start", {media}));
    EXPECT_GT(time, 3000);
    EXPECT_LT(time, 4100);
    EXPECT_EQ(standIn->count("StartSplit"), splits);
}

TEST_F(SplitFileDeliveryTest, FromATimeOnAFreshFolderBeginsWithAKeyFrame) {
    const Fetched from = fetch(server->httpUrl("/vod/b.mkv?start=3"), downloads, "from", {media});
    // Piece 2 holds 2 s to 4 s; the first key frame later than 1 s into it is stamped with its time in
    // the piece plus that second.
    const int64_t time = firstKeyFrameTime(from);
    EXPECT_GT(time, 2000);
    EXPECT_LT(time, 3000);
    const std::string folder = media + "b.mkv.vsplit/";
    EXPECT_TRUE(exists(folder + "1.ada"));
    EXPECT_TRUE(exists(folder + "2.ada"));
    EXPECT_FALSE(exists(folder + "b.mkv.finish"));

    // A start past the end of the file, whose length is known by now, names no piece: refused without
    // asking the transfer program for one.
    const int splits = standIn->count("StartSplit");
    const Fetched past = fetch(server->httpUrl("/vod/b.mkv?start=30"), downloads, "past", {media});
    EXPECT_EQ(past.status, 416) << past.header;
    EXPECT_EQ(past.curlExit, 0);
    EXPECT_EQ(standIn->count("StartSplit"), splits);
}

TEST_F(SplitFileDeliveryTest, AFinishedFolderJoinsItsPiecesWithoutATimeTwice) {
    ASSERT_NO_FATAL_FAILURE(makeFinishedFolder(media, "d.mkv"));
    const std::string folder = media + "d.mkv.vsplit/";

    const int splits = standIn->count("StartSplit");
    const Fetched whole = fetch(server->httpUrl("/vod/d.mkv"), downloads, "whole", {media});
    ASSERT_EQ(whole.status, 200) << whole.header;
    EXPECT_TRUE(exists(folder + "d.mkv.vsplit.meta")) << "served through the index";
    // ffmpeg warns of a time that does not increase ("non monotonically increasing dts").
    testsupport::SpawnedProgram decoder(
        {"ffmpeg", "-hide_banner", "-v", "warning", "-nostdin", "-i", whole.bodyPath, "-f", "null", "-"},
        downloads.file("decode.out"), downloads.file("decode.err"));
    EXPECT_EQ(decoder.wait(60000), 0);
    const std::string complaints = readWholeFile(downloads.file("decode.err"));
    EXPECT_EQ(complaints.find("monotonic"), std::string::npos) << complaints;
    EXPECT_EQ(complaints.find("rror"), std::string::npos) << complaints;
    EXPECT_EQ(standIn->count("StartSplit"), splits) << "nothing is cut for a finished folder";
}

TEST_F(SplitFileDeliveryTest, OutputFillsItsOwnSubfolder) {
    const Fetched small = fetch(server->httpUrl("/vod/c.mkv?channel=small"), downloads, "small", {media});
    expectWholeClip(small);
    EXPECT_EQ(probeStreams(small.bodyPath).width, 96);
    const std::string folder = media + "c.mkv.vsplit/small/";
    for (const char* name : {"1.ada", "2.ada", "3.ada", "c.mkv.ini", "c.mkv.finish"}) {
        EXPECT_TRUE(exists(folder + name)) << name;
    }
    EXPECT_FALSE(exists(media + "c.mkv.vsplit/c.mkv.finish"));
    EXPECT_FALSE(exists(media + "c.mkv.vsplit/1.ada"));

    // The finished subfolder answers from its own index; the whole file's folder is still unfinished.
    const int splits = standIn->count("StartSplit");
    expectWholeClip(fetch(server->httpUrl("/vod/c.mkv?channel=small"), downloads, "again", {media}), true);
    EXPECT_EQ(standIn->count("StartSplit"), splits);
    EXPECT_TRUE(exists(folder + "c.mkv.vsplit.meta"));
}

TEST(SplitFileWithoutTransferProgram, IsRefusedBeforeAnyMedia) {
    RtmpTestServer::Options options;
    options.vodInfo = kVodInfo;
    options.extraStartup = kSplitSettings;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    ::mkdir(server.file("data").c_str(), 0755);
    ::mkdir(server.file("data/vod").c_str(), 0755);
    ASSERT_TRUE(makeMkv(server.file("data/vod/a.mkv")));
    testsupport::TempFolder downloads;
    const Fetched refused = fetch(server.httpUrl("/vod/a.mkv"), downloads, "refused", {server.file("data/vod")});
    EXPECT_EQ(refused.curlExit, 0);
    EXPECT_EQ(refused.status, 503) << refused.header;
    const Fetched missing = fetch(server.httpUrl("/vod/missing.mkv"), downloads, "missing", {server.file("data/vod")});
    EXPECT_EQ(missing.status, 404) << missing.header;
}

// A finished folder whose second piece lies on a disk that answers each call only after seconds (the test
// hook, as a network mount that stops answering): the delivery sends the first piece at its pace, then
// waits for the second no longer than the (shortened) give-up time of a call a client waits for, and the
// connection closes there, where it used to wait until the disk answered.
TEST(SplitFileOnAHeldDisk, TheDeliveryEndsAtAPieceWhoseDiskDoesNotAnswer) {
    constexpr int64_t kGiveUpMs = 1500;
    RtmpTestServer::Options options;
    options.vodInfo = kVodInfo;
    options.extraStartup = kSplitSettings;
    options.environment = {"ZELK_TEST_STALLED_WRITES=e.mkv.vsplit/2.ada", "ZELK_TEST_STALLED_WRITES_MS=10000",
                           "ZELK_TEST_DISK_GIVE_UP_MS=" + std::to_string(kGiveUpMs)};
    RtmpTestServer server(options);
    ::mkdir(server.file("data").c_str(), 0755);
    ::mkdir(server.file("data/vod").c_str(), 0755);
    ASSERT_NO_FATAL_FAILURE(makeFinishedFolder(server.file("data/vod/"), "e.mkv"));
    ASSERT_TRUE(server.httpStarted()) << server.log();

    testsupport::TempFolder downloads;
    const auto asked = std::chrono::steady_clock::now();
    const Fetched held = fetch(server.httpUrl("/vod/e.mkv"), downloads, "held", {});
    const int64_t tookMs = testsupport::msSince(asked);
    EXPECT_EQ(held.curlExit, 0);
    EXPECT_EQ(held.status, 200) << held.header;
    // The first piece's two seconds of media, sent a second ahead of their time, then the wait given up.
    EXPECT_LE(tookMs, 2000 + kGiveUpMs + 5000) << server.log();
    int64_t lastVideo = -1;
    for (const ProbedPacket& packet : probePackets(held.bodyPath)) {
        if (packet.kind == "video") lastVideo = packet.dts;
    }
    EXPECT_GE(lastVideo, 0) << "the first piece was sent";
    EXPECT_LT(lastVideo, 2000) << "media of the held piece was sent";
    EXPECT_TRUE(server.running());
}

// The holding node's command side as its admin port answers a node of the cluster (it is also the
// centre the node registers with): it lists itself, says it holds the file, gives its duration and
// split length, and cuts a piece into the holding server's own split folder, whose HTTP port then
// serves it as a plain file.
class HoldingNodeStandIn {
public:
    HoldingNodeStandIn(const std::string& media, int httpPort)
        : m_media(media), m_httpPort(httpPort),
          m_server([this](const CommandChannelTestServer::Request& request) { return answer(request); }) {}

    int port() const { return m_server.port(); }
    void stop() { m_server.stop(); }
    int count(const std::string& command) const {
        int n = 0;
        for (const auto& request : m_server.requests()) n += request.command == command ? 1 : 0;
        return n;
    }

private:
    std::optional<std::string> answer(const CommandChannelTestServer::Request& request) {
        if (request.command == "Register") return std::string("5");
        if (request.command == "Ping") return std::string("ok");
        if (request.command == "QueryClusterNodesInfo") {
            return "[{\"id\":0,\"ip\":\"127.0.0.1\",\"commandPort\":" + std::to_string(port()) +
                   ",\"httpPort\":" + std::to_string(m_httpPort) + ",\"key\":\"\"}]";
        }
        if (request.command == "QueryVodFileExist") {
            const std::string address = request.body.substr(0, request.body.find('^'));
            const std::string url = address.substr(0, address.find('?'));
            return std::string(exists(m_media + url.substr(5)) ? "1" : "0");
        }
        if (request.command == "GetVideoInfo") return std::string(exists(m_media + request.body.substr(5)) ? "6000" : "-1");
        if (request.command == "GetClusterSplitSeconds") return std::string("2");
        if (request.command == "SplitClusterFile") return split(request.body);
        return std::nullopt;
    }
    // The piece's size; for "wrong.mkv" one byte more than the file has, as if the download came short.
    std::string split(const std::string& body) {
        Json::Value value;
        if (!parseJsonText(body, value) || value["url"].asString().rfind("/vod/", 0) != 0) return "0";
        const std::string file = m_media + value["url"].asString().substr(5);
        const std::string piece = file + ".vsplit/" + std::to_string(value["index"].asInt()) + ".ada";
        ::mkdir((file + ".vsplit").c_str(), 0755);
        if (!exists(piece) && !TransferRequestsStandIn::cutPiece(file, value["startTime"].asInt(),
                                                                  value["endTime"].asInt(), 0, 0, piece)) {
            return "0";
        }
        struct stat info {};
        if (::stat(piece.c_str(), &info) != 0) return "0";
        const bool shortened = value["url"].asString() == "/vod/wrong.mkv";
        return std::to_string(info.st_size + (shortened ? 1 : 0));
    }

    const std::string m_media;
    const int m_httpPort;
    CommandChannelTestServer m_server;
};

TEST(ClusterSplitFile, NodeCutsThePiecesAtTheHolderDownloadsThemAndKeepsServingAlone) {
    RtmpTestServer::Options holderOptions;
    holderOptions.vodInfo = "<vods><vod id=\"1\" appname=\"vod\" /></vods>";
    auto holder = std::make_unique<RtmpTestServer>(holderOptions);
    ASSERT_TRUE(holder->httpStarted()) << holder->log();
    ::mkdir(holder->file("data").c_str(), 0755);
    ::mkdir(holder->file("data/vod").c_str(), 0755);
    for (const char* name : {"a.mkv", "b.mkv", "wrong.mkv"}) ASSERT_TRUE(makeMkv(holder->file("data/vod/") + name));
    auto centre = std::make_unique<HoldingNodeStandIn>(holder->file("data/vod/"), holder->httpPort());

    RtmpTestServer::Options nodeOptions;
    nodeOptions.vodInfo = "<vods><vod id=\"1\" appname=\"vod\" /></vods>";
    nodeOptions.runType = 1;
    nodeOptions.clusterCenterNode = "127.0.0.1:" + std::to_string(centre->port());
    nodeOptions.extraStartup = std::string(kSplitSettings) + "<folder_type>true</folder_type>";
    RtmpTestServer node(nodeOptions);
    ASSERT_TRUE(node.httpStarted()) << node.log();
    ::mkdir(node.file("data").c_str(), 0755);
    ::mkdir(node.file("data/vod").c_str(), 0755);
    ASSERT_TRUE(eventually([&] { return centre->count("Register") > 0; }));

    testsupport::TempFolder downloads;
    // The holder cuts the pieces into its folder, and the node fetches them into its own.
    const std::vector<std::string> cutting = {holder->file("data/vod"), node.file("data/vod")};
    expectWholeClip(fetch(node.httpUrl("/vod/a.mkv"), downloads, "cluster", cutting));
    const std::string folder = node.file("data/vod/a.mkv.vsplit/");
    for (const char* name : {"1.ada", "2.ada", "3.ada", "a.mkv.finish"}) EXPECT_TRUE(exists(folder + name)) << name;
    const std::string ini = readWholeFile(folder + "a.mkv.ini");
    for (const char* entry : {"duration=6000", "splitSeconds=2", "1=1.ada", "2=2.ada", "3=3.ada"}) {
        EXPECT_NE(ini.find(entry), std::string::npos) << ini;
    }
    EXPECT_EQ(centre->count("SplitClusterFile"), 3);
    EXPECT_FALSE(exists(node.file("data/vod/a.mkv")));

    // From a time: the first picture is a key frame, stamped with its time in piece 2 plus the start's
    // second in it; the pieces after it are fetched by number and the folder is finished too.
    const int64_t time = firstKeyFrameTime(fetch(node.httpUrl("/vod/b.mkv?start=3"), downloads, "from", cutting));
    EXPECT_GT(time, 2000);
    EXPECT_LT(time, 3000);
    for (const char* name : {"1.ada", "2.ada", "3.ada", "b.mkv.finish", "1.ada.dec"}) {
        EXPECT_TRUE(exists(node.file("data/vod/b.mkv.vsplit/") + name)) << name;
    }

    // A download of another size than the holder reported is deleted and tried again, five times in
    // all; then the request is refused before any media.
    const Fetched wrong = fetch(node.httpUrl("/vod/wrong.mkv"), downloads, "wrong", cutting);
    EXPECT_EQ(wrong.status, 503) << wrong.header;
    EXPECT_FALSE(exists(node.file("data/vod/wrong.mkv.vsplit/1.ada")));
    EXPECT_TRUE(node.waitForLog("2 Split cluster file 1  for file vod/wrong.mkv error", 30000)) << node.log();
    size_t tries = 0;
    const std::string log = node.log();
    for (size_t at = log.find("/vod/wrong.mkv.vsplit/1.ada /"); at != std::string::npos;
         at = log.find("/vod/wrong.mkv.vsplit/1.ada /", at + 1)) {
        ++tries;
    }
    EXPECT_EQ(tries, 5u) << log;  // each try logs its command line: the address, then the destination

    // The holder and the centre gone, the node serves its finished copy.
    centre->stop();
    holder.reset();
    expectWholeClip(fetch(node.httpUrl("/vod/a.mkv"), downloads, "alone", {node.file("data/vod")}), true);
}

}  // namespace
