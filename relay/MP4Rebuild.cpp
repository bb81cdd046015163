#include "relay/MP4Rebuild.h"

#include "common/Log.h"
#include "media/H264Frame.h"
#include "mp4lib/MP4File.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace relay {

namespace {

constexpr int kLineBytes = 1024;
constexpr size_t kStartCode = 4;
constexpr uint8_t kVisualProfileLevel = 0x7F;

struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileClose>;

// One line of the index: "v<key>size=<n>\ttime=<pts>\t<dts>" or "a1size=<n>\ttime=<d>\t<d>".
struct IndexLine {
    char kind = 0;
    bool key = false;
    uint32_t size = 0;
    int64_t first = 0;   // video: pts; audio: duration
    int64_t second = 0;  // video: dts; audio: duration
};

// Beyond any time a job writes (about 49 years at 90 kHz), so that a damaged line's times cannot overflow
// the sums and differences the tables make of them.
constexpr long long kMaxIndexTime = 1LL << 47;

// The next whole line; false at the end or at a torn or unreadable line.
bool readLine(FILE* index, IndexLine& line) {
    char text[kLineBytes];
    if (std::fgets(text, sizeof(text), index) == nullptr) return false;
    if (std::strchr(text, '\n') == nullptr) return false;  // torn by a crash, or no line of ours
    int key = 0;
    int size = 0;
    long long first = 0;
    long long second = 0;
    char kind = 0;
    if (std::sscanf(text, "%c%dsize=%d\ttime=%lld\t%lld", &kind, &key, &size, &first, &second) != 5) return false;
    if ((kind != 'v' && kind != 'a') || size <= 0) return false;
    // Compared as they are: a number past the type's range reads as its least value, whose absolute
    // value does not exist.
    auto written = [](long long time) { return time >= -kMaxIndexTime && time <= kMaxIndexTime; };
    if (!written(first) || !written(second)) return false;
    line = IndexLine{kind, key == 1, static_cast<uint32_t>(size), first, second};
    return true;
}

class Rebuild {
public:
    explicit Rebuild(const Mp4RebuildInput& input) : input_(input) {}

    // Whether the output file was opened (and so emptied) by this rebuild.
    bool created() const { return created_; }

    bool run() {
        const std::string dataPath = input_.path + ".data";
        const std::string indexPath = input_.path + ".box";
        File data(std::fopen(dataPath.c_str(), "rbe"));
        struct stat dataInfo {};
        if (!data || ::fstat(fileno(data.get()), &dataInfo) != 0) return openFailed(dataPath);
        File index(std::fopen(indexPath.c_str(), "re"));
        if (!index) return openFailed(indexPath);

        if (!file_.Create(input_.path)) return libraryFailed();
        created_ = true;
        if (!file_.SetTimeScale(1000)) return libraryFailed();
        const uint64_t samples = tablePass(index.get(), static_cast<uint64_t>(dataInfo.st_size));
        if (!ok_) return false;
        if (!file_.FinishWrite()) return libraryFailed();
        mp4lib::MP4atom* audioOffsets = file_.FindTrackAtom(audio_, "mdia.minf.stbl.co64");
        mp4lib::MP4atom* videoOffsets = file_.FindTrackAtom(video_, "mdia.minf.stbl.co64");
        if (!file_.ResetChunkOffsets(audio_) || !file_.ResetChunkOffsets(video_) || !file_.BeginMdatWrite()) {
            return libraryFailed();
        }
        std::rewind(index.get());
        if (!dataPass(index.get(), data.get(), samples)) return false;
        if (!file_.FinishMdatWrite() || !file_.RewriteAtom(audioOffsets) || !file_.RewriteAtom(videoOffsets) ||
            !file_.Close()) {
            return libraryFailed();
        }
        return true;
    }

private:
    // Enters every sample into the tables up to the first torn line or the end of ".data"; the count of
    // lines taken (those without a track included, whose bytes the data pass skips).
    uint64_t tablePass(FILE* index, uint64_t dataSize) {
        uint64_t taken = 0;
        uint64_t bytes = 0;
        IndexLine line;
        while (readLine(index, line) && bytes + line.size <= dataSize) {
            if (line.kind == 'a') {
                if (audio_ == mp4lib::kNoTrack && !input_.audioConfig.empty() && !addAudioTrack()) return 0;
                if (audio_ != mp4lib::kNoTrack && !file_.WriteSampleTables(audio_, line.size, line.second, 0, true)) {
                    libraryFailed();
                    return 0;
                }
            } else {
                if (video_ == mp4lib::kNoTrack && hasVideo() && !addVideoTrack()) return 0;
                if (video_ != mp4lib::kNoTrack &&
                    !file_.WriteSampleTables(video_, line.size, line.second, line.first - line.second, line.key)) {
                    libraryFailed();
                    return 0;
                }
            }
            bytes += line.size;
            ++taken;
        }
        return taken;
    }

