// The media-frame channel in-process: the stream transfer reading the server's records and sending them
// back (passed through or transcoded), a file pulled at real-time pace, the records' headers, and
// records from a peer that lie about their lengths.
#include "tests/relay/MediaTestTools.h"
#include "tests/relay/RelayJobTools.h"

#include "common/MediaFrameRecord.h"
#include "media/AvcNalUnits.h"
#include "platform/Clock.h"
#include "tests/support/Eventually.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>

namespace {

using relaytest::joined;
using relaytest::kIdr;
using relaytest::kPps;
using relaytest::kSlice;
using relaytest::kSps;
using relaytest::RunningTask;

// Sends the FLV file's tags as records, then ends the stream from the server's side, while the records
// sent back are collected into an FLV file.
int streamThrough(RunningTask& task, const std::string& flv, const std::string& result) {
    // Records are sent on a separate thread so the replies can be read on this one at the same
    // time. Otherwise unread replies could pile up while the sender still writes. Shutting down
    // only the write half tells the task the stream has ended, while replies can still arrive.
    auto sender = std::async(std::launch::async, [&] {
        const bool sent = relaytest::sendFlvAsRecords(task.peer(), flv);
        ::shutdown(task.peer(), SHUT_WR);
        return sent;
    });
    // Returns the number of records written into result, read until the task closes its side or
    // the limit is reached.
    const int records = relaytest::recordsToFlv(task.peer(), result, 60000);
    EXPECT_TRUE(sender.get());
    return records;
}

// Polls in 50 ms steps until the deadline. Once the socket is readable, it counts as closed only
// when recv returns 0 or an error. A byte of data arriving first makes the result false at once.
bool peerClosedWithin(int fd, int limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    char byte;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 50) > 0) return ::recv(fd, &byte, 1, 0) <= 0;
    }
    // Nothing readable before the deadline means the peer is still open.
    return false;
}

TEST(TransferStreamTest, PassedThroughVideoStartsWithTheSequenceHeaderOfTheServersRecord) {
    testsupport::TempFolder folder;
    // ffmpeg's FLV carries the SPS and PPS only in its sequence header, never in a frame.
    const std::string flv = makeTestFlv(folder.path(), 3, 25, true);
    ASSERT_FALSE(flv.empty());
    RunningTask task(TransferTaskType::StreamTransfer, R"({"vTransfer":false,"aTransfer":false,"name":"x"})");
    streamThrough(task, flv, folder.file("back.flv"));
    const testsupport::ProbedFile probed = testsupport::probeFile(folder.file("back.flv"));
    // 75 pictures, 40 ms apart, must come back, together with more than 120 audio packets.
    EXPECT_EQ(probed.packetsOf("video").size(), 75u);
    EXPECT_GT(probed.packetsOf("audio").size(), 120u);
    EXPECT_EQ(relaytest::decodeComplaints(folder.file("back.flv")), "");
    const std::vector<FlvTag> tags = readFlvTags(folder.file("back.flv"));
    ASSERT_GE(tags.size(), 2u);
    // The first tag sent back starts at 0, so the stream's times are rebased onto it.
    EXPECT_EQ(tags[0].timestamp, 0);
    const auto video = probed.packetsOf("video");
    EXPECT_EQ(probed.ms(video.front(), video.front().dts), 0);
    // The last picture sits at 74 * 40 = 2960 ms, because the first is at 0 and each later one is
    // 40 ms after the one before.
    EXPECT_EQ(probed.ms(video.back(), video.back().dts), 74 * 40);
}

// ffmpeg's tee output gives its FLV muxer no global header: the sequence header holds no record, and each
// key frame carries its SPS and PPS behind start codes. Passed through and transcoded, the stream comes
// back whole.
TEST(TransferStreamTest, AStreamWithItsParameterSetsInItsKeyFramesComesBackWhole) {
    testsupport::TempFolder folder;
    const std::string flv = folder.file("inband.flv");
    ASSERT_TRUE(relaytest::inBandParameterSetsFlv(flv));
    const std::vector<FlvTag> source = readFlvTags(flv);
    // FLV tag type 9 is video, and the first video tag is the sequence header.
    const auto header = std::find_if(source.begin(), source.end(), [](const FlvTag& tag) { return tag.type == 9; });
    ASSERT_NE(header, source.end());
    // A 5-byte body holds only the FLV AVC tag header with no configuration record, which is the
    // situation this test needs.
    ASSERT_EQ(header->body.size(), 5u) << "ffmpeg sent a record: the case is not what it was";
    const struct {
        const char* name;
        std::string parameters;
        size_t pictures;
    } cases[] = {
        {"passed through", R"({"vTransfer":false,"aTransfer":false})", 50},
        {"transcoded", R"({"vTransfer":true,"width":160,"height":120,"frameRate":25,"gop":25,"vBitRate":300000})", 40},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        RunningTask task(TransferTaskType::StreamTransfer, c.parameters);
        const std::string back = folder.file(std::string(c.name) + ".flv");
        streamThrough(task, flv, back);
        EXPECT_GE(testsupport::probeFile(back).packetsOf("video").size(), c.pictures) << c.name << "\n" << log.text();
        EXPECT_EQ(relaytest::decodeComplaints(back), "") << c.name;
        // A stream whose parameter sets come only inside its key frames must not make the task
        // drop the connection.
        EXPECT_FALSE(log.contains("connection closed")) << c.name << "\n" << log.text();
    }
}

