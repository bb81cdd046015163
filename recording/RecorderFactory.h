#pragma once

#include <memory>

class IFileConsumer;
class RecordIndexManager;

// The recorders that recording control and the recovery of unfinished recordings create.

// An FLV recorder ("FileConsumer") that closes its records in `index`.
std::unique_ptr<IFileConsumer> makeFlvRecorder(RecordIndexManager& index, bool append, int keyFrameMode);

// An MP4 recorder ("MP4FileConsumer") that closes its records in `index`.
std::unique_ptr<IFileConsumer> makeMp4Recorder(RecordIndexManager& index);

// The recorder that finishes the file of an unfinished record (never started: its stop only merges an
// MP4 or rewrites an FLV with its key frames) and says when the record is finished.
std::unique_ptr<IFileConsumer> makeRecoveryRecorder(RecordIndexManager& index, bool mp4);
