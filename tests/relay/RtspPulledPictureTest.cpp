// The pictures of the RTSP pull: the NAL units of one time go out as one record, and a camera that sends
// units of one time without end makes the pull hold no more than one record's worth: the picture is
// dropped whole, with one WARN, and the pictures after it go out.
#include "relay/PulledPicture.h"

#include "common/MediaFrameRecord.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoBufferQueue.h"
#include "relay/RtspFrameDelivery.h"
#include "tests/relay/MediaTestTools.h"
#include "tests/relay/RelayJobTools.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using relaytest::joined;
using relaytest::kIdr;
using relaytest::kPps;
using relaytest::kSlice;
using relaytest::kSps;

constexpr size_t kMiB = size_t{1} << 20;

// A NAL unit of `length` bytes in all: a 4-byte start code, an inter slice's header and filler that
// holds no start code.
std::vector<uint8_t> sliceOf(size_t length) {
    std::vector<uint8_t> unit(length, 0xAB);
    const uint8_t head[] = {0, 0, 0, 1, 0x41};
    std::memcpy(unit.data(), head, sizeof(head));
    return unit;
}

// A unit as the pull's delivery hands it over: its decoding time is its capture time.
std::unique_ptr<IoBuffer> unitAt(const std::vector<uint8_t>& bytes, int64_t timeMs) {
    auto unit = std::make_unique<IoBuffer>(static_cast<int>(bytes.size()));
    unit->putBytes(bytes.data(), static_cast<int>(bytes.size()));
    unit->setMediaKind(1);
    unit->setCaptureTime(timeMs);
    unit->setDts(timeMs);
    unit->setPts(timeMs);
    return unit;
}

int count(const std::string& text, const std::string& needle) {
    int found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
    return found;
}

// The line of a picture dropped at `timeMs` when its record would have taken `recordBytes`.
std::string droppedLine(const std::string& source, int timeMs, size_t recordBytes) {
    return "WARN rtsp " + source + ": the picture at " + std::to_string(timeMs) +
           " ms is dropped: its record would take " + std::to_string(recordBytes) +
           " bytes, more than the 16777216 one may carry\n";
}

TEST(PulledPictureTest, APictureThatWouldPassWhatARecordCarriesIsDroppedWholeAndItsMemoryLetGo) {
    testsupport::LogCapture log;
    const std::string source = "rtsp://viewer:s3cret@cam.example:554/live?token=t0k";
    PulledPicture picture(source);
    const std::vector<uint8_t> mebibyte = sliceOf(kMiB);

    // A picture of exactly what a record carries is gathered whole, and holds no more than that.
    for (int i = 0; i < 15; ++i) picture.add(*unitAt(mebibyte, 40));
    picture.add(*unitAt(sliceOf(PulledPicture::kMaxBytes - 15 * kMiB), 40));
    EXPECT_FALSE(picture.completedBy(40));
    ASSERT_TRUE(picture.completedBy(80));
    EXPECT_EQ(picture.bytes().size(), PulledPicture::kMaxBytes);
    EXPECT_EQ(PulledPicture::kMaxBytes + kAvcBodyHeaderBytes, kMaxMediaFrameBodyBytes);
    EXPECT_LE(picture.heldBytes(), PulledPicture::kMaxBytes);
    EXPECT_EQ(picture.timeMs(), 40);

    // One unit past it: the picture goes, its memory with it, and so do the rest of its units.
    for (int i = 0; i < 16; ++i) {
        picture.add(*unitAt(mebibyte, 80));
        EXPECT_LE(picture.heldBytes(), PulledPicture::kMaxBytes);
    }
    EXPECT_EQ(picture.heldBytes(), 0u);
    for (int i = 0; i < 40; ++i) picture.add(*unitAt(mebibyte, 80));
    EXPECT_EQ(picture.heldBytes(), 0u);
    EXPECT_FALSE(picture.completedBy(120)) << "nothing of the dropped picture goes out";

    // The next picture is gathered as before.
    picture.add(*unitAt(kSlice, 120));
    ASSERT_TRUE(picture.completedBy(160));
    EXPECT_EQ(picture.bytes(), kSlice);

    // A second oversized picture has a line of its own: one a picture, however many units it had.
    for (int i = 0; i < 20; ++i) picture.add(*unitAt(mebibyte, 160));
    const std::string text = log.text();
    const std::string shown = "rtsp://cam.example:554/live";
    EXPECT_EQ(count(text, "WARN "), 2) << text;
    EXPECT_EQ(count(text, droppedLine(shown, 80, 16 * kMiB + kAvcBodyHeaderBytes)), 1) << text;
    EXPECT_EQ(count(text, droppedLine(shown, 160, 16 * kMiB + kAvcBodyHeaderBytes)), 1) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("t0k"), std::string::npos);
}

