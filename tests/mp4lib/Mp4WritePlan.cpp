/*
 * Turns a list of PlannedSample into a finished file through MP4File in the order the library
 * needs: tracks and sample tables first, FinishWrite for the moov, chunk offsets reset, the mdat
 * begun, each sample's bytes in plan order, and finally the co64 boxes rewritten with the real
 * offsets. sampleBytes is the shared source of sample content, so a test can recompute a sample's
 * bytes from its plan index and compare them with the file.
 */
#include "tests/mp4lib/Mp4WritePlan.h"

#include "mp4lib/MP4atom.h"

namespace mp4test {

using mp4lib::MP4File;
using mp4lib::TrackId;
using mp4lib::TrackKind;

const mp4lib::ByteString kSequenceParameterSet = {0x67, 0x42, 0xc0, 0x0a, 0xda, 0x10, 0x9b, 0x01, 0x10, 0x00, 0x00,
                                                  0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xc0, 0xf1, 0x22, 0x6a};
const mp4lib::ByteString kPictureParameterSet = {0x68, 0xce, 0x0f, 0xc8};
const mp4lib::ByteString kAudioSpecificConfig = {0x12, 0x10};

mp4lib::ByteString sampleBytes(size_t index, const PlannedSample& sample) {
    mp4lib::ByteString bytes(sample.size);
    // The pattern depends on the plan index so samples differ: index 2 starts with byte 62.
    for (uint32_t i = 0; i < sample.size; ++i) bytes[i] = uint8_t(index * 31 + i * 7 + (i >> 8));
    // Audio samples and video samples under 8 bytes stay pure filler.
    if (sample.kind != TrackKind::Video || sample.size < 8) return bytes;
    // The 4-byte big-endian length covers everything after itself: a 200-byte sample gives 196.
    uint32_t nalSize = sample.size - 4;
    bytes[0] = uint8_t(nalSize >> 24);
    bytes[1] = uint8_t(nalSize >> 16);
    bytes[2] = uint8_t(nalSize >> 8);
    bytes[3] = uint8_t(nalSize);
    bytes[4] = sample.sync ? 0x65 : 0x41;  // IDR slice, or non-IDR slice
    // first_mb_in_slice 0, slice_type 7 (I) or 5 (P), pic_parameter_set_id 0, as Exp-Golomb codes
    bytes[5] = sample.sync ? 0x88 : 0x9A;
    bytes[6] = sample.sync ? 0x84 : 0x00;
    return bytes;
}

namespace {

struct Tracks {
    TrackId video = mp4lib::kNoTrack;
    TrackId audio = mp4lib::kNoTrack;
};

bool addTrackFor(MP4File& file, TrackKind kind, Tracks* tracks) {
    if (kind == TrackKind::Video && tracks->video == mp4lib::kNoTrack) {
        const mp4lib::ByteString& sps = kSequenceParameterSet;
        // The SPS's second to fourth bytes are passed straight through, so the track's header
        // agrees with the parameter set it carries.
        tracks->video = file.AddH264VideoTrack(1000, 33, 64, 64, sps[1], sps[2], sps[3]);
        if (tracks->video == mp4lib::kNoTrack ||
            !file.AddH264SequenceParameterSet(tracks->video, sps.data(), sps.size()) ||
            !file.AddH264PictureParameterSet(tracks->video, kPictureParameterSet.data(), kPictureParameterSet.size())) {
            return false;
        }
        file.SetVideoProfileLevel(0x7F);
    }
    if (kind == TrackKind::Audio && tracks->audio == mp4lib::kNoTrack) {
        tracks->audio = file.AddAudioTrack(44100);
        if (tracks->audio == mp4lib::kNoTrack ||
            !file.SetTrackESConfiguration(tracks->audio, kAudioSpecificConfig.data(), kAudioSpecificConfig.size())) {
            return false;
        }
        file.SetAudioProfileLevel(2);
    }
    return true;
}

bool writeBothPasses(MP4File& file, const std::vector<PlannedSample>& plan) {
    Tracks tracks;
    // A movie timescale of 1000 keeps movie times in the same ms units as the video times.
    if (!file.SetTimeScale(1000)) return false;
    for (const PlannedSample& sample : plan) {
        if (!addTrackFor(file, sample.kind, &tracks)) return false;
        TrackId track = sample.kind == TrackKind::Video ? tracks.video : tracks.audio;
        if (!file.WriteSampleTables(track, sample.size, sample.time, sample.renderingOffset, sample.sync)) return false;
    }
    if (!file.FinishWrite()) return false;
    // The offset boxes are found once and kept through the data pass; for a track the plan lacks
    // the lookup uses kNoTrack, and the reset and rewrite of kNoTrack or null succeed.
    mp4lib::MP4atom* videoOffsets = file.FindTrackAtom(tracks.video, "mdia.minf.stbl.co64");
    mp4lib::MP4atom* audioOffsets = file.FindTrackAtom(tracks.audio, "mdia.minf.stbl.co64");
    // A track's offsets must be reset before any of its data is written, and the mdat must be
    // begun before the first WriteSampleData.
    if (!file.ResetChunkOffsets(tracks.video) || !file.ResetChunkOffsets(tracks.audio) || !file.BeginMdatWrite()) {
        return false;
    }
    for (size_t i = 0; i < plan.size(); ++i) {
        TrackId track = plan[i].kind == TrackKind::Video ? tracks.video : tracks.audio;
        mp4lib::ByteString bytes = sampleBytes(i, plan[i]);
        // The byte count must equal the size given in the table pass, or the write fails.
        if (!file.WriteSampleData(track, bytes.data(), plan[i].size)) return false;
    }
    // FinishMdatWrite fails if any planned sample was not written; only then are the offset boxes
    // rewritten.
    return file.FinishMdatWrite() && file.RewriteAtom(audioOffsets) && file.RewriteAtom(videoOffsets);
}

}  // namespace

std::string writeTwoPass(const std::string& path, const std::vector<PlannedSample>& plan) {
    MP4File file;
    if (!file.Create(path)) return file.GetLastError();
    bool written = writeBothPasses(file, plan);
    // The error is taken before Close, so the reason reported is that of the first failure.
    std::string error = file.GetLastError();
    bool closed = file.Close();
    // A write failure is reported in preference to a close failure, with a fixed text if the
    // library gave none.
    if (!written) return error.empty() ? "failed without a reason" : error;
    return closed ? "" : file.GetLastError();
}

}  // namespace mp4test
