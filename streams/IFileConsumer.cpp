#include "streams/IFileConsumer.h"

DiskWriterPool::Writer& IFileConsumer::diskWriter() {
    if (!diskWriter_) {
        diskWriter_ = std::make_unique<DiskWriterPool::Writer>(
            DiskWriterPool::shared(), DiskWriterPool::Files::kRecording, filePath, maxQueuedBytes,
            writesHeld_ ? DiskWriterPool::Writer::Start::kWhenLetGo : DiskWriterPool::Writer::Start::kAtOnce);
    }
    return *diskWriter_;
}

void IFileConsumer::holdWrites() {
    writesHeld_ = true;
    (void)diskWriter();  // made held now, so that a release that comes before start finds it
}

void IFileConsumer::releaseWrites() {
    if (diskWriter_) diskWriter_->startWriting();
}
