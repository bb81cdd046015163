/*
 * Builds the FLV and MP4 recorders over a record index, copying the caller's append and key-frame
 * settings, and flags the recorders made for recovering unfinished records as recovered.
 */
#include "recording/RecorderFactory.h"

#include "recording/FileConsumer.h"
#include "recording/MP4FileConsumer.h"

std::unique_ptr<IFileConsumer> makeFlvRecorder(RecordIndexManager& index, bool append, int keyFrameMode) {
    auto recorder = std::make_unique<FileConsumer>(index);
    recorder->append = append;
    recorder->keyFrameMode = keyFrameMode;
    return recorder;
}

std::unique_ptr<IFileConsumer> makeMp4Recorder(RecordIndexManager& index) {
    return std::make_unique<MP4FileConsumer>(index);
}

std::unique_ptr<IFileConsumer> makeRecoveryRecorder(RecordIndexManager& index, bool mp4) {
    if (mp4) {
        auto recorder = std::make_unique<MP4FileConsumer>(index);
        recorder->recovered = true;
        return recorder;
    }
    auto recorder = std::make_unique<FileConsumer>(index);
    // An FLV recorder with key-frame mode 2 is the one case where markRecordStopped queues the
    // record's stop for an FLV, as it always does for MP4.
    recorder->keyFrameMode = 2;
    recorder->recovered = true;
    return recorder;
}
