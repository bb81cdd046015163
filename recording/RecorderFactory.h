#pragma once

#include <memory>

class IFileConsumer;
class RecordIndexManager;

// The recorders that recording control and the recovery of unfinished recordings create.

// An FLV recorder ("FileConsumer") that closes its records in `index`.
std::unique_ptr<IFileConsumer> makeFlvRecorder(RecordIndexManager& index, bool append, int keyFrameMode);

// An MP4 recorder ("MP4FileConsumer") that closes its records in `index`.
std::unique_ptr<IFileConsumer> makeMp4Recorder(RecordIndexManager& index);
