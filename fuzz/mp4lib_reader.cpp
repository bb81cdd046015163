// Feeds arbitrary bytes as an MP4 file to the MP4 file library's reader and asks it everything an
// appended recording's merge asks: the tracks, their configurations, every sample's times, size, sync
// flag and bytes. The reader works on files, so each input is written to a file of this process first.
#include "mp4lib/MP4FileReader.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const std::string& inputPath() {
    static const std::string path = [] {
        const char* folder = std::getenv("TMPDIR");
        std::string name = std::string(folder != nullptr ? folder : "/tmp") + "/zelk-fuzz-mp4lib-" +
                           std::to_string(getpid()) + ".mp4";
        std::atexit([] { std::remove(inputPath().c_str()); });
        return name;
    }();
    return path;
}

bool writeInput(const uint8_t* data, size_t size) {
    FILE* file = std::fopen(inputPath().c_str(), "wb");
    if (file == nullptr) return false;
    bool written = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20) || !writeInput(data, size)) return 0;
    mp4lib::MP4FileReader reader;
    if (!reader.Read(inputPath())) return 0;
    mp4lib::ByteString first;
    mp4lib::ByteString second;
    mp4lib::ByteString sample;
    for (mp4lib::TrackKind kind : {mp4lib::TrackKind::Video, mp4lib::TrackKind::Audio}) {
        mp4lib::TrackId track = reader.FindFirstTrack(kind);
        (void)reader.GetH264ParameterSets(track, &first, &second);
        (void)reader.GetTrackESConfiguration(track, &first);
        // Enough samples to walk every table of a small file, few enough to keep each run short.
        uint32_t count = reader.GetTrackNumberOfSamples(track);
        for (uint32_t id = 1; id <= count && id <= 4096; ++id) {
            mp4lib::MP4SampleInfo info;
            if (!reader.GetSampleInfo(track, id, &info)) continue;
            (void)reader.ConvertToMilliseconds(track, int64_t(info.time) + info.renderingOffset);
            (void)reader.ReadSample(track, id, &sample);
        }
    }
    return 0;
}