// Asks for 320x240 H.264 video and mono AAC audio, then checks both streams in the output.
TEST(TransferStreamTest, TranscodedVideoHasTheProfilesSize) {
    testsupport::TempFolder folder;
    const std::string flv = makeTestFlv(folder.path(), 2, 25, true);
    RunningTask task(TransferTaskType::StreamTransfer,
                     R"({"vTransfer":true,"width":320,"height":240,"frameRate":25,"gop":25,"vBitRate":300000,
                         "aTransfer":true,"sampleRate":44100,"channel":1,"aBitRate":48000})");
    streamThrough(task, flv, folder.file("small.flv"));
    const std::vector<relaytest::StreamFacts> streams = relaytest::probeStreams(folder.file("small.flv"));
    ASSERT_EQ(streams.size(), 2u);
    for (const relaytest::StreamFacts& stream : streams) {
        if (stream.type == "video") {
            EXPECT_EQ(stream.codec, "h264");
            EXPECT_EQ(stream.width, 320);
            EXPECT_EQ(stream.height, 240);
        } else {
            EXPECT_EQ(stream.codec, "aac");
            EXPECT_EQ(stream.channels, 1);
        }
    }
    EXPECT_GT(testsupport::probeFile(folder.file("small.flv")).packetsOf("video").size(), 40u);
}

// The red 32x32 logo is placed at x 16 and y 8, so it covers x 16 to 47 and y 8 to 39, which holds
// the pixel at 30,22. In the transcoded output that pixel must read strongly red.
TEST(TransferStreamTest, ALogoIsDrawnOnlyWhenTheStreamIsTranscoded) {
    testsupport::TempFolder folder;
    const std::string flv = makeTestFlv(folder.path(), 2, 25, true);
    ASSERT_TRUE(relaytest::runFfmpeg({"-f", "lavfi", "-i", "color=c=red:size=32x32", "-frames:v", "1",
                                      folder.file("logo.png")}));
    const std::string logo = R"(,"waterMark":")" + folder.file("logo.png") + R"(","waterWidth":16,"waterHeight":8})";
    RunningTask transcoded(TransferTaskType::StreamTransfer,
                           R"({"vTransfer":true,"width":160,"height":120,"frameRate":25,"gop":25)" + logo);
    streamThrough(transcoded, flv, folder.file("drawn.flv"));
    const std::vector<int> drawn = relaytest::pixelAt(folder.file("drawn.flv"), 30, 22);
    ASSERT_EQ(drawn.size(), 3u);
    EXPECT_GT(drawn[0], 200);
    EXPECT_LT(drawn[1], 60);
    // With vTransfer false the same watermark keys draw nothing, so the pixel must not be red in
    // all three channels.
    RunningTask passed(TransferTaskType::StreamTransfer, R"({"vTransfer":false)" + logo);
    streamThrough(passed, flv, folder.file("plain.flv"));
    const std::vector<int> plain = relaytest::pixelAt(folder.file("plain.flv"), 30, 22);
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_FALSE(plain[0] > 200 && plain[1] < 60 && plain[2] < 60);
}

