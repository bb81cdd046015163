// The media-frame channel's records: framing, the length cap, and the AVC bodies read from a peer.
#include "common/MediaFrameRecord.h"

#include <gtest/gtest.h>

namespace {

// Builds a record: a header with the timestamp, type and body length, then the body bytes.
std::vector<uint8_t> record(uint32_t timestamp, uint8_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> bytes;
    appendMediaFrameRecordHeader(bytes, timestamp, type, static_cast<uint32_t>(body.size()));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

TEST(MediaFrameRecordTest, RecordsAreCutOutOfBytesArrivingInAnyPieces) {
    // Three records: a 5-byte body, a timestamp near the top of uint32, and an empty body.
    std::vector<uint8_t> stream = record(40, 1, {0x27, 1, 0, 0, 0});
    const std::vector<uint8_t> second = record(0xFFFFFFF0u, 2, {9});
    stream.insert(stream.end(), second.begin(), second.end());
    const std::vector<uint8_t> third = record(80, 0, {});
    stream.insert(stream.end(), third.begin(), third.end());

    MediaFrameRecordReader reader;
    std::vector<MediaFrameRecord> records;
    MediaFrameRecord next;
    // Feeding one byte at a time means the reader must keep partial headers and bodies between
    // feeds. next gives Record only once a whole record is buffered.
    for (uint8_t byte : stream) {
        reader.feed(&byte, 1);
        while (reader.next(next) == MediaFrameRecordReader::Result::Record) records.push_back(next);
    }
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].timestamp, 40);
    EXPECT_EQ(records[0].type, 1);
    EXPECT_EQ(records[0].body.size(), 5u);
    // 0xFFFFFFF0 is 2^32-16, which reads as -16 as a signed 32-bit value.
    EXPECT_EQ(records[1].timestamp, -16);  // signed, as the server's times are read
    EXPECT_EQ(records[1].type, 2);
    EXPECT_TRUE(records[2].body.empty());
}

TEST(MediaFrameRecordTest, CompositionTimesAreSigned24BitMillisecondsAndClamped) {
    struct Case {
        int32_t written;
        int32_t read;
        std::vector<uint8_t> bytes;  // bytes 2-4 of the body
    };
    // Values are stored as 24-bit two's complement, big-endian: -40 is 2^24-40 = 0xFFFFD8. Values
    // beyond the range clamp to 0x7FFFFF or -0x800000.
    for (const Case& entry : {Case{0, 0, {0, 0, 0}}, Case{80, 80, {0, 0, 80}}, Case{-40, -40, {0xFF, 0xFF, 0xD8}},
                              Case{0x7FFFFF, 0x7FFFFF, {0x7F, 0xFF, 0xFF}},
                              Case{0x1000000, 0x7FFFFF, {0x7F, 0xFF, 0xFF}},     // clamped, not wrapped
                              Case{-0x1000000, -0x800000, {0x80, 0x00, 0x00}}}) {
        std::vector<uint8_t> body;
        // The second argument is true only for the 80 case, and it selects 0x17 instead of 0x27 as
        // the first byte.
        appendAvcFrameBodyHeader(body, entry.written == 80, entry.written);
        ASSERT_EQ(body.size(), 5u);
        EXPECT_EQ(body[0], entry.written == 80 ? 0x17 : 0x27);
        EXPECT_EQ(body[1], 1);  // NAL units
        EXPECT_EQ(std::vector<uint8_t>(body.begin() + 2, body.end()), entry.bytes) << entry.written;
        EXPECT_EQ(avcCompositionTime(body), entry.read) << entry.written;
    }
    // A body shorter than five bytes reads as 0.
    EXPECT_EQ(avcCompositionTime({0x27, 1, 0}), 0);  // too short to hold one
}

TEST(MediaFrameRecordTest, ALengthAboveTheCapIsRefusedForGood) {
    MediaFrameRecordReader reader;
    std::vector<uint8_t> header;
    // A length of cap+1 is refused at the header, before any body arrives.
    appendMediaFrameRecordHeader(header, 0, 1, kMaxMediaFrameBodyBytes + 1);
    reader.feed(header.data(), header.size());
    MediaFrameRecord next;
    EXPECT_EQ(reader.next(next), MediaFrameRecordReader::Result::Refused);
    const std::vector<uint8_t> good = record(1, 1, {1});
    // Once the reader has refused, even well-formed bytes get Refused: it does not resynchronise.
    reader.feed(good.data(), good.size());
    EXPECT_EQ(reader.next(next), MediaFrameRecordReader::Result::Refused);

    MediaFrameRecordReader atCap;
    header.clear();
    // A length exactly at the cap is accepted, and the reader reports NeedMore because the body
    // has not been fed.
    appendMediaFrameRecordHeader(header, 0, 1, kMaxMediaFrameBodyBytes);
    atCap.feed(header.data(), header.size());
    EXPECT_EQ(atCap.next(next), MediaFrameRecordReader::Result::NeedMore);
}

