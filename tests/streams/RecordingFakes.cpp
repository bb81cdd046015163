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

std::string FakeRecording::splitRecording(ClientBroadcastStream& stream, const std::string& fileName,
                                          bool markStopped) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("split " + fileName + (markStopped ? " marked" : ""));
    if (!splitRefusals.empty()) {
        const std::string refusal = splitRefusals.front();
        splitRefusals.pop_front();
        if (!refusal.empty()) return refusal;
    }
    stream.setRecordStartTick(static_cast<uint64_t>(platform::nowMs()));
    return "";
}

std::vector<std::string> FakeRecording::takeCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> taken;
    taken.swap(calls);
    return taken;
}