TEST(TransferStreamTest, RecordsThatLieAboutTheirLengthsCloseTheConnection) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* logged;
    };
    std::vector<uint8_t> huge;
    // The length field claims 0xFFFFFFF0 bytes, just under 4 GiB, and no body follows.
    appendMediaFrameRecordHeader(huge, 0, 1, 0xFFFFFFF0u);
    std::vector<uint8_t> pastBody;
    const std::vector<uint8_t> frame = {0x27, 1, 0, 0, 0, 0, 0, 1, 0, 0x41, 0x9A};
    appendMediaFrameRecordHeader(pastBody, 0, 1, static_cast<uint32_t>(frame.size()));
    pastBody.insert(pastBody.end(), frame.begin(), frame.end());
    std::vector<uint8_t> shortHeader;
    const std::vector<uint8_t> header = {0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 40, 0x67};
    appendMediaFrameRecordHeader(shortHeader, 0, 1, static_cast<uint32_t>(header.size()));
    shortHeader.insert(shortHeader.end(), header.begin(), header.end());
    const Case cases[] = {
        {"huge length", huge, "media record longer than"},
        {"NAL length past the body", pastBody, "NAL unit lengths past the end"},
        {"short sequence header", shortHeader, "bad AVC sequence header"},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        // The second task is started alongside the one that gets bad bytes. It shows that closing
        // one connection leaves the others open.
        RunningTask other(TransferTaskType::StreamTransfer, R"({"vTransfer":false})");
        RunningTask task(TransferTaskType::StreamTransfer, R"({"vTransfer":false})");
        // MSG_NOSIGNAL keeps a send to a socket the task has already closed from raising SIGPIPE.
        // The whole case must go out in one call.
        ASSERT_EQ(::send(task.peer(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        EXPECT_TRUE(peerClosedWithin(task.peer(), 30000)) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.text();
        // Another task's connection goes on.
        EXPECT_FALSE(peerClosedWithin(other.peer(), 200)) << c.name;
    }
}

TEST(TransferStreamTest, AFilePulledByTheServerIsPacedInRealTime) {
    // Paced by the test's clock, which moves only when told to: the media goes at most a few tens of
    // milliseconds ahead of it.
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    testsupport::TempFolder folder;
    RunningTask task(TransferTaskType::PullStream, R"({"url":")" + relaytest::clip(3, "mp4") + "\"}");
    relaytest::RecordReceiver receiver(task.peer());
    // Steps the clock through 0, 1000 and 2000 ms. After the last advance it stands at 3000 ms,
    // past the last picture at 2960 ms, so the task can send everything and close.
    for (int64_t clockMs = 0; clockMs <= 2000; clockMs += 1000) {
        SCOPED_TRACE(clockMs);
        // The picture of 40 ms a frame that is due by now has come, and nothing beyond a frame more.
        EXPECT_TRUE(testsupport::eventually([&] {
            receiver.receive(10);
            return receiver.videoSpanMs() >= clockMs;
        }));
        // After a further 200 ms of receiving, the video may run at most one 40 ms frame ahead of
        // the clock.
        receiver.receive(200);
        EXPECT_LE(receiver.videoSpanMs(), clockMs + 40);
        // While the clip is still being paced, the task reports ok. Once the stream has closed, it
        // reports finish.
        EXPECT_EQ(task.state(), "ok");
        clock.advanceMs(1000);
    }
    EXPECT_TRUE(testsupport::eventually([&] {
        receiver.receive(10);
        return receiver.closed();
    }));
    EXPECT_EQ(task.state(), "finish");
    receiver.writeFlv(folder.file("pulled.flv"));
    const testsupport::ProbedFile probed = testsupport::probeFile(folder.file("pulled.flv"));
    // The whole clip arrives: 75 pictures and more than 120 audio packets, all decoding cleanly.
    EXPECT_EQ(probed.packetsOf("video").size(), 75u);
    EXPECT_GT(probed.packetsOf("audio").size(), 120u);
    EXPECT_EQ(relaytest::decodeComplaints(folder.file("pulled.flv")), "");
}

// The video packets whose presentation time is not their decoding time.
size_t reorderedPackets(const std::string& path) {
    const std::vector<testsupport::ProbedPacket> video = testsupport::probeFile(path).packetsOf("video");
    // Counts the packets whose pts differs from their dts, which is how B-frame reordering shows.
    return static_cast<size_t>(std::count_if(video.begin(), video.end(),
                                             [](const testsupport::ProbedPacket& packet) { return packet.pts != packet.dts; }));
}

TEST(TransferStreamTest, APulledSourceWithBFramesKeepsItsPresentationTimes) {
    testsupport::TempFolder folder;
    const std::string source = folder.file("bframes.mp4");
    // Two seconds at 25 fps with a fixed pattern of two B-frames give 50 pictures. More than 20
    // reordered packets confirm that the source really has B-frames.
    ASSERT_TRUE(relaytest::runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "2", "-c:v", "libx264",
                                      "-preset", "ultrafast", "-g", "25", "-x264-params", "bframes=2:b-adapt=0", source}));
    ASSERT_GT(reorderedPackets(source), 20u);
    RunningTask task(TransferTaskType::PullStream, R"({"url":")" + source + "\"}");
    relaytest::recordsToFlv(task.peer(), folder.file("pulled.flv"), 60000);
    const testsupport::ProbedFile probed = testsupport::probeFile(folder.file("pulled.flv"));
    const std::vector<testsupport::ProbedPacket> video = probed.packetsOf("video");
    EXPECT_EQ(video.size(), 50u);
    // The pulled stream must reorder exactly as many packets as the source, with no picture shown
    // before it is decoded.
    EXPECT_EQ(reorderedPackets(folder.file("pulled.flv")), reorderedPackets(source));
    for (const testsupport::ProbedPacket& packet : video) EXPECT_GE(packet.pts, packet.dts);
    EXPECT_EQ(relaytest::dtsProblems(probed), "");
    EXPECT_EQ(relaytest::decodeComplaints(folder.file("pulled.flv")), "");
}

