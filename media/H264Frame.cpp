/*
 * Parses and rearranges H.264 Annex-B data. splitNalUnits cuts a buffer at its start codes and
 * queues copies of the units, dropping other units until the first SPS and the first PPS have been
 * stored through keepParameterSet, which also parses them into the public fields. parseSliceHeader
 * sets pictureKind from a slice's type, and prepareAccessUnit then uses that kind and the stored
 * parameter sets to prefix an access unit. Every parser reads an emulation-free copy of the unit
 * through H264BitReader, so a truncated unit reads as zeros past its end.
 */
#include "media/H264Frame.h"

#include "media/H264BitReader.h"
#include "netlib/IoBufferQueue.h"

#include <cstdio>
#include <vector>

namespace {

// A 4-byte start code followed by an access unit delimiter (NAL type 9). It is prepended as is by
// prepareAccessUnit.
const uint8_t kAccessUnitDelimiter[6] = {0, 0, 0, 1, 0x09, 0xF0};  // primary_pic_type 7: any slice type

// Sample aspect ratios of aspect_ratio_idc 0 to 16 (H.264 table E-1).
const int kSampleAspectRatios[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                        {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                        {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};

// A conforming stream has at most 32 coded picture buffers per HRD; more is damage, not a reason to
// loop four billion times.
const uint32_t kMaxCpbCount = 32;

bool isStartCodeAt(const uint8_t* data, int length, int i) {
    return i + 2 < length && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1;
}

// The unit must begin with 00 00 01 or 00 00 00 01. A non-zero third byte can then only be the 01
// of the short form.
int startCodeLength(const uint8_t* nal) { return nal[2] != 0 ? 3 : 4; }

// The payload after the start code and the NAL header byte with emulation prevention removed; empty
// when the unit is too short to hold a header.
std::vector<uint8_t> rbspOf(const uint8_t* nal, int length) {
    std::vector<uint8_t> rbsp;
    if (length < 4) return rbsp;
    // skip covers the start code plus the one-byte NAL header, for example 4 + 1 = 5 bytes.
    int skip = startCodeLength(nal) + 1;
    if (length <= skip) return rbsp;
    rbsp.resize(length - skip);
    // The vector is first sized for the whole payload, then shrunk to the count actually written,
    // since dropped 03 bytes make the result shorter.
    rbsp.resize(removeEmulationPrevention(rbsp.data(), nal + skip, length - skip));
    return rbsp;
}

void skipHrdParameters(H264BitReader& reader) {
    uint32_t cpbCount = reader.readUe() + 1;
    reader.skipBits(8);  // bit_rate_scale, cpb_size_scale
    // cpbCount comes from the stream, so the loop is also bounded by kMaxCpbCount and by the end
    // of the data.
    for (uint32_t i = 0; i < cpbCount && i < kMaxCpbCount && !reader.atEnd(); ++i) {
        reader.readUe();  // bit_rate_value_minus1
        reader.readUe();  // cpb_size_value_minus1
        reader.readBit(); // cbr_flag
    }
    reader.skipBits(20);  // four 5-bit delay and offset lengths
}

void skipScalingList(H264BitReader& reader, int size) {
    int64_t last = 8;
    int64_t next = 8;
    for (int j = 0; j < size; ++j) {
        // A zero next scale ends the list early; the remaining entries are not coded in the
        // stream.
        if (next == 0) break;
        int64_t delta = reader.readSe();
        // The % operator keeps the sign of a negative sum, hence the extra + 256. For example,
        // last 8 and delta -10 give (-2 % 256 + 256) % 256 = 254.
        next = ((last + delta) % 256 + 256) % 256;
        if (next != 0) last = next;
    }
}

}  // namespace

H264Frame::H264Frame() = default;
H264Frame::~H264Frame() = default;

int H264Frame::nalUnitType(const uint8_t* startCode, int length) {
    // Four bytes are the least that can hold a 3-byte start code and its header byte.
    if (length < 4) return -1;
    int offset = startCodeLength(startCode);
    if (length <= offset) return -1;
    return startCode[offset] & 0x1F;
}

int H264Frame::parseSps(const uint8_t* nal, int length) {
    if (length <= 0) return -1;
    std::vector<uint8_t> rbsp = rbspOf(nal, length);
    H264BitReader reader(rbsp.data(), static_cast<int>(rbsp.size()));

    profileIdc = static_cast<int32_t>(reader.readBits(8));
    reader.skipBits(16);  // constraint flags, level_idc
    uint32_t spsId = reader.readUe();
    // sps_id is only range-checked here; it is not stored, and profileIdc has already been
    // overwritten.
    if (spsId >= 32) {
        printf("invalid SPS (sps_id=%d)", static_cast<int>(spsId));
        return 0;
    }
    switch (profileIdc) {
    // Only these profile values carry the chroma format, bit depth and scaling matrix fields; for
    // the others the next field is log2_max_frame_num.
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: {
        uint32_t chromaFormatIdc = reader.readUe();
        if (chromaFormatIdc == 3) reader.readBit();  // separate_colour_plane_flag
        reader.readUe();                              // bit_depth_luma_minus8
        reader.readUe();                              // bit_depth_chroma_minus8
        reader.readBit();                             // qpprime_y_zero_transform_bypass_flag
        seqScalingMatrixPresentFlag = static_cast<int32_t>(reader.readBit());
        if (seqScalingMatrixPresentFlag) {
            // In order, the first six lists are 4x4 (16 entries) and the rest 8x8 (64). 4:4:4
            // chroma (idc 3) adds four more 8x8 lists.
            int lists = chromaFormatIdc == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                if (reader.readBit()) skipScalingList(reader, i < 6 ? 16 : 64);
            }
        }
        break;
    }
    default:
        break;
    }
    uint32_t log2 = reader.readUe() + 4;
    // The value is log2_max_frame_num_minus4 plus 4, capped at 12.
    log2MaxFrameNum = static_cast<int32_t>(log2 > 12 ? 12 : log2);
    picOrderCntType = static_cast<int32_t>(reader.readUe());
    if (picOrderCntType == 0) {
        reader.readUe();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (picOrderCntType == 1) {
        reader.readBit();  // delta_pic_order_always_zero_flag
        reader.readSe();   // offset_for_non_ref_pic
        offsetForTopToBottomField = reader.readSe();
        uint32_t cycle = reader.readUe();
        // The cycle length is capped at 256 so a damaged value cannot make the loop run for
        // billions of reads.
        if (cycle > 256) cycle = 256;
        for (uint32_t i = 0; i < cycle && !reader.atEnd(); ++i) reader.readSe();
    }
    reader.readUe();   // max_num_ref_frames
    reader.readBit();  // gaps_in_frame_num_value_allowed_flag
    // The width is in macroblocks minus one, before any cropping. For example, 119 gives (119 + 1)
    // * 16 = 1920, and a height field of 67 gives 1088.
    width = static_cast<int32_t>((reader.readUe() + 1) * 16);
    height = static_cast<int32_t>((reader.readUe() + 1) * 16);
    frameMbsOnlyFlag = static_cast<int32_t>(reader.readBit());
    if (!frameMbsOnlyFlag) reader.readBit();  // mb_adaptive_frame_field_flag
    reader.readBit();                         // direct_8x8_inference_flag
    frameCroppingFlag = static_cast<int32_t>(reader.readBit());
    if (frameCroppingFlag) {
        // The four crop offsets are read only to reach the fields after them.
        for (int i = 0; i < 4; ++i) reader.readUe();
    }
    vuiParametersPresentFlag = static_cast<int32_t>(reader.readBit());
    // A VUI failure returns 0, but every field set up to that point stays as read.
    if (vuiParametersPresentFlag && !parseVui(reader)) return 0;
    return 1;
}

bool H264Frame::parseVui(H264BitReader& reader) {
    // The aspect ratio is reset first, so a VUI without aspect information, or with a reserved idc
    // from 17 to 254, leaves 0/0.
    sarNumerator = 0;
    sarDenominator = 0;
    if (reader.readBit()) {  // aspect_ratio_info_present_flag
        uint32_t idc = reader.readBits(8);
        if (idc <= 16) {
            sarNumerator = kSampleAspectRatios[idc][0];
            sarDenominator = kSampleAspectRatios[idc][1];
        } else if (idc == 255) {
            sarNumerator = static_cast<int32_t>(reader.readBits(16));
            sarDenominator = static_cast<int32_t>(reader.readBits(16));
        }
    }
    if (reader.readBit()) reader.readBit();  // overscan_info_present_flag, overscan_appropriate_flag
    if (reader.readBit()) {                  // video_signal_type_present_flag
        reader.skipBits(4);                  // video_format, video_full_range_flag
        if (reader.readBit()) reader.skipBits(24);  // colour primaries, transfer, matrix
    }
    if (reader.readBit()) {  // chroma_loc_info_present_flag
        reader.readUe();
        reader.readUe();
    }
    timingInfoPresentFlag = static_cast<int32_t>(reader.readBit());
    if (timingInfoPresentFlag) {
        // These are 32-bit fields cast to int32_t, for example 1001 and 60000 for 59.94 frames per
        // second. keepParameterSet replaces a zero in either field with defaults.
        numUnitsInTick = static_cast<int32_t>(reader.readBits(32));
        timeScale = static_cast<int32_t>(reader.readBits(32));
        fixedFrameRateFlag = static_cast<int32_t>(reader.readBit());
    }
    bool nalHrd = reader.readBit() != 0;
    if (nalHrd) skipHrdParameters(reader);
    bool vclHrd = reader.readBit() != 0;
    if (vclHrd) skipHrdParameters(reader);
    // low_delay_hrd_flag is present only when at least one of the two HRD blocks is.
    if (nalHrd || vclHrd) reader.readBit();  // low_delay_hrd_flag
    reader.readBit();                        // pic_struct_present_flag
    bitstreamRestrictionFlag = static_cast<int32_t>(reader.readBit());
    if (bitstreamRestrictionFlag) {
        reader.readBit();  // motion_vectors_over_pic_boundaries_flag
        for (int i = 0; i < 4; ++i) reader.readUe();
        uint32_t reorder = reader.readUe();
        // The reorder count is stored before the range check, so a rejected value still stays in
        // maxNumReorderFrames.
        maxNumReorderFrames = static_cast<int32_t>(reorder);
        reader.readUe();  // max_dec_frame_buffering
        if (reorder > 16) {
            printf("illegal num_reorder_frames %d\n", static_cast<int>(reorder));
            return false;
        }
    }
    return true;
}

int H264Frame::parsePps(const uint8_t* nal, int length) {
    std::vector<uint8_t> rbsp = rbspOf(nal, length);
    H264BitReader reader(rbsp.data(), static_cast<int>(rbsp.size()));
    uint32_t ppsId = reader.readUe();
    uint32_t spsId = reader.readUe();
    // Both ids are range-checked and then discarded. Only the flag after entropy_coding_mode_flag
    // is kept.
    if (ppsId >= 256 || spsId >= 32) {
        printf("invalid PPS (pps_id=%d sps_id=%d)\n", static_cast<int>(ppsId), static_cast<int>(spsId));
        return 0;
    }
    reader.readBit();  // entropy_coding_mode_flag
    bottomFieldPicOrderInFramePresentFlag = static_cast<int32_t>(reader.readBit());
    return 1;
}

int H264Frame::parseSliceHeader(const uint8_t* nal, int length) {
    if (length <= 2) return 0;
    int type = nalUnitType(nal, length);
    if (type < 1 || type > 5) return 0;
    int sliceFlag = 0;
    // For types 1, 2 and 5, sliceFlag becomes 1 as soon as any byte from index 3 to the end has
    // its top bit set.
    if (type == 1 || type == 2 || type == 5) {
        for (int i = 3; i < length; ++i) {
            if (nal[i] & 0x80) {
                sliceFlag = 1;
                break;
            }
        }
    }
    std::vector<uint8_t> rbsp = rbspOf(nal, length);
    H264BitReader reader(rbsp.data(), static_cast<int>(rbsp.size()));
    reader.readUe();  // first_mb_in_slice
    sliceType = static_cast<int32_t>(reader.readUe());
    slicePicParameterSetId = static_cast<int32_t>(reader.readUe());
    // slice_type values 5 to 9 repeat 0 to 4. Here P (0) and SP (3) count as P, B (1) as B, and I
    // (2) and SI (4) as I; out-of-range values give kNoPicture.
    switch (sliceType) {
    case 0: case 3: case 5: case 8: pictureKind = kPPicture; break;
    case 1: case 6: pictureKind = kBPicture; break;
    case 2: case 4: case 7: case 9: pictureKind = kIPicture; break;
    default: pictureKind = kNoPicture; break;
    }
    if (type == 5) pictureKind = kIPicture;
    return sliceFlag;
}

void H264Frame::keepParameterSet(const uint8_t* nal, int length, IoBuffer& store, IoBufferQueue& queue,
                                 int type) {
    // The one extra byte has room for the 0 put in front of a 3-byte start code, so the stored
    // copy always begins with 00 00 00 01.
    IoBuffer* copy = new IoBuffer(length + 1);
    if (startCodeLength(nal) == 3) copy->put(0);
    copy->putBytes(nal, length);
    // The store is replaced, not appended to; prepareAccessUnit inserts its contents as is.
    store.clear();
    store.putBytes(copy->array(), copy->limit());
    if (type == 7) {
        spsSeen = true;
        parseSps(copy->array(), copy->limit());
        // Without usable timing from the VUI, the frame rate defaults to numUnitsInTick 1 with
        // timeScale 25, or 50 when offsetForTopToBottomField is 0.
        if (numUnitsInTick == 0 || timeScale == 0) {
            numUnitsInTick = 1;
            timeScale = offsetForTopToBottomField != 0 ? 25 : 50;
            printf("default\n");
        }
    } else {
        ppsSeen = true;
        parsePps(copy->array(), copy->limit());
    }
    // The parameter set itself goes out in the queue too, ahead of the units that follow it.
    queue.push(copy);
}

int H264Frame::splitNalUnits(const uint8_t* data, int length, IoBufferQueue& queue) {
    // Bytes before the first start code are passed over. A buffer with no start code, or only four
    // bytes or fewer after one, yields nothing.
    int start = 0;
    while (length - start > 4 && !isStartCodeAt(data, length, start)) ++start;
    while (length - start > 4) {
        // The search starts 4 bytes on, so it cannot match the unit's own start code.
        int next = start + 4;
        while (next < length && !isStartCodeAt(data, length, next)) ++next;
        int end = length;
        // A 0 just before the next 00 00 01 is the first byte of a 4-byte start code, so it
        // belongs to the next unit. For example, with the next match at 100 and data[99] == 0,
        // this unit ends at 99.
        if (next < length) end = data[next - 1] == 0 ? next - 1 : next;
        const uint8_t* unit = data + start;
        int unitLength = end - start;
        if (unitLength > 4) {
            int type = nalUnitType(unit, unitLength);
            // Once both parameter sets are known, every unit longer than 4 bytes is copied with a
            // 4-byte start code. Before that, only the first SPS and the first PPS are kept, and
            // all other units are dropped.
            if (spsSeen && ppsSeen) {
                IoBuffer* copy = new IoBuffer(unitLength + 1);
                if (startCodeLength(unit) == 3) copy->put(0);
                copy->putBytes(unit, unitLength);
                queue.push(copy);
            } else if (!spsSeen && type == 7) {
                keepParameterSet(unit, unitLength, sps, queue, 7);
            } else if (!ppsSeen && type == 8) {
                keepParameterSet(unit, unitLength, pps, queue, 8);
            }
        }
        // The next unit starts exactly where this one ended, including any leading zero given to
        // it above.
        start = end;
    }
    return 0;
}

void H264Frame::prepareAccessUnit(IoBuffer& unit) {
    const uint8_t* data = unit.array();
    int length = unit.limit();
    bool hasSps = false;
    bool hasPps = false;
    bool hasDelimiter = false;
    for (int i = 0; i + 3 < length; ++i) {
        if (!isStartCodeAt(data, length, i)) continue;
        int type = data[i + 3] & 0x1F;
        hasSps = hasSps || type == 7;
        hasPps = hasPps || type == 8;
        hasDelimiter = hasDelimiter || type == 9;
        // This skips the rest of the 00 00 01 just matched, so its own bytes are not scanned
        // again.
        i += 2;
    }
    if (hasSps && hasPps && hasDelimiter) return;

    // The capacity covers the unit, the 6-byte delimiter and both stored parameter sets, the most
    // this can add.
    IoBuffer rebuilt(length + 6 + sps.limit() + pps.limit());
    if (!hasDelimiter) rebuilt.putBytes(kAccessUnitDelimiter, sizeof(kAccessUnitDelimiter));
    // pictureKind is whatever the last parseSliceHeader call set, so the access unit's slice has
    // to be parsed before this call.
    if (pictureKind == kIPicture) {
        if (!hasSps && sps.limit() > 0) rebuilt.putBytes(sps.array(), sps.limit());
        if (!hasPps && pps.limit() > 0) rebuilt.putBytes(pps.array(), pps.limit());
    }
    rebuilt.putBytes(data, length);
    // The unit is rewritten in place: it is cleared, then refilled from the rebuilt buffer.
    unit.clear();
    unit.putBytes(rebuilt.array(), rebuilt.limit());
}
