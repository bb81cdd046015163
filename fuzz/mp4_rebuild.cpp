// The rebuild of a transfer job's MP4 output from the side files a job leaves, killed or not: the index
// "<path>.box" (one line per sample, read up to a torn line or to where "<path>.data" would fall short)
// and the samples "<path>.data", made into [ftyp][moov][mdat] by the MP4 library's two passes with the
// job's parameter sets. Whatever the files hold, the rebuild ends with a whole MP4 file or none.
//
// Input: a flags byte (bit 0: the job had video, whose SPS and PPS follow; bit 1: it had audio, whose
// AudioSpecificConfig follows; bits 2-4: the audio time scale, an index into kTimeScales), a 16-bit
// audio sample duration, then the SPS, the PPS and the audio configuration as present (each an 8-bit
// length and its bytes, the SPS and PPS without their start code), a 16-bit length and the index's
// text, and the data file's bytes to the end. Numbers are big-endian; what the input lacks reads as
// empty.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/InputFields.h"
#include "fuzz/ProgramFolder.h"
#include "relay/MP4Rebuild.h"

namespace {

const int kTimeScales[] = {44100, 48000, 22050, 8000, 90000, 1, 0, 0x7FFFFFFF};

// A parameter set as the job keeps it: with a 4-byte start code.
std::vector<uint8_t> withStartCode(const std::string& set) {
    std::vector<uint8_t> out = {0, 0, 0, 1};
    out.insert(out.end(), set.begin(), set.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzzsupport::ProgramFolder folder(fuzzsupport::ProgramFolder::Files{});
    static const std::string path = folder.path() + "job.mp4";
    if (size > (1 << 20)) return 0;
    fuzzsupport::InputFields fields(data, size);
    const uint32_t flags = fields.number(1);
    relay::Mp4RebuildInput input;
    input.path = path;
    input.audioTimeScale = kTimeScales[(flags >> 2) & 7];
    input.audioSampleDuration = static_cast<int>(fields.number(2));
    if ((flags & 1) != 0) {
        input.sps = withStartCode(fields.bytes(fields.number(1)));
        input.pps = withStartCode(fields.bytes(fields.number(1)));
    }
    if ((flags & 2) != 0) {
        const std::string config = fields.bytes(fields.number(1));
        input.audioConfig.assign(config.begin(), config.end());
    }
    const std::string index = fields.bytes(fields.number(2));
    folder.write("job.mp4.box", index);
    folder.write("job.mp4.data", fields.rest());
    (void)relay::rebuildMp4(input);
    for (const char* ending : {"", ".box", ".data"}) std::remove((path + ending).c_str());
    return 0;
}