// Passing records through must keep each picture's composition offset, pts minus dts, equal to the
// source's, compared index by index.
TEST(TransferStreamTest, PassedThroughRecordsKeepTheirCompositionTimes) {
    testsupport::TempFolder folder;
    const std::string flv = folder.file("bframes.flv");
    ASSERT_TRUE(relaytest::runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "2", "-c:v", "libx264",
                                      "-preset", "ultrafast", "-g", "25", "-x264-params", "bframes=2:b-adapt=0", flv}));
    RunningTask task(TransferTaskType::StreamTransfer, R"({"vTransfer":false,"aTransfer":false,"name":"x"})");
    streamThrough(task, flv, folder.file("back.flv"));
    const auto sent = testsupport::probeFile(flv).packetsOf("video");
    const auto back = testsupport::probeFile(folder.file("back.flv")).packetsOf("video");
    ASSERT_EQ(back.size(), sent.size());
    for (size_t index = 0; index < sent.size(); ++index) {
        EXPECT_EQ(back[index].pts - back[index].dts, sent[index].pts - sent[index].dts) << index;
    }
    EXPECT_GT(reorderedPackets(folder.file("back.flv")), 20u);
}

// A task whose job has ended, so that the test may call the writer on its own thread.
class IdleWriter : public ::testing::Test {
protected:
    // A GetStreamInfo job on a file that does not exist ends in error. The task and its peer
    // socket stay alive with no job writing, so the test alone drives the writer.
    IdleWriter() : task_(TransferTaskType::GetStreamInfo, R"({"url":"/no/such/file.flv"})") {
        EXPECT_EQ(task_.waitForEnd(), "error");
    }
    // Drains the peer socket, waiting up to 100 ms for each chunk, and stops when nothing arrives
    // or the peer closes. reader_ is a member, so bytes of an incomplete record carry over to the
    // next call.
    std::vector<MediaFrameRecord> received() {
        std::vector<MediaFrameRecord> records;
        std::vector<uint8_t> chunk(65536);
        for (;;) {
            pollfd wait{task_.peer(), POLLIN, 0};
            if (::poll(&wait, 1, 100) <= 0) break;
            const ssize_t got = ::recv(task_.peer(), chunk.data(), chunk.size(), 0);
            if (got <= 0) break;
            reader_.feed(chunk.data(), static_cast<size_t>(got));
        }
        MediaFrameRecord record;
        while (reader_.next(record) == MediaFrameRecordReader::Result::Record) records.push_back(record);
        return records;
    }
    RunningTask task_;
    MediaFrameRecordReader reader_;
};

