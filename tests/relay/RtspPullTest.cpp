// The RTSP pull client against ffmpeg publishing through a small RTSP relay on loopback, over TCP and
// UDP: the frames it delivers, those frames written by the program's MP4 writer, a PullStream task's
// records, sources that cannot be opened, a pull ended by the transfer program's stop, credentials, and a
// stop that a silent server cannot hold up.
#include "relay/RtspPullClient.h"

#include "netlib/IoBuffer.h"
#include "platform/Clock.h"
#include "relay/MP4FileConsumer.h"
#include "tests/relay/MediaTestTools.h"
#include "tests/relay/RelayJobTools.h"
#include "tests/support/RtspTestServer.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackTcpPeer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Standard output of this process into a file while it lives.
class StdoutCapture {
public:
    StdoutCapture() : saved_(::dup(1)) {
        std::fflush(stdout);
        const int file = ::open(folder_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(file, 1);
        ::close(file);
    }
    ~StdoutCapture() { restore(); }
    std::string text() {
        std::fflush(stdout);
        return testsupport::readWholeFile(folder_.file("out"));
    }
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }

private:
    testsupport::TempFolder folder_;
    int saved_;
};

int count(const std::string& text, const std::string& needle) {
    int found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
    return found;
}

// Longer than any test reads: the publisher is stopped when the test ends.
constexpr int kPublisherSeconds = 60;

// The source of the pulls: the RTSP test server with ffmpeg publishing to it.
class RtspSource {
protected:
    // Starts the publisher, for `seconds`, and waits until the server has it.
    void startPublisher(int seconds, bool bFrames = false) {
        publisher_ = std::make_unique<testsupport::SpawnedProgram>(
            testsupport::rtspPublisherCommand(server_.port(), seconds, bFrames), folder_.file("ffmpeg.out"),
            folder_.file("ffmpeg.err"));
        ASSERT_TRUE(testsupport::eventually([&] { return server_.hasPublisher(); }))
            << testsupport::readWholeFile(folder_.file("ffmpeg.err"));
    }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(server_.port()) + "/live"; }

    testsupport::TempFolder folder_;
    testsupport::RtspTestServer server_;
    std::unique_ptr<testsupport::SpawnedProgram> publisher_;
};

class RtspPull : public ::testing::TestWithParam<bool>, protected RtspSource {};
class RtspPullBreakingOff : public ::testing::Test, protected RtspSource {};
class RtspPullQuiet : public ::testing::Test, protected RtspSource {};