struct FormatContextFree {
    void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};

// A camera that answers the pull with pictures of one time past what a record carries, as the pull's
// delivery (RtspFrameDelivery) hands its packets on to the task: those pictures never reach the server,
// the pictures after them do, and the log names the source and the size once for each.
TEST(RtspPullPictureTest, APictureOfACameraThatPassesWhatARecordCarriesIsDroppedAndThePullGoesOn) {
    testsupport::LogCapture log;
    // A task whose job has ended (its source could not be opened), so that this thread may be its pull's.
    const std::string port = std::to_string(testsupport::freeTcpPort());
    relaytest::RunningTask task(TransferTaskType::GetStreamInfo,
                                R"({"url":"rtsp://viewer:s3cret@127.0.0.1:)" + port + R"(/cam"})");
    ASSERT_EQ(task.waitForEnd(), "error");
    relaytest::RecordReceiver receiver(task.peer());
    auto reading = std::async(std::launch::async, [&] { receiver.receive(300000); });

    std::unique_ptr<AVFormatContext, FormatContextFree> session(avformat_alloc_context());
    ASSERT_NE(session, nullptr);
    AVStream* stream = avformat_new_stream(session.get(), nullptr);
    ASSERT_NE(stream, nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_H264;
    stream->time_base = AVRational{1, 90000};
    RtspFrameDelivery delivery;
    IoBufferQueue frames;
    delivery.addListener(&frames);
    delivery.startSession(*session);
    auto deliver = [&](const std::vector<uint8_t>& bytes, int64_t timeMs) {
        AVPacket* packet = av_packet_alloc();
        ASSERT_NE(packet, nullptr);
        ASSERT_EQ(av_new_packet(packet, static_cast<int>(bytes.size())), 0);
        std::memcpy(packet->data, bytes.data(), bytes.size());
        packet->pts = timeMs * 90;
        packet->dts = timeMs * 90;
        EXPECT_TRUE(delivery.deliver(*packet, *stream));
        av_packet_free(&packet);
        while (IoBuffer* frame = frames.pop()) {
            const std::unique_ptr<IoBuffer> owned(frame);
            EXPECT_TRUE(task.task().sendPulledFrame(*frame, delivery.hasSoundAndPictures()));
        }
    };
    deliver(joined({kSps, kPps, kIdr}), 0);
    // Two pictures of 17 slices of a MiB each, one packet a slice.
    const std::vector<uint8_t> mebibyte = sliceOf(kMiB);
    for (const int64_t time : {40, 80}) {
        for (int i = 0; i < 17; ++i) deliver(mebibyte, time);
    }
    deliver(kSlice, 120);
    deliver(kSlice, 160);  // the picture before it is whole
    delivery.removeListener(&frames);
    task.reap();
    reading.get();

    std::vector<int32_t> times;
    for (const MediaFrameRecord& record : receiver.records()) {
        EXPECT_EQ(record.type, kMediaFrameVideo);
        EXPECT_LE(record.body.size(), kMaxMediaFrameBodyBytes);
        times.push_back(record.timestamp);
    }
    // The sequence header and the key picture at 0, then the picture at 120.
    EXPECT_EQ(times, (std::vector<int32_t>{0, 0, 120}));
    const std::string text = log.text();
    const std::string shown = "rtsp://127.0.0.1:" + port + "/cam";
    EXPECT_EQ(count(text, droppedLine(shown, 40, 16 * kMiB + kAvcBodyHeaderBytes)), 1) << text;
    EXPECT_EQ(count(text, droppedLine(shown, 80, 16 * kMiB + kAvcBodyHeaderBytes)), 1) << text;
    EXPECT_EQ(count(text, "is dropped"), 2) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

}  // namespace
