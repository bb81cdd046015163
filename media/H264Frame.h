#pragma once

#include "netlib/IoBuffer.h"

#include <cstdint>

class IoBufferQueue;

// Looks into H.264 Annex-B byte streams (NAL units behind 00 00 01 or 00 00 00 01 start codes): splits
// access units into NAL units, keeps and parses the first SPS and PPS of the stream, classifies pictures
// by their slice type, and makes an access unit self-contained for MPEG-TS (delimiter, and SPS and PPS
// before I pictures). Bad parameter sets are reported on the standard output and leave the fields read
// so far in place. One object per stream; not synchronised.
class H264Frame {
public:
    enum PictureKind { kNoPicture = 0, kIPicture = 2, kPPicture = 4, kBPicture = 8 };

    H264Frame();
    virtual ~H264Frame();
    H264Frame(const H264Frame&) = delete;
    H264Frame& operator=(const H264Frame&) = delete;

    // NAL unit type after the start code at `startCode`; `length` bytes are readable there. -1 when the
    // bytes cannot hold a start code and a header byte.
    static int nalUnitType(const uint8_t* startCode, int length);
    // Appends a copy (with a 4-byte start code) of every NAL unit to `queue`, dropping the units that come
    // before both parameter sets have been seen. Returns 0.
    int splitNalUnits(const uint8_t* data, int length, IoBufferQueue& queue);
    // One NAL unit with its start code; returns the slice flag (0 or 1) and sets the picture kind.
    int parseSliceHeader(const uint8_t* nal, int length);
    // Rewrites one Annex-B access unit in place (delimiter; stored SPS/PPS before an I picture).
    void prepareAccessUnit(IoBuffer& unit);
    // One NAL unit with its start code: 1 parsed, 0 invalid, -1 (SPS only) for an empty input.
    int parseSps(const uint8_t* nal, int length);
    int parsePps(const uint8_t* nal, int length);

    bool spsSeen = false;
    bool ppsSeen = false;
    IoBuffer sps;
    IoBuffer pps;
    int pictureKind = kNoPicture;

    int32_t profileIdc = 0;
    int32_t log2MaxFrameNum = 0;
    int32_t picOrderCntType = 0;
    int32_t offsetForTopToBottomField = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t frameMbsOnlyFlag = 0;
    int32_t frameCroppingFlag = 0;
    int32_t vuiParametersPresentFlag = 0;
    int32_t sarNumerator = 0;
    int32_t sarDenominator = 0;
    int32_t timingInfoPresentFlag = 0;
    int32_t numUnitsInTick = 0;
    int32_t timeScale = 0;
    int32_t fixedFrameRateFlag = 0;
    int32_t bitstreamRestrictionFlag = 0;
    int32_t maxNumReorderFrames = 0;
    int32_t seqScalingMatrixPresentFlag = 0;

    int32_t bottomFieldPicOrderInFramePresentFlag = 0;

    int32_t sliceType = 0;
    int32_t slicePicParameterSetId = 0;

private:
    bool parseVui(class H264BitReader& reader);
    void keepParameterSet(const uint8_t* nal, int length, IoBuffer& store, IoBufferQueue& queue, int type);
};