TEST_P(RtspPull, DeliversNalUnitsAndAdtsFramesThatTheMp4WriterTurnsIntoAFile) {
    startPublisher(kPublisherSeconds);
    RtspPullClient client(url(), GetParam());
    IoBufferQueue frames;
    client.addListener(&frames);
    ASSERT_TRUE(client.start());
    // About two seconds of media: fifty pictures and ninety AAC frames.
    std::vector<std::unique_ptr<IoBuffer>> received;
    std::set<int64_t> pictures;
    size_t audioFrames = 0;
    EXPECT_TRUE(testsupport::eventually([&] {
        while (IoBuffer* frame = frames.pop()) {
            received.emplace_back(frame);
            if (frame->mediaKind() == 1) {
                pictures.insert(frame->captureTime());
            } else {
                ++audioFrames;
            }
        }
        return pictures.size() > 50 && audioFrames > 90;
    }));
    client.removeListener(&frames);
    client.stop();

    std::vector<IoBuffer*> video;
    std::vector<IoBuffer*> audio;
    for (const auto& frame : received) (frame->mediaKind() == 1 ? video : audio).push_back(frame.get());
    ASSERT_GT(video.size(), 40u);
    ASSERT_GT(audio.size(), 80u);
    // The SDP's parameter sets first, then the key frame they belong to.
    EXPECT_EQ(video[0]->array()[4] & 0x1F, 7);
    EXPECT_EQ(video[1]->array()[4] & 0x1F, 8);
    bool idr = false;
    for (size_t i = 2; i < video.size() && video[i]->captureTime() == video[0]->captureTime(); ++i) {
        idr = idr || (video[i]->array()[4] & 0x1F) == 5;
    }
    EXPECT_TRUE(idr);
    for (IoBuffer* unit : video) {
        ASSERT_GE(unit->limit(), 5);
        EXPECT_EQ(unit->array()[0] | unit->array()[1] | unit->array()[2], 0);
        EXPECT_EQ(unit->array()[3], 1);
        EXPECT_EQ(unit->codecName(), "H264");
    }
    for (IoBuffer* frame : audio) {
        ASSERT_GT(frame->limit(), 7);
        EXPECT_EQ(frame->array()[0], 0xFF);
        EXPECT_EQ(frame->array()[1], 0xF1);
        // 44100 Hz, two channels, the whole frame's length.
        EXPECT_EQ((frame->array()[2] >> 2) & 0x0F, 4);
        const int length = ((frame->array()[3] & 3) << 11) | (frame->array()[4] << 3) | (frame->array()[5] >> 5);
        EXPECT_EQ(length, frame->limit());
    }
    // Capture times in milliseconds: the span of the pictures is 40 ms a picture (25 a second), that of
    // the AAC frames 1024 / 44.1 ms a frame. A wrong time base (90 kHz, 44.1 kHz) would be off by a factor
    // of 44 or more; frames lost on the way make the span at most somewhat longer.
    const double videoSpan = static_cast<double>(video.back()->captureTime() - video.front()->captureTime());
    const double picturesSpan = 40.0 * static_cast<double>(pictures.size() - 1);
    EXPECT_GT(videoSpan, picturesSpan / 2);
    EXPECT_LT(videoSpan, picturesSpan * 2);
    const double audioSpan = static_cast<double>(audio.back()->captureTime() - audio.front()->captureTime());
    const double framesSpan = 1024000.0 / 44100 * static_cast<double>(audio.size() - 1);
    EXPECT_GT(audioSpan, framesSpan / 2);
    EXPECT_LT(audioSpan, framesSpan * 2);

    // The frames as an MP4 file: access units by capture time, times from the first video frame. The
    // client hands a picture over one NAL unit at a time and the frames above were taken up to an
    // arbitrary moment, mostly just after the first slice of the picture that completed the count: as
    // the relay's own RTSP pull does, an access unit is written once the next one has begun, and the
    // last one, whose slices may not all have come, is left out.
    relay::MP4FileConsumer writer(folder_.file("pulled.mp4"));
    const std::vector<uint8_t> sps(video[0]->array(), video[0]->array() + video[0]->limit());
    const std::vector<uint8_t> pps(video[1]->array(), video[1]->array() + video[1]->limit());
    ASSERT_TRUE(writer.start(sps, pps, {0x12, 0x10}));
    const int64_t base = video[0]->captureTime();
    std::vector<uint8_t> accessUnit;
    int64_t unitTime = base;
    int accessUnits = 0;
    auto flush = [&] {
        if (accessUnit.empty()) return;
        auto* packet = new IoBuffer(static_cast<int>(accessUnit.size()));
        packet->putBytes(accessUnit.data(), static_cast<int>(accessUnit.size()));
        packet->setMediaKind(1);
        packet->setPts(unitTime - base);
        packet->setDts(unitTime - base);
        bool key = false;
        for (size_t i = 0; i + 4 < accessUnit.size(); ++i) {
            key = key || (accessUnit[i] == 0 && accessUnit[i + 1] == 0 && accessUnit[i + 2] == 1 &&
                          (accessUnit[i + 3] & 0x1F) == 5);
        }
        packet->setKeyFlag(key ? 1 : 0);
        writer.push(packet);
        ++accessUnits;
        accessUnit.clear();
    };
    for (const auto& frame : received) {
        if (frame->captureTime() < base) continue;
        if (frame->mediaKind() == 1) {
            if (frame->captureTime() != unitTime) flush();
            unitTime = frame->captureTime();
            accessUnit.insert(accessUnit.end(), frame->array(), frame->array() + frame->limit());
        } else {
            auto* packet = new IoBuffer(frame->limit());
            packet->putBytes(frame->array(), frame->limit());
            packet->setMediaKind(2);
            packet->setPts(frame->captureTime() - base);
            packet->setDts(frame->captureTime() - base);
            writer.push(packet);
        }
    }
    EXPECT_TRUE(writer.close());
    const std::vector<relaytest::StreamFacts> streams = relaytest::probeStreams(folder_.file("pulled.mp4"));
    ASSERT_EQ(streams.size(), 2u);
    const testsupport::ProbedFile probed = testsupport::probeFile(folder_.file("pulled.mp4"));
    EXPECT_EQ(static_cast<int>(probed.packetsOf("video").size()), accessUnits);
    EXPECT_EQ(relaytest::dtsProblems(probed), "");
    EXPECT_EQ(relaytest::decodeComplaints(folder_.file("pulled.mp4")), "");
}

