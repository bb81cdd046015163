#pragma once

#include "media/VideoFrameDropper.h"
#include "streams/IFileConsumer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class File64;
class FLVWriter;
class KeyFrameMeta;
class RecordIndexManager;
class Tag;

// The FLV recorder of a live stream. Recording starts at a key frame; audio and data before the first
// recorded video frame of a stream that carries video are left out; timestamps start at 0 (or continue
// an appended file 30 ms after its last tag).
//
// Key-frame modes: 0 a plain FLV file, 1 the writer also keeps the "c.meta" index and the ".dec"/".adc"
// side files, 2 the finished file is rewritten with a "keyframes" table in its onMetaData.
//
// Threads: pushMessage runs on the stream's delivering thread; setStream, the set-up calls and start on
// the thread that starts the recording; stop on the registry's recorder thread. stop hands the closing
// of the file, the rewrite and the closing of the record to a thread of the recorder's own, so that the
// registry's thread (which holds its record mutex) never waits for the disk or the record index; the
// recorder must live until `finished` is set again, and its destructor joins that thread.
class FileConsumer : public IFileConsumer {
public:
    // `index` (not owned) is told when the recording is final.
    explicit FileConsumer(RecordIndexManager& index);
    ~FileConsumer() override;
    FileConsumer(const FileConsumer&) = delete;
    FileConsumer& operator=(const FileConsumer&) = delete;

    const char* getClassName() const override { return "FileConsumer"; }
    void pushMessage(RTMPMessage* message, int liveId) override;
    void stop() override;
    void setAudioConfig(AudioMessage* message) override;
    void setVideoConfig(VideoMessage* message) override;
    void setMetaData(NotifyMessage* message) override;
    // Notes the data rate of the stream it leaves before it takes the new one.
    void setStream(ClientBroadcastStream* attached) override;
    void start() override;
    std::string getFileName() const override { return filePath; }

    // Set by the creator before start.
    bool append = false;
    int keyFrameMode = 0;

private:
    void openWriter();
    void finishAndClose();
    void closeThread();

    RecordIndexManager& index_;
    std::mutex writeMutex_;                // the writer and the output file
    std::unique_ptr<File64> file_;         // writeMutex_ once recording
    std::unique_ptr<FLVWriter> writer_;    // writeMutex_
    VideoFrameDropper dropper_;
    std::unique_ptr<Tag> metaDataTag_;
    std::unique_ptr<Tag> videoConfigTag_;
    std::unique_ptr<Tag> audioConfigTag_;
    int64_t firstTimestamp_ = -1;
    int64_t appendOffset_ = 0;
    int64_t appendEndOffset_ = 0;
    bool videoSeen_ = false;
    std::atomic<int32_t> dataRate_{0};
    std::unique_ptr<KeyFrameMeta> appendedIndex_;  // handed to the writer
    bool closeStarted_ = false;  // the recorder thread only
    std::thread closeThread_;
};
