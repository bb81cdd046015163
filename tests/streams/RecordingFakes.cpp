#include "tests/streams/RecordingFakes.h"

#include "platform/Clock.h"

std::string FakeRecording::startRecording(ClientBroadcastStream& stream, const std::string& fileName) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("start " + fileName + (stream.m_recordAppend ? " append" : ""));
    stream.m_recordStatus = RecordStatus::kRecording;
    stream.m_recordStartTick = static_cast<uint64_t>(platform::nowMs());
    return fileName;
}

void FakeRecording::stopRecording(ClientBroadcastStream& stream, bool closing, bool markStopped) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stream.m_recordStatus != RecordStatus::kRecording) return;
    calls.push_back(std::string("stop ") + (closing ? "closing" : "-") + (markStopped ? " marked" : ""));
    stream.m_recordStatus = RecordStatus::kIdle;
}

std::vector<std::string> FakeRecording::takeCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> taken;
    taken.swap(calls);
    return taken;
}