TEST_P(RtspPull, APullStreamTaskSendsRecordsThatPlayAsH264AndAac) {
    startPublisher(kPublisherSeconds);
    const std::string scheme = GetParam() ? "rtspl" : "rtsplu";
    relaytest::RunningTask task(TransferTaskType::PullStream,
                                R"({"url":")" + scheme + "://127.0.0.1:" + std::to_string(server_.port()) + "/live\"}");
    // About three and a half seconds of media (68 records a second): the video, which waits for a key
    // frame (one a second), has more than forty pictures by then.
    const int records = relaytest::recordsToFlv(task.peer(), folder_.file("records.flv"), 60000, 240);
    EXPECT_EQ(records, 240);
    const std::vector<relaytest::StreamFacts> streams = relaytest::probeStreams(folder_.file("records.flv"));
    ASSERT_EQ(streams.size(), 2u);
    const testsupport::ProbedFile probed = testsupport::probeFile(folder_.file("records.flv"));
    const auto video = probed.packetsOf("video");
    ASSERT_GT(video.size(), 40u);
    EXPECT_TRUE(video.front().key);
    // Times count from the first frame of either kind; video starts at the next key frame (one a second).
    EXPECT_LE(probed.ms(video.front(), video.front().dts), 1100);
    EXPECT_EQ(relaytest::dtsProblems(probed), "");
    EXPECT_EQ(relaytest::decodeComplaints(folder_.file("records.flv")), "");
}

// A source with B-frames: each record carries its picture's decoding time and the offset to its
// presentation time, so that the pictures come out in the source's presentation order.
TEST_P(RtspPull, APullStreamTaskKeepsThePresentationOrderOfASourceWithBFrames) {
    startPublisher(9, true);
    const std::string scheme = GetParam() ? "rtspl" : "rtsplu";
    relaytest::RunningTask task(TransferTaskType::PullStream,
                                R"({"url":")" + scheme + "://127.0.0.1:" + std::to_string(server_.port()) + "/live\"}");
    // Long enough for the streams' probe and the first key frame on a loaded machine.
    relaytest::recordsToFlv(task.peer(), folder_.file("records.flv"), 6000);
    const testsupport::ProbedFile probed = testsupport::probeFile(folder_.file("records.flv"));
    const std::vector<testsupport::ProbedPacket> video = probed.packetsOf("video");
    ASSERT_GT(video.size(), 40u);
    size_t reordered = 0;
    // Every picture shown by the last one's decoding time has come (the recording may end before the
    // B-frames shown ahead of the last reference picture).
    const long long lastDecodedMs = probed.ms(video.back(), video.back().dts);
    std::vector<long long> presentation;
    for (const testsupport::ProbedPacket& packet : video) {
        EXPECT_GE(packet.pts, packet.dts);
        if (packet.pts != packet.dts) ++reordered;
        if (probed.ms(packet, packet.pts) <= lastDecodedMs) presentation.push_back(probed.ms(packet, packet.pts));
    }
    // With two B-frames between references every reference picture waits for the B-frames shown before it.
    EXPECT_GT(reordered, video.size() / 3);
    // In presentation order the pictures follow each other a frame (40 ms at 25 fps) apart: none is shown
    // twice or out of its turn.
    ASSERT_GT(presentation.size(), 40u);
    std::sort(presentation.begin(), presentation.end());
    for (size_t i = 1; i < presentation.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(presentation[i] - presentation[i - 1]), 40, 1) << "picture " << i;
    }
    EXPECT_EQ(relaytest::dtsProblems(probed), "");
    EXPECT_EQ(relaytest::decodeComplaints(folder_.file("records.flv")), "");
}

