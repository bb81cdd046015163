#include "tests/streams/RecordingFakes.h"

#include "platform/Clock.h"

std::string FakeRecording::startRecording(ClientBroadcastStream& stream, const std::string& fileName) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("start " + fileName + (stream.appendsRecord() ? " append" : ""));
    stream.setRecordStatus(RecordStatus::kRecording);
    stream.setRecordStartTick(static_cast<uint64_t>(platform::nowMs()));
    return fileName;
}

void FakeRecording::stopRecording(ClientBroadcastStream& stream, bool closing, bool markStopped) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stream.recordStatus() != RecordStatus::kRecording) return;
    calls.push_back(std::string("stop ") + (closing ? "closing" : "-") + (markStopped ? " marked" : ""));
    stream.setRecordStatus(RecordStatus::kIdle);
}

std::vector<std::string> FakeRecording::takeCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> taken;
    taken.swap(calls);
    return taken;
}
