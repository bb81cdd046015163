#pragma once

#include "recording/MP4SegmentWriter.h"
#include "streams/IFileConsumer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class BaseMessage;
class ClientBroadcastStream;
class IoBuffer;
class RecordIndexManager;

// The MP4 recorder of a live stream. While the stream records it writes one numbered segment next to
// the target file (MP4SegmentWriter); when the recording stops it merges every segment of the target, and
// the target's old content, into the target with the movie box first (MP4SegmentMerge) and closes the
// record. A recording that is cut off (the stream closes, the server stops) leaves its segment for a
// later recorder of the same target, which adds the next segment and merges them all; the record index's
// recovery makes a recorder that is never started, whose stop only merges.
//
// Threads: pushMessage runs on the stream's delivering thread (for a published stream, the publisher's
// network worker) and only copies the message into the queue; the segment writer thread, started by
// start, writes the segment files. setStream and start run on the thread that starts the recording, stop
// on the registry's recorder thread: stop hands the end of the writer, the merge and the closing of the
// record to a finishing thread of the recorder, so the registry's thread never waits for the disk, and
// `finished` is set when that thread is done. The destructor joins both threads.
class MP4FileConsumer : public IFileConsumer {
public:
    // `index` (not owned) is told when the recording is merged.
    explicit MP4FileConsumer(RecordIndexManager& index);
    ~MP4FileConsumer() override;
    MP4FileConsumer(const MP4FileConsumer&) = delete;
    MP4FileConsumer& operator=(const MP4FileConsumer&) = delete;

    const char* getClassName() const override { return "MP4FileConsumer"; }
    // Queues copies of the stream's media; the timestamps reach the segment unchanged (no rebasing).
    void pushMessage(RTMPMessage* message, int liveId) override;
    // Ends the segment; unless the stream itself is closing (`closing`), merges the target's segments.
    void stop() override;
    // The decoder configurations come from the stream's codecs and the frames themselves.
    void setAudioConfig(AudioMessage*) override {}
    void setVideoConfig(VideoMessage*) override {}
    void setMetaData(NotifyMessage*) override {}
    void start() override;
    std::string getFileName() const override { return filePath; }

    // The record's end date once merged (set by the creator before stop); empty: the time of the merge.
    std::string endDate;

private:
    void queueVideo(ClientBroadcastStream& source, BaseMessage& body, const IoBuffer& payload);
    void queueAudio(ClientBroadcastStream& source, BaseMessage& body, const IoBuffer& payload);
    void enqueue(MP4MediaItem item);
    void writeSegments();
    void stopWriter();
    void finishThread();
    void convertToMp4();

    RecordIndexManager& index_;
    std::atomic<bool> accepting_{false};          // the segment is open: pushMessage queues
    std::atomic<bool> videoConfigQueued_{false};  // set by pushMessage, read by the writer
    bool audioConfigPresent_ = false;             // the delivering thread's

    std::mutex queueMutex_;
    std::condition_variable queueWake_;
    std::deque<MP4MediaItem> queue_;  // queueMutex_
    bool writerStopping_ = false;     // queueMutex_
    std::thread writerThread_;

    bool started_ = false;      // set by start; read by the finishing thread after the writer's join
    bool stopStarted_ = false;  // the registry's recorder thread only
    std::thread finishThread_;
};