// A session that ends on its own after it has delivered media (a camera that closes the connection, after
// a message that cannot be read or not) ends the client at once with its reason; a PullStream task then
// sends the source-failure record and ends its channel, as for a source that cannot be opened, so that
// the server asks again.
TEST_F(RtspPullBreakingOff, ASessionThatEndsOnItsOwnEndsTheClientAndTheTaskWithItsReason) {
    startPublisher(kPublisherSeconds);
    if (HasFatalFailure()) return;
    struct Case {
        const char* what;
        std::string bytes;  // in place of a packet, before the connection ends
    };
    // A message without a start line, with a one-byte body.
    for (const Case& c : {Case{"a message that cannot be read", "Content-Length: 1\r\n\r\nx"},
                          Case{"the camera closing", ""}}) {
        SCOPED_TRACE(c.what);
        {
            StdoutCapture output;
            testsupport::LogCapture log;
            server_.breakOffNextPlayer(200, c.bytes);
            std::atomic<int> told{0};
            IoBufferQueue frames;
            RtspPullClient client(url(), true, [&] { ++told; });
            client.addListener(&frames);
            ASSERT_TRUE(client.start());
            ASSERT_TRUE(testsupport::eventually([&] { return told.load() == 1; }, 60s)) << log.text();
            EXPECT_TRUE(client.failed());
            const std::string reason = client.failure().reason;
            EXPECT_TRUE(reason == "the source ended its session" || reason.rfind("the source broke off: ", 0) == 0)
                << reason;
            EXPECT_GT(frames.size(), 0) << "media came before the end";
            EXPECT_TRUE(log.contains("ERROR rtsp " + url() + ": the session ended: " + reason + "\n")) << log.text();
            client.removeListener(&frames);
            client.stop();
            frames.clear();
            EXPECT_EQ(told.load(), 1);
        }

        server_.breakOffNextPlayer(200, c.bytes);
        relaytest::RunningTask task(TransferTaskType::PullStream, R"({"url":"rtspl://127.0.0.1:)" +
                                                                      std::to_string(server_.port()) + R"(/live"})");
        relaytest::RecordReceiver sent(task.peer());
        sent.receive(60000);
        ASSERT_TRUE(sent.closed()) << "the task's channel closes";
        ASSERT_GT(sent.records().size(), 2u);
        EXPECT_EQ(sent.records().back().type, kMediaFrameSourceFailed);
        const std::string sentReason = sourceFailureReason(sent.records().back());
        EXPECT_TRUE(sentReason == "the source ended its session" || sentReason.rfind("the source broke off: ", 0) == 0)
            << sentReason;
        EXPECT_EQ(task.waitForEnd(), "error");
    }
}

// A camera that answers its set-up and then sends nothing ends no read: the pull's task is stopped from
// outside (the server ends a job that brings nothing, and the reaper the task; here the test, on its own
// clock), the transfer program's log says what the camera did meanwhile, under the URL as the job gave
// it, and the server, when the reaper came first, is told why the job ends.
TEST_F(RtspPullQuiet, APullStoppedWhileItsCameraSendsNothingSaysSoInTheLog) {
    startPublisher(kPublisherSeconds);
    if (HasFatalFailure()) return;
    server_.quietenPlayers();
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    StdoutCapture output;
    testsupport::LogCapture log;
    // Asked for as "rtspl" (the pull client, RTP on the RTSP connection), which FFmpeg is asked as "rtsp".
    const std::string configured = "rtspl" + url().substr(4);
    relaytest::RunningTask task(TransferTaskType::PullStream, R"({"url":")" + configured + "\"}");
    ASSERT_TRUE(testsupport::eventually([&] { return log.contains(": the source answered its set-up\n"); }, 60s))
        << log.text();
    clock.advanceMs(12000);
    relaytest::RecordReceiver sent(task.peer());
    task.reap();
    sent.receive(60000);
    output.restore();
    EXPECT_TRUE(log.contains("WARN pull of " + configured +
                             " stopped: its source sent nothing for 12 s: it answered its set-up and sent no media\n"))
        << log.text();
    EXPECT_EQ(log.text().find(url()), std::string::npos) << "one spelling of the camera's URL\n" << log.text();
    ASSERT_TRUE(sent.closed());
    ASSERT_FALSE(sent.records().empty());
    EXPECT_EQ(sent.records().back().type, kMediaFrameSourceFailed);
    EXPECT_EQ(sourceFailureReason(sent.records().back()), "its source answered its set-up and sent nothing");
}

