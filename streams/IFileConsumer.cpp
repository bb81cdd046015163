/*
 * Manages the recorder's lazily made disk writer and the count of holds that keep it from
 * starting. It also handles its wait for room on a full disk, and the record-opening handshake
 * between a stop and recordOpened, which recordMutex_ guards.
 */
#include "streams/IFileConsumer.h"

#include "common/Log.h"
#include "platform/Clock.h"

#include <cstring>
#include <utility>

DiskWriterPool::Writer& IFileConsumer::diskWriter() {
    if (!diskWriter_) {
        // The writer is created held when a hold is already counted, which is why holdWrites and
        // openInWriter increment holds_ before they call this.
        diskWriter_ = std::make_unique<DiskWriterPool::Writer>(
            DiskWriterPool::shared(), DiskWriterPool::Files::kRecording, filePath, maxQueuedBytes,
            holds_ > 0 ? DiskWriterPool::Writer::Start::kWhenLetGo : DiskWriterPool::Writer::Start::kAtOnce,
            &RecordingHoldBudget::shared(), sourceAddress);
    }
    return *diskWriter_;
}

void IFileConsumer::sayNotOpened(int error, bool waitsForRoom) const {
    logError("recording of %s/%s: %s cannot be opened (%s): %s", appName.c_str(), streamName.c_str(), filePath.c_str(),
             std::strerror(error),
             waitsForRoom ? "the recording waits for room on its disk and begins at a key frame once it has some"
                          : "nothing is recorded");
}

bool IFileConsumer::waitsForRoom(int error) {
    // Only the first refusal for room logs and begins the refusal count. Later ones just keep
    // waiting.
    switch (roomWait_.refused(error)) {
        case RoomWait::Refusal::kWaitBegins:
            sayNotOpened(error, true);
            refusal_.begin(filePath, queuedBytes());
            return true;
        case RoomWait::Refusal::kWaitGoesOn:
            return true;
        case RoomWait::Refusal::kNotForRoom:
            break;
    }
    refusal_.end(filePath, true);  // a wait for room that ends in an error no room mends
    return false;
}

void IFileConsumer::holdWrites() {
    writesHeld_ = true;
    ++holds_;
    (void)diskWriter();  // made held now, so that a release that comes before start finds it
}

void IFileConsumer::openInWriter() {
    openInWriter_ = true;
    ++holds_;
    openingWaitsSinceMs_ = platform::realMonotonicMs();
    (void)diskWriter();
}

void IFileConsumer::releaseWrites() {
    // The last of the holds lets the writer start; a release of a writer never held starts it as well.
    if (holds_.fetch_sub(1) > 1) return;
    holds_ = 0;
    if (diskWriter_) diskWriter_->startWriting();
}

void IFileConsumer::awaitRecord() {
    std::lock_guard<std::mutex> lock(recordMutex_);
    recordAwaited_ = true;
}

bool IFileConsumer::recordAwaited() const {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return recordAwaited_;
}

std::string IFileConsumer::recordIdNow() const {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return recordAwaited_ ? std::string() : recordId;
}

bool IFileConsumer::recordOpened(const std::optional<std::string>& id) {
    std::lock_guard<std::mutex> lock(recordMutex_);
    if (id) recordId = *id;
    recordAwaited_ = false;
    // Returns, and clears, whether a stop came while the record was awaited.
    return std::exchange(stoppedBeforeRecord_, false);
}

bool IFileConsumer::leaveRecordEditsToOpening() {
    std::lock_guard<std::mutex> lock(recordMutex_);
    // Only a stop during the wait is remembered. A stop after recordOpened leaves no mark.
    if (recordAwaited_) stoppedBeforeRecord_ = true;
    return recordAwaited_;
}
