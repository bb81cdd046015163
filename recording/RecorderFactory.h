#pragma once

#include <memory>

class IFileConsumer;
class RecordIndexManager;

// The recorders that recording control and the recovery of unfinished recordings create.

// An FLV recorder ("FileConsumer") that closes its records in `index`.
std::unique_ptr<IFileConsumer> makeFlvRecorder(RecordIndexManager& index, bool append, int keyFrameMode);

// The MP4 recorder. The server has none yet: this is null, and a channel recording to MP4 records
// nothing (recording control logs it once per start).
std::unique_ptr<IFileConsumer> makeMp4Recorder();
