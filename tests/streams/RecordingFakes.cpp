/*
 * Implements the recording-control fake: each start, stop or split asked of it is noted as a line
 * of text under its mutex, and moves the stream's record status, start tick or file as a real
 * control would, so tests can check both the calls and the stream. Each note goes to two lists:
 * calls, which takeCalls empties, and byStream_, which callsOn filters by stream name and never
 * empties.
 */
#include "tests/streams/RecordingFakes.h"

#include "platform/Clock.h"
#include "tests/support/ThreadCount.h"

std::string FakeRecording::startRecording(ClientBroadcastStream& stream, const std::string& fileName) {
    std::lock_guard<std::mutex> lock(mutex);
    note(stream, "start " + fileName + (stream.appendsRecord() ? " append" : ""));
    stream.setRecordStatus(RecordStatus::kRecording);
    stream.setRecordStartTick(static_cast<uint64_t>(platform::nowMs()));
    return fileName;
}

void FakeRecording::stopRecording(ClientBroadcastStream& stream, bool closing, bool markStopped) {
    std::lock_guard<std::mutex> lock(mutex);
    // A stream that is not recording adds no note, so repeated stops of one recording are noted
    // once.
    if (stream.recordStatus() != RecordStatus::kRecording) return;
    note(stream, std::string("stop ") + (closing ? "closing" : "-") + (markStopped ? " marked" : ""));
    stream.setRecordStatus(RecordStatus::kIdle);
}

void FakeRecording::splitRecording(ClientBroadcastStream& stream, const std::string& fileName, bool markStopped,
                                   std::function<void(const std::string& refusal)> done) {
    std::string refusal;
    {
        std::lock_guard<std::mutex> lock(mutex);
        note(stream, "split " + fileName + (markStopped ? " marked" : ""));
        // Refusals are used one per split, in order; once the deque is empty the refusal stays ""
        // and the split goes on, so {"r", "r", ""} refuses two splits and lets the third go on.
        if (!splitRefusals.empty()) {
            refusal = splitRefusals.front();
            splitRefusals.pop_front();
        }
        if (refusal.empty()) {
            // As the real control does: the recording goes on in the new file.
            stream.setRecordStartTick(static_cast<uint64_t>(platform::nowMs()));
            stream.setRecordFile(fileName);
        }
    }
    // done runs after the lock is released, so a callback that calls back into this non-recursive
    // mutex's owner cannot deadlock.
    done(refusal);
}

void FakeRecording::note(const ClientBroadcastStream& stream, std::string text) {
    calls.push_back(text);
    // The thread name is read here, on the caller's thread, which is why note runs inside each
    // call rather than later.
    byStream_.push_back({stream.getName(), {std::move(text), testsupport::currentThreadName(), &stream}});
}

std::vector<std::string> FakeRecording::takeCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> taken;
    // The swap hands back every call so far and leaves the list empty, so each takeCalls sees only
    // the calls since the one before.
    taken.swap(calls);
    return taken;
}

std::vector<FakeRecording::Call> FakeRecording::callsOn(const std::string& streamName) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Call> found;
    for (const auto& [name, call] : byStream_) {
        if (name == streamName) found.push_back(call);
    }
    return found;
}