TEST(MediaFrameRecordTest, ASourceFailureOrStopRecordCarriesItsReasonAndIsReadFitForALogLine) {
    std::vector<uint8_t> bytes;
    appendSourceFailureRecord(bytes, "connection refused");
    // time 0, type 16, length 18, then the words.
    const std::vector<uint8_t> header = {0, 0, 0, 0, 16, 0, 0, 0, 18};
    ASSERT_EQ(bytes.size(), header.size() + 18);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 9), header);
    MediaFrameRecordReader reader;
    reader.feed(bytes.data(), bytes.size());
    MediaFrameRecord read;
    ASSERT_EQ(reader.next(read), MediaFrameRecordReader::Result::Record);
    EXPECT_EQ(read.type, kMediaFrameSourceFailed);
    EXPECT_EQ(sourceFailureReason(read), "connection refused");
    EXPECT_FALSE(isCodecHeaderRecord(read));
    // The transfer program's stop: the same record with type 17.
    std::vector<uint8_t> stop;
    appendSourceFailureRecord(stop, "the transfer program stops: SIGTERM", kMediaFrameProgramStops);
    // 35 is the length of the stop text.
    const std::vector<uint8_t> stopHeader = {0, 0, 0, 0, 17, 0, 0, 0, 35};
    EXPECT_EQ(std::vector<uint8_t>(stop.begin(), stop.begin() + 9), stopHeader);

    // What another process sent: control bytes and bytes beyond ASCII become '?', the length is capped.
    struct Case {
        std::string body;
        std::string reason;
    };
    // Worked cases: a newline and ESC each become '?'. The two bytes of é become two '?'. An empty
    // body gives "no reason given". A long body is cut to kMaxSourceFailureReasonBytes.
    for (const Case& c : {Case{"", "no reason given"}, Case{"line\nbreak\x1b[31m", "line?break?[31m"},
                          Case{"caf\xc3\xa9", "caf??"},
                          Case{std::string(kMaxSourceFailureReasonBytes + 50, 'x'),
                               std::string(kMaxSourceFailureReasonBytes, 'x')}}) {
        MediaFrameRecord sent;
        sent.type = kMediaFrameSourceFailed;
        sent.body.assign(c.body.begin(), c.body.end());
        EXPECT_EQ(sourceFailureReason(sent), c.reason) << c.body;
    }
}

TEST(MediaFrameRecordTest, SequenceHeadersShorterThanTheirSetsAreRefused) {
    const std::vector<uint8_t> whole = {0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 3, 0x67, 0x64, 0x1F,
                                        1,    0, 2, 0x68, 0xEE};
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    // The whole header is accepted, and its one SPS and one PPS come out unchanged.
    ASSERT_TRUE(readAvcSequenceHeader(whole, sps, pps));
    EXPECT_EQ(sps, (std::vector<uint8_t>{0x67, 0x64, 0x1F}));
    EXPECT_EQ(pps, (std::vector<uint8_t>{0x68, 0xEE}));
    // Every proper prefix, from 0 bytes up to all but the last byte, must be refused.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        const std::vector<uint8_t> shorter(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(readAvcSequenceHeader(shorter, sps, pps)) << cut;
    }
    std::vector<uint8_t> emptySps = whole;
    // emptySps differs from `whole` only in these two bytes, and it must be refused.
    emptySps[11] = 0;
    emptySps[12] = 0;
    EXPECT_FALSE(readAvcSequenceHeader(emptySps, sps, pps));
}

TEST(MediaFrameRecordTest, SequenceHeadersAreReadByTheirSetCounts) {
    // Two SPS: the first is kept and the PPS is found behind both.
    const std::vector<uint8_t> twoSps = {0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1F, 0xFF, 0xE2, 0, 2, 0x67, 0x01,
                                         0,    3, 0x67, 0x02, 0x03, 1, 0, 2, 0x68, 0xEE};
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    // When there are two SPS, the first one is kept.
    ASSERT_TRUE(readAvcSequenceHeader(twoSps, sps, pps));
    EXPECT_EQ(sps, (std::vector<uint8_t>{0x67, 0x01}));
    EXPECT_EQ(pps, (std::vector<uint8_t>{0x68, 0xEE}));
    // No SPS at all, or no PPS: refused, and what was read before stays.
    std::vector<uint8_t> noSps = {0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1F, 0xFF, 0xE0, 1, 0, 2, 0x68, 0xEE};
    std::vector<uint8_t> noPps = {0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 2, 0x67, 0x09, 0};
    EXPECT_FALSE(readAvcSequenceHeader(noSps, sps, pps));
    EXPECT_FALSE(readAvcSequenceHeader(noPps, sps, pps));
    // Refused calls leave the outputs as the last accepted header set them: sps is still the first
    // SPS of twoSps.
    EXPECT_EQ(sps, (std::vector<uint8_t>{0x67, 0x01}));
}

}  // namespace