// A camera that answers its set-up, sends one interleaved packet that is no RTP (four bytes where the
// RTP header alone has twelve) and closes the connection: the pull ends with no media and, for either way
// of pulling it (FFmpeg's input for "rtsp", the pull client for "rtspl"), the log has one line that names
// the channel by its URL as configured, why its input ended and what the camera sent.
TEST_F(RtspPullBreakingOff, APullThatEndsWithoutMediaSaysWhatTheCameraDidUnderItsOwnUrl) {
    startPublisher(kPublisherSeconds);
    if (HasFatalFailure()) return;
    // '$', channel 0, length 4, then the four bytes.
    const std::string malformed("$\x00\x00\x04\xff\xff\xff\xff", 8);
    const std::string address = "://127.0.0.1:" + std::to_string(server_.port()) + "/live";
    for (const std::string scheme : {"rtsp", "rtspl"}) {
        SCOPED_TRACE(scheme);
        StdoutCapture output;
        testsupport::LogCapture log;
        server_.breakOffNextPlayer(0, malformed);
        relaytest::RunningTask task(TransferTaskType::PullStream, R"({"url":")" + scheme + address + "\"}");
        relaytest::RecordReceiver sent(task.peer());
        sent.receive(60000);
        ASSERT_TRUE(sent.closed()) << "the task's channel closes";
        const std::string line = "WARN pull of " + scheme + address + " ended without media: ";
        ASSERT_TRUE(testsupport::eventually([&] { return log.contains(line); }, 60s)) << log.text();
        const std::string text = log.text();
        const size_t at = text.find(line);
        const std::string said = text.substr(at + line.size(), text.find('\n', at) - at - line.size());
        EXPECT_TRUE(said.rfind("the source ended its session; ", 0) == 0 ||
                    said.rfind("the source broke off: ", 0) == 0)
            << said;
        EXPECT_NE(said.find("it answered its set-up and sent no packet that could be read"), std::string::npos)
            << said;
        EXPECT_EQ(count(text, "ended without media"), 1) << text;
        // That line is the only one of the attempt, and no line spells the camera's URL otherwise.
        EXPECT_EQ(count(text, "ERROR"), 0) << text;
        if (scheme != "rtsp") {
            EXPECT_EQ(text.find("rtsp" + address), std::string::npos) << text;
        }
        // The server is told why the job ends, as for a source that cannot be opened.
        ASSERT_FALSE(sent.records().empty());
        EXPECT_EQ(sent.records().back().type, kMediaFrameSourceFailed);
        const std::string reason = sourceFailureReason(sent.records().back());
        EXPECT_TRUE(reason == "the source ended its session" || reason.rfind("the source broke off: ", 0) == 0)
            << reason;
    }
}

class RtspPullStopping : public ::testing::Test, protected RtspSource {};

// The transfer program stops (a signal) while it pulls a camera, through FFmpeg ("rtsp") or its own client
// ("rtspl"): the pull ends at once, and its last record tells the server that the transfer program stops,
// and why, where it used to end without a word.
TEST_F(RtspPullStopping, APullEndedByTheTransferProgramsStopSaysSoInItsLastRecord) {
    startPublisher(kPublisherSeconds);
    if (HasFatalFailure()) return;
    const std::string reason = "the transfer program stops: SIGTERM";
    for (const std::string scheme : {"rtsp", "rtspl"}) {
        SCOPED_TRACE(scheme);
        StdoutCapture output;
        relaytest::RunningTask task(TransferTaskType::PullStream, R"({"url":")" + scheme + "://127.0.0.1:" +
                                                                      std::to_string(server_.port()) + "/live\"}");
        relaytest::RecordReceiver sent(task.peer());
        sent.receive(60000, 40);
        ASSERT_EQ(sent.records().size(), 40u) << "the pull brings media";
        ASSERT_TRUE(task.task().endForStop(reason));
        EXPECT_TRUE(task.task().endedBy(std::chrono::steady_clock::now() + 60s));
        sent.receive(60000);
        ASSERT_TRUE(sent.closed()) << "the task's channel closes";
        EXPECT_EQ(sent.records().back().type, kMediaFrameProgramStops);
        EXPECT_EQ(sourceFailureReason(sent.records().back()), reason);
        for (const MediaFrameRecord& record : sent.records()) EXPECT_NE(record.type, kMediaFrameSourceFailed);
    }
    // Jobs that are no pull are left to the program's end.
    relaytest::RunningTask probe(TransferTaskType::GetStreamInfo, R"({"url":")" + url() + "\"}");
    EXPECT_FALSE(probe.task().endForStop(reason));
}

