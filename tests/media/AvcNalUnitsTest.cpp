// The NAL units of FLV AVC frames in each layout encoders send, and the parameter sets found in band.
#include "media/AvcNalUnits.h"

#include "common/MediaFrameRecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The SPS and PPS of ffmpeg's libx264 (ultrafast, 640x360, constrained baseline 3.0) as its tee output
// sends them in every key frame, and the start of a slice of each kind.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5, 0xC0, 0x44, 0x00, 0x00,
                    0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xC8, 0x3C, 0x58, 0xBA, 0x80};
const Bytes kPps = {0x68, 0xCE, 0x0F, 0xC8};
const Bytes kSei = {0x06, 0x05, 0x01, 0xAA, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x3A, 0x26, 0x28, 0x00, 0x09};
const Bytes kSlice = {0x41, 0x9A, 0x20, 0xA8, 0x2B};

Bytes lengthPrefixed(const std::vector<Bytes>& units, int lengthSize = 4) {
    Bytes out;
    for (const Bytes& unit : units) {
        for (int shift = 8 * (lengthSize - 1); shift >= 0; shift -= 8) out.push_back(uint8_t(unit.size() >> shift));
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// x264's layout: 4-byte start codes before the parameter sets, 3-byte ones before the rest.
Bytes annexB(const std::vector<Bytes>& units) {
    Bytes out;
    for (const Bytes& unit : units) {
        const int type = unit[0] & 0x1F;
        if (type == 7 || type == 8) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

Bytes frameBody(bool key, const Bytes& units) {
    Bytes body = {uint8_t(key ? 0x17 : 0x27), 0x01, 0x00, 0x00, 0x00};
    body.insert(body.end(), units.begin(), units.end());
    return body;
}

std::vector<Bytes> unitsOf(const Bytes& bytes, int lengthSize, bool* damaged) {
    AvcNalUnits reader(bytes.data(), bytes.size(), lengthSize);
    std::vector<Bytes> units;
    const uint8_t* unit = nullptr;
    size_t length = 0;
    while (reader.next(unit, length)) units.emplace_back(unit, unit + length);
    *damaged = reader.damaged();
    return units;
}

TEST(AvcNalUnitsTest, EachLayoutGivesTheSameUnitsAndADamagedLengthEndsTheWalk) {
    const std::vector<Bytes> key = {kSps, kPps, kSei, kIdr};
    Bytes nested = lengthPrefixed({annexB({kSps, kPps}), kIdr});
    Bytes trailingZeros = annexB(key);
    trailingZeros.insert(trailingZeros.end(), {0, 0});
    Bytes cut = lengthPrefixed({kSps, kIdr});
    cut.resize(cut.size() - 2);
    const struct {
        std::string name;
        Bytes bytes;
        int lengthSize;
        std::vector<Bytes> units;
        bool damaged;
    } cases[] = {
        {"4-byte lengths", lengthPrefixed(key), 4, key, false},
        {"2-byte lengths of the record", lengthPrefixed(key, 2), 2, key, false},
        {"Annex-B with 4- and 3-byte start codes", annexB(key), 4, key, false},
        {"Annex-B when the record names 2-byte lengths", annexB(key), 2, key, false},
        {"Annex-B with trailing zeros", trailingZeros, 4, key, false},
        {"start codes inside a length-prefixed unit", nested, 4, {kSps, kPps, kIdr}, false},
        {"a P frame behind a start code", annexB({kSlice}), 4, {kSlice}, false},
        {"a zero length is passed over", lengthPrefixed({{}, kSlice}), 4, {kSlice}, false},
        {"a length past the end", cut, 4, {kSps}, true},
        {"fewer bytes than a length", Bytes{0x00, 0x00}, 4, {}, true},
        {"a cut length of 256 to 511 bytes is no start code", Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x41, 0x9A}, 4, {},
         true},
        {"nothing", Bytes{}, 4, {}, false},
    };
    for (const auto& c : cases) {
        bool damaged = false;
        EXPECT_EQ(unitsOf(c.bytes, c.lengthSize, &damaged), c.units) << c.name;
        EXPECT_EQ(damaged, c.damaged) << c.name;
    }
}

// An SPS of kSps's first bytes padded past 65,535 bytes, which a record cannot give a length.
Bytes oversizedSps() {
    Bytes sps = kSps;
    sps.resize(0x10000, 0x11);
    return sps;
}

TEST(AvcNalUnitsTest, ParameterSetsAreFoundInKeyFramesOfEitherLayoutOnly) {
    const struct {
        std::string name;
        Bytes body;
        bool found;
    } cases[] = {
        {"Annex-B key frame (ffmpeg without a global header)", frameBody(true, annexB({kSps, kPps, kSei, kIdr})), true},
        {"length-prefixed key frame (a camera)", frameBody(true, lengthPrefixed({kSps, kPps, kIdr})), true},
        {"sets inside one length-prefixed unit", frameBody(true, lengthPrefixed({annexB({kSps, kPps, kIdr})})), true},
        {"key frame without sets", frameBody(true, lengthPrefixed({kIdr})), false},
        {"SPS without PPS", frameBody(true, annexB({kSps, kIdr})), false},
        {"SPS too short for a record", frameBody(true, annexB({{0x67, 0x42}, kPps, kIdr})), false},
        {"SPS longer than a record's 16-bit length", frameBody(true, lengthPrefixed({oversizedSps(), kPps, kIdr})), false},
        {"a sequence header", Bytes{0x17, 0x00, 0x00, 0x00, 0x00}, false},
        {"another codec", Bytes{0x12, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x1E}, false},
    };
    for (const auto& c : cases) {
        avc::ParameterSets sets;
        EXPECT_EQ(avc::inBandParameterSets(c.body.data(), c.body.size(), sets), c.found) << c.name;
        EXPECT_EQ(sets.sps, c.found ? kSps : Bytes()) << c.name;
        EXPECT_EQ(sets.pps, c.found ? kPps : Bytes()) << c.name;
    }
}

TEST(AvcNalUnitsTest, TheSequenceHeaderBuiltOfInBandSetsReadsBackAsARecord) {
    const avc::ParameterSets sets{kSps, kPps};
    const Bytes body = avc::sequenceHeaderBody(sets);
    // Key frame, AVC, packet type 0, composition time 0; version 1, the SPS's profile, compatibility and
    // level, 4-byte lengths, one SPS.
    const Bytes head = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x19};
    EXPECT_EQ(Bytes(body.begin(), body.begin() + long(head.size())), head);
    EXPECT_EQ(body.size(), 5 + 6 + 2 + kSps.size() + 1 + 2 + kPps.size());
    Bytes sps;
    Bytes pps;
    ASSERT_TRUE(readAvcSequenceHeader(body, sps, pps));
    EXPECT_EQ(sps, kSps);
    EXPECT_EQ(pps, kPps);
    EXPECT_TRUE(avc::sequenceHeaderHasParameterSets(body.data(), body.size()));
    // What ffmpeg's FLV output sends when the encoder gave it no global header: no record at all.
    const Bytes empty = {0x17, 0x00, 0x00, 0x00, 0x00};
    EXPECT_FALSE(avc::sequenceHeaderHasParameterSets(empty.data(), empty.size()));
}

}  // namespace
