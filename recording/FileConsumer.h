#pragma once

#include "media/VideoFrameDropper.h"
#include "streams/IFileConsumer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class File64;
class FLVWriter;
class KeyFrameMeta;
class RecordIndexManager;
class BaseMessage;
class Tag;

// The FLV recorder of a live stream. Recording starts at a key frame; audio and data before the first
// recorded video frame of a stream that carries video are left out; timestamps start at 0 (or continue
// an appended file 30 ms after its last tag).
//
// Key-frame modes: 0 a plain FLV file, 1 the writer also keeps the "c.meta" index and the ".dec"/".adc"
// side files, 2 the finished file is rewritten with a "keyframes" table in its onMetaData.
//
// Threads: pushMessage runs on the stream's delivering thread (for a published stream, the publisher's
// network worker), which only queues the tags: a writer thread of the recorder's own, started by start,
// writes them, so that a slow disk never holds up the network. setStream, the set-up calls and start
// run on the thread that starts the recording; stop on the registry's recorder thread. stop hands the
// rest of the queue, the closing of the file, the rewrite and the closing of the record to a closing
// thread, so that the registry's thread (which holds its record mutex) never waits for the disk or the
// record index; the recorder must live until `finished` is set again, and its destructor joins both.
//
// While the disk stalls the queue stays under maxQueuedBytes: the delivering thread drops the tags that
// would pass it, and then every tag up to the next video key frame that fits (sequence headers always
// go), so the file plays on across the gap. One line is logged when an episode starts and one, with
// the number of tags dropped, when it ends.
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
    int64_t maxQueuedBytes = 32 << 20;

    // Tags dropped because the disk did not keep up. Safe from any thread.
    int64_t droppedTags() const { return droppedTags_; }
    // The bytes of the tags queued and not yet written. Safe from any thread.
    int64_t queuedBytes() const { return queuedBytes_; }

protected:
    // The writer thread calls it before it writes each batch of queued tags (a test stalls the disk
    // here).
    virtual void beforeWrite() {}

private:
    // Queues a tag for the writer thread; null asks only for the writer (the file's header tags).
    void enqueue(std::unique_ptr<Tag> tag);
    // False when the tag is dropped to keep the queue within its bound (the delivering thread's).
    bool admit(BaseMessage& body, int64_t size);
    void writerThread();
    void stopWriter();
    void openWriter();
    void finishAndClose();
    void closeThread();

    RecordIndexManager& index_;
    // The writer thread's: the output file, the writer and the stored header tags (and the closing
    // thread's once the writer thread has ended).
    std::unique_ptr<File64> file_;
    std::unique_ptr<FLVWriter> writer_;
    std::unique_ptr<Tag> metaDataTag_;
    std::unique_ptr<Tag> videoConfigTag_;
    std::unique_ptr<Tag> audioConfigTag_;
    std::unique_ptr<KeyFrameMeta> appendedIndex_;  // handed to the writer
    std::atomic<bool> recording_{false};           // the file is open: pushMessage queues tags

    // The delivering thread's.
    VideoFrameDropper dropper_;
    int64_t firstTimestamp_ = -1;
    bool videoSeen_ = false;
    bool writerAsked_ = false;
    bool dropping_ = false;          // waiting for a key frame that fits
    int64_t episodeDropped_ = 0;     // tags dropped since the episode began
    std::atomic<int64_t> droppedTags_{0};
    std::atomic<int64_t> queuedBytes_{0};

    int64_t appendOffset_ = 0;
    int64_t appendEndOffset_ = 0;
    std::atomic<int32_t> dataRate_{0};

    std::mutex queueMutex_;
    std::condition_variable queueWake_;
    std::deque<std::unique_ptr<Tag>> queue_;  // queueMutex_
    bool writerStopping_ = false;             // queueMutex_
    std::thread writerThread_;

    bool closeStarted_ = false;  // the registry's recorder thread only
    std::thread closeThread_;
};