    bool dataPass(FILE* index, FILE* data, uint64_t lines) {
        std::vector<uint8_t> buffer(kLineBytes);
        IndexLine line;
        for (uint64_t i = 0; i < lines; ++i) {
            if (!readLine(index, line)) return failed("index of " + input_.path + " changed during the rebuild");
            if (buffer.size() < line.size) buffer.resize(static_cast<size_t>(line.size) * 2);
            if (std::fread(buffer.data(), 1, line.size, data) != line.size) {
                return failed("data of " + input_.path + " ended early");
            }
            const mp4lib::TrackId track = line.kind == 'v' ? video_ : audio_;
            if (track != mp4lib::kNoTrack && !file_.WriteSampleData(track, buffer.data(), line.size)) {
                return libraryFailed();
            }
        }
        return true;
    }

    bool hasVideo() const { return input_.sps.size() > kStartCode + 3 && input_.pps.size() > kStartCode; }

    bool addAudioTrack() {
        audio_ = file_.AddAudioTrack(static_cast<uint32_t>(input_.audioTimeScale));
        if (audio_ == mp4lib::kNoTrack ||
            !file_.SetTrackESConfiguration(audio_, input_.audioConfig.data(), input_.audioConfig.size())) {
            logDebug("add audio track failed");
            return failed("");
        }
        return true;
    }

    bool addVideoTrack() {
        H264Frame parser;
        (void)parser.parseSps(input_.sps.data(), static_cast<int>(input_.sps.size()));
        const uint8_t* sps = input_.sps.data() + kStartCode;
        video_ = file_.AddH264VideoTrack(1000, 1000 / 30, static_cast<uint16_t>(parser.width),
                                         static_cast<uint16_t>(parser.height), sps[1], sps[2], sps[3]);
        if (video_ == mp4lib::kNoTrack ||
            !file_.AddH264SequenceParameterSet(video_, sps, input_.sps.size() - kStartCode) ||
            !file_.AddH264PictureParameterSet(video_, input_.pps.data() + kStartCode, input_.pps.size() - kStartCode)) {
            logDebug("add video track failed");
            return failed("");
        }
        file_.SetVideoProfileLevel(kVisualProfileLevel);
        return true;
    }

    bool libraryFailed() { return failed(file_.GetLastError()); }

    bool openFailed(const std::string& path) {
        logError("open %s error", path.c_str());
        return failed("");
    }

    // Logs what went wrong (when there is a text) and marks the rebuild failed.
    bool failed(const std::string& reason) {
        if (!reason.empty()) logError("rebuild of %s failed: %s", input_.path.c_str(), reason.c_str());
        ok_ = false;
        return false;
    }

    const Mp4RebuildInput& input_;
    mp4lib::MP4File file_;
    mp4lib::TrackId audio_ = mp4lib::kNoTrack;
    mp4lib::TrackId video_ = mp4lib::kNoTrack;
    bool ok_ = true;
    bool created_ = false;
};

}  // namespace

bool rebuildMp4(const Mp4RebuildInput& input) {
    bool done = false;
    bool created = false;
    {
        Rebuild rebuild(input);
        done = rebuild.run();
        created = rebuild.created();
    }
    // The library's file is closed by now; a partial file is no MP4 worth keeping. One that the rebuild
    // could not open (a reader such as the server holds it) is still the earlier, whole file: it stays.
    if (!done && created) std::remove(input.path.c_str());
    return done;
}

}  // namespace relay
