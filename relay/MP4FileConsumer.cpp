/*
 * Passes a job's samples through a queue to a writer thread that appends them to two side files;
 * close joins the writer and rebuilds the MP4 from those files. start opens both files and
 * launches the writer, and push only enqueues. writeLoop sends each sample by media kind to
 * storeVideo or storeAudio, which both end in storeSample. A single failed write keeps
 * writeFailed_ set for the rest of the run, and close then discards the side files instead of
 * rebuilding.
 */
#include "relay/MP4FileConsumer.h"

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "common/StartThread.h"
#include "media/H264Frame.h"
#include "netlib/IoBuffer.h"
#include "relay/AdtsHeader.h"
#include "relay/MP4Rebuild.h"

#include <cinttypes>
#include <cstring>

namespace relay {

MP4FileConsumer::MP4FileConsumer(std::string path) : path_(std::move(path)) {}

MP4FileConsumer::~MP4FileConsumer() {
    (void)close();
    // The queue is cleared only after close has joined the writer, so no thread still pops from
    // it.
    queue_.clear();
    if (index_ != nullptr) std::fclose(index_);
}

bool MP4FileConsumer::start(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps,
                            const std::vector<uint8_t>& audioConfig) {
    // A second start keeps the running writer and its files and ignores the new parameter sets.
    if (running_) return true;
    sps_ = sps;
    pps_ = pps;
    audioConfig_ = audioConfig;
    const std::string dataPath = path_ + ".data";
    if (!data_.open(dataPath.c_str(), false, false)) {
        logError("open %s error", dataPath.c_str());
        return false;
    }
    const std::string indexPath = path_ + ".box";
    index_ = std::fopen(indexPath.c_str(), "we");
    if (index_ == nullptr) {
        logError("open %s error", indexPath.c_str());
        (void)data_.close();
        return false;
    }
    // One parser for the whole stream: it keeps the first SPS and PPS, before which it gives no unit.
    parser_ = std::make_unique<H264Frame>();
    // Reset for each run, so a restarted consumer waits again for a key frame and reports a write
    // failure afresh.
    keyFrameSeen_ = false;
    writeFailed_ = false;
    // Set before the thread starts: writeLoop stops as soon as running_ is false.
    running_ = true;
    startThread(writer_, "MP4 writer", [this] { writeLoop(); });
    // On failure the files are closed and running_ is cleared, so that push deletes what it is
    // given.
    if (!writer_.joinable()) {
        running_ = false;
        std::fclose(index_);
        index_ = nullptr;
        (void)data_.close();
        return false;
    }
    return true;
}

void MP4FileConsumer::push(IoBuffer* packet) {
    if (packet == nullptr) return;
    // Nothing pops the queue before start or after close, so the buffer is freed here.
    if (!running_) {
        delete packet;
        return;
    }
    queue_.push(packet);
}

void MP4FileConsumer::writeLoop() {
    // Samples arrive from the job thread; writing them here keeps file output off that thread.
    try {
        // Asleep while the queue is empty; once close has cleared running_, what is queued is written.
        while (IoBuffer* packet = queue_.waitPop([this] { return !running_; })) {
            // Packets of any other kind are deleted unwritten.
            if (packet->mediaKind() == 1) {
                storeVideo(*packet);
            } else if (packet->mediaKind() == 2) {
                storeAudio(*packet);
            }
            delete packet;
        }
    } catch (const std::exception& error) {
        logError("MP4 writer of %s: %s", path_.c_str(), error.what());
    }
    sample_.clear();
    sample_.shrink_to_fit();
}

void MP4FileConsumer::storeVideo(const IoBuffer& packet) {
    IoBufferQueue units;
    H264Frame& frame = *parser_;
    frame.splitNalUnits(packet.array(), packet.limit(), units);
    sample_.clear();
    // Reset so that only this access unit's slice headers decide whether it is a key picture.
    frame.pictureKind = H264Frame::kNoPicture;
    while (IoBuffer* unit = units.pop()) {
        frame.parseSliceHeader(unit->array(), unit->limit());
        // The 4-byte start code becomes the unit's length.
        const uint32_t length = static_cast<uint32_t>(unit->limit() - 4);
        unit->putAt(0, static_cast<int>(length >> 24));
        unit->putAt(1, static_cast<int>(length >> 16));
        unit->putAt(2, static_cast<int>(length >> 8));
        unit->putAt(3, static_cast<int>(length));
        sample_.insert(sample_.end(), unit->array(), unit->array() + unit->limit());
        delete unit;
    }
    if (sample_.empty()) return;
    const int key = frame.pictureKind == H264Frame::kIPicture ? 1 : 0;
    if (key == 1) keyFrameSeen_ = true;
    if (!keyFrameSeen_) return;
    char line[128];
    // Produces, for example, "v1size=1000\ttime=40\t0" with pts before dts, the layout the rebuild
    // reads back.
    std::snprintf(line, sizeof(line), "v%dsize=%d\ttime=%" PRId64 "\t%" PRId64 "\n", key, static_cast<int>(sample_.size()),
                  packet.pts(), packet.dts());
    storeSample(line, sample_.data(), static_cast<int>(sample_.size()));
}

void MP4FileConsumer::storeAudio(const IoBuffer& packet) {
    const bool hasVideo = !sps_.empty() && !pps_.empty();
    if (hasVideo && !keyFrameSeen_) return;
    const int header = adtsHeaderLength(packet.array(), packet.limit());
    const int size = packet.limit() - header;
    if (size <= 0) return;
    char line[128];
    // Audio lines carry the frame's duration in samples twice, in the places where video lines
    // carry pts and dts.
    std::snprintf(line, sizeof(line), "a1size=%d\ttime=%d\t%d\n", size, audioSampleDuration_, audioSampleDuration_);
    storeSample(line, packet.array() + header, size);
}

void MP4FileConsumer::storeSample(const char* indexLine, const uint8_t* bytes, int size) {
    // Either file failing marks the run failed; the error is logged only on the first failure.
    if (!ServerUtil::writeFully(index_, indexLine, static_cast<int>(std::strlen(indexLine))) ||
        !data_.write(bytes, size)) {
        if (!writeFailed_) logError("write %s error", path_.c_str());
        writeFailed_ = true;
    }
}

bool MP4FileConsumer::close() {
    if (!running_) return true;
    running_ = false;
    // The writer is woken so that it drains the queue and exits; it is joined before the files it
    // writes are closed.
    queue_.wakeWaiters();
    if (writer_.joinable()) writer_.join();
    const bool indexClosed = std::fclose(index_) == 0;
    index_ = nullptr;
    const bool dataClosed = data_.close();
    if (writeFailed_ || !indexClosed || !dataClosed) {
        logError("%s not made: its samples could not all be written", path_.c_str());
        std::remove((path_ + ".data").c_str());
        std::remove((path_ + ".box").c_str());
        return false;
    }

    Mp4RebuildInput input;
    input.path = path_;
    input.sps = sps_;
    input.pps = pps_;
    input.audioConfig = audioConfig_;
    input.audioTimeScale = audioTimeScale_;
    input.audioSampleDuration = audioSampleDuration_;
    // A failed rebuild keeps the side files, so it can be tried again.
    if (!rebuildMp4(input)) return false;
    std::remove((path_ + ".data").c_str());
    std::remove((path_ + ".box").c_str());
    return true;
}

}  // namespace relay