INSTANTIATE_TEST_SUITE_P(OverTcpAndUdp, RtspPull, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Tcp" : "Udp"; });

TEST(RtspPullClientTest, CredentialsAreUsedButNeverShown) {
    testsupport::RtspTestServer server;
    server.requireCredentials("viewer", "s3cret");
    testsupport::LogCapture log;
    StdoutCapture output;
    const std::string port = std::to_string(server.port());
    RtspPullClient client("rtsp://viewer:s3cret@127.0.0.1:" + port + "/live", true);
    EXPECT_EQ(client.url(), "rtsp://127.0.0.1:" + port + "/live");
    EXPECT_EQ(client.userName(), "viewer");
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(testsupport::eventually([&] { return !server.authorizations().empty(); }));
    client.stop();
    EXPECT_EQ(server.authorizations().front(), "Basic dmlld2VyOnMzY3JldA==");
    EXPECT_EQ(output.text().find("s3cret"), std::string::npos);
    EXPECT_FALSE(log.contains("s3cret"));

    RtspPullClient userOnly("rtsp://viewer@127.0.0.1:" + port + "/live", true);
    EXPECT_EQ(userOnly.url(), "rtsp://viewer@127.0.0.1:" + port + "/live");
    EXPECT_EQ(userOnly.userName(), "");
}

// A source that cannot be opened is asked once: the client tells its owner, once, why, logs it and ends.
TEST(RtspPullClientTest, ASourceThatCannotBeOpenedEndsTheClientWithItsReason) {
    const std::string refused = "rtsp://127.0.0.1:" + std::to_string(testsupport::freeTcpPort()) + "/x";
    struct Case {
        std::string url;
        std::string shown;
        const char* reason;
        const char* logged;
    };
    for (const Case& c : {Case{refused, refused, "connection refused", "connection refused"},
                          Case{"rtsp://viewer:s3cret@camera.invalid/client", "rtsp://camera.invalid/client",
                               "host name not found", "host name not found (Name or service not known)"}}) {
        SCOPED_TRACE(c.url);
        StdoutCapture output;
        testsupport::LogCapture log;
        std::atomic<int> told{0};
        RtspPullClient client(c.url, true, [&] { ++told; });
        EXPECT_FALSE(client.failed());
        ASSERT_TRUE(client.start());
        ASSERT_TRUE(testsupport::eventually([&] { return told.load() == 1; }));
        EXPECT_TRUE(client.failed());
        EXPECT_EQ(client.failure().reason, c.reason);
        client.stop();
        EXPECT_EQ(told.load(), 1);
        const std::string text = output.text();
        output.restore();
        EXPECT_EQ(count(text, "Failed to get a SDP description from URL \"" + c.shown + "\"\n"), 1) << text;
        EXPECT_TRUE(log.contains("ERROR Open " + c.shown + " error: " + c.logged + "\n"))
            << log.text();
        EXPECT_EQ(text.find("s3cret"), std::string::npos);
        EXPECT_FALSE(log.contains("s3cret"));
    }
}

TEST(RtspPullClientTest, ASourceThatHasNotAnsweredWithinFiveSecondsHasFailed) {
    // The limit is measured on the test's clock, which moves only when told to.
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    std::atomic<bool> described{false};
    testsupport::LoopbackTcpPeer silent([&](int fd) {
        (void)testsupport::readUntil(fd, "\r\n\r\n");
        described = true;
        (void)testsupport::readUntil(fd, "never sent");
    });
    StdoutCapture output;
    RtspPullClient client("rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/x", true);
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(testsupport::eventually([&] { return described.load(); }));
    clock.advanceMs(RtspPullClient::kAnswerLimitMs - 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(client.failed()) << "still waiting just before the limit";
    clock.advanceMs(1);
    ASSERT_TRUE(testsupport::eventually([&] { return client.failed(); }));
    EXPECT_EQ(client.failure().reason, "no answer within 5 s");
    client.stop();
}

TEST(RtspPullClientTest, StopReturnsPromptlyFromAServerThatNeverAnswers) {
    for (bool tcp : {true, false}) {
        // Reads the DESCRIBE, then answers nothing until the client hangs up.
        std::atomic<bool> described{false};
        testsupport::LoopbackTcpPeer silent([&](int fd) {
            (void)testsupport::readUntil(fd, "\r\n\r\n");
            described = true;
            (void)testsupport::readUntil(fd, "never sent");
        });
        RtspPullClient client("rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/x", tcp);
        ASSERT_TRUE(client.start());
        EXPECT_TRUE(testsupport::eventually([&] { return described.load(); }));
        const auto before = std::chrono::steady_clock::now();
        client.stop();
        // Nothing but the stop ends the wait for an answer that never comes.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    }
}

}  // namespace