TEST_F(IdleWriter, VideoWaitsForParameterSetsThenSendsTheHeaderFirst) {
    Transfer& writer = task_.task();
    // An IDR with no SPS or PPS seen yet is accepted but not sent. Its time of 1000 still becomes
    // the base.
    EXPECT_TRUE(writer.writeMediaFrame(kIdr.data(), static_cast<int>(kIdr.size()), 1000, 9));
    EXPECT_TRUE(received().empty());
    const std::vector<uint8_t> key = joined({kSps, kPps, kIdr});
    EXPECT_TRUE(writer.writeMediaFrame(key.data(), static_cast<int>(key.size()), 1040, 9));
    EXPECT_TRUE(writer.writeMediaFrame(kSlice.data(), static_cast<int>(kSlice.size()), 1080, 9));
    const std::vector<MediaFrameRecord> records = received();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].timestamp, 0);
    // The first record is the key-frame sequence header built from the SPS and PPS carried in the
    // second frame.
    EXPECT_EQ(records[0].body[0], 0x17);
    EXPECT_EQ(records[0].body[1], 0x00);
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    ASSERT_TRUE(readAvcSequenceHeader(records[0].body, sps, pps));
    // kSps begins with a 4-byte start code, so the stored SPS is kSps without its first 4 bytes.
    EXPECT_EQ(sps, std::vector<uint8_t>(kSps.begin() + 4, kSps.end()));
    EXPECT_EQ(records[1].timestamp, 40);  // the time base is the first frame handed over, sent or not
    EXPECT_EQ(records[1].body[0], 0x17);
    // The key frame's SPS, PPS and picture, each behind a length.
    AvcNalUnits units(records[1].body.data() + avc::kBodyHeaderBytes, records[1].body.size() - avc::kBodyHeaderBytes);
    const uint8_t* unit = nullptr;
    size_t length = 0;
    size_t unitBytes = 0;
    int unitCount = 0;
    while (units.next(unit, length)) {
        unitBytes += length;
        ++unitCount;
    }
    EXPECT_FALSE(units.damaged());
    EXPECT_EQ(unitCount, 3);
    EXPECT_EQ(unitBytes + 3 * 4, kSps.size() + kPps.size() + kIdr.size() + 1);  // 3-byte start code widened
    EXPECT_EQ(records[2].timestamp, 80);
    // The slice goes out as a non-key frame, 80 ms after the base of 1000.
    EXPECT_EQ(records[2].body[0], 0x27);
}

TEST_F(IdleWriter, ParameterSetsFromASequenceHeaderLetTheFirstFrameThrough) {
    Transfer& writer = task_.task();
    // The SPS and PPS are handed over without start codes. That lets a lone IDR through, preceded
    // by the header record.
    writer.feedParameterSets(std::vector<uint8_t>(kSps.begin() + 4, kSps.end()),
                             std::vector<uint8_t>(kPps.begin() + 4, kPps.end()));
    EXPECT_TRUE(writer.writeMediaFrame(kIdr.data(), static_cast<int>(kIdr.size()), 500, 9));
    const std::vector<MediaFrameRecord> records = received();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].body[1], 0x00);
    EXPECT_EQ(records[1].body[0], 0x17);
    // The frame is the first handed over, so its time of 500 becomes the base and it is sent at 0.
    EXPECT_EQ(records[1].timestamp, 0);
}

TEST_F(IdleWriter, AdtsFramesGiveTheAudioConfigurationAndLoseTheirHeader) {
    Transfer& writer = task_.task();
    // 44100 Hz (index 4), stereo, a frame of 7 + 3 bytes.
    const std::vector<uint8_t> adts = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x5F, 0xFC, 0x21, 0x10, 0x04};
    // Type 8 marks an audio frame, while 9 marks video in the other tests.
    EXPECT_TRUE(writer.writeMediaFrame(adts.data(), static_cast<int>(adts.size()), 7, 8));
    const std::vector<MediaFrameRecord> records = received();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].type, 0);
    // The first record carries the audio configuration taken from the ADTS header. The second
    // carries the 3 payload bytes without the 7-byte header.
    EXPECT_EQ(records[0].body, (std::vector<uint8_t>{0xAF, 0x00, 0x12, 0x10}));
    EXPECT_EQ(records[1].body, (std::vector<uint8_t>{0xAF, 0x01, 0x21, 0x10, 0x04}));
    // A null frame of length 0 is refused with false.
    EXPECT_FALSE(writer.writeMediaFrame(nullptr, 0, 0, 8));
}

TEST_F(IdleWriter, ASourceWhoseTimesBeginBelowZeroKeepsItsFirstFrameAsTheBase) {
    // An RTSP source's first frames may have negative times: the base stays the first frame's.
    Transfer& writer = task_.task();
    const std::vector<uint8_t> adts = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x5F, 0xFC, 0x21, 0x10, 0x04};
    for (const int64_t time : {-80, -57, -34, 12}) {
        EXPECT_TRUE(writer.writeMediaFrame(adts.data(), static_cast<int>(adts.size()), time, 8));
    }
    const std::vector<MediaFrameRecord> records = received();
    // Four frames give five records: one configuration record, then one record for each frame.
    ASSERT_EQ(records.size(), 5u);
    std::vector<int32_t> times;
    for (size_t i = 1; i < records.size(); ++i) times.push_back(records[i].timestamp);
    // The base is the first time, -80, so -80, -57, -34 and 12 become 0, 23, 46 and 92.
    EXPECT_EQ(times, (std::vector<int32_t>{0, 23, 46, 92}));
}

}  // namespace
