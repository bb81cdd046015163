#pragma once

#include "common/File64.h"
#include "netlib/IoBufferQueue.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class H264Frame;
class IoBuffer;

namespace relay {

// The MP4 output of a job: while the job runs, a writer thread appends each sample to "<path>.data"
// (H.264 access units with 4-byte NAL lengths, raw AAC frames) and one line per sample to "<path>.box";
// close rebuilds the file at `path` from them through the MP4 library's two-pass moov-first path
// ([ftyp][moov][mdat]) and removes them. Video waits for the first key frame (audio too, unless the
// output has no video); audio frames lose an ADTS header they come with.
//
// The job thread calls start, push and close; the writer thread alone touches the side files until
// close has joined it. (The media server's recorder has a class of the same name; this one is the
// transfer program's.)
class MP4FileConsumer {
public:
    explicit MP4FileConsumer(std::string path);
    virtual ~MP4FileConsumer();
    MP4FileConsumer(const MP4FileConsumer&) = delete;
    MP4FileConsumer& operator=(const MP4FileConsumer&) = delete;

    // Samples per AAC frame and the audio sample rate; before start.
    void setAudioSampleDuration(int samples) { audioSampleDuration_ = samples; }
    void setAudioTimeScale(int rate) { audioTimeScale_ = rate; }

    // The parameter sets (SPS and PPS each with a 4-byte start code, the AudioSpecificConfig; empty when
    // the output has no such track) are kept, the side files created and the writer started. True at
    // once when running; false, with "open <file> error" logged, when a side file cannot be created.
    [[nodiscard]] bool start(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps,
                             const std::vector<uint8_t>& audioConfig);
    // Takes the buffer: an Annex-B access unit (media kind 1) or an AAC frame (kind 2) with its pts and
    // dts in ms. Deleted unwritten when the writer is not running.
    void push(IoBuffer* packet);
    // Stops the writer once it has written what was pushed, rebuilds the MP4 file and removes the side
    // files; true when the MP4 file is complete (or nothing was running). A rebuild that fails is logged,
    // leaves no MP4 file and keeps the side files. After a failed write of a side file no MP4 file is
    // made (its samples would sit at the wrong offsets) and the side files are removed; false.
    [[nodiscard]] bool close();

    const std::string& path() const { return path_; }

private:
    void writeLoop();
    void storeVideo(const IoBuffer& packet);
    void storeAudio(const IoBuffer& packet);
    void storeSample(const char* indexLine, const uint8_t* bytes, int size);

    std::string path_;
    std::vector<uint8_t> sps_;
    std::vector<uint8_t> pps_;
    std::vector<uint8_t> audioConfig_;
    int audioSampleDuration_ = 1024;
    int audioTimeScale_ = 44100;
    IoBufferQueue queue_;
    std::atomic<bool> running_{false};
    std::thread writer_;
    // The side files, written only by the writer thread while it runs.
    File64 data_;
    FILE* index_ = nullptr;
    std::unique_ptr<H264Frame> parser_;
    bool keyFrameSeen_ = false;
    bool writeFailed_ = false;
    std::vector<uint8_t> sample_;  // the access unit being assembled
};

}  // namespace relay
