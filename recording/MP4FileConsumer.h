#pragma once

#include "common/DiskWriterPool.h"
#include "common/PacedTaskPool.h"
#include "recording/MP4SegmentWriter.h"
#include "recording/RecordClosing.h"
#include "streams/IFileConsumer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
// event loop) and only copies the message into the queue of the recorder's writer on the shared
// disk-writer pool (DiskWriterPool), whose jobs write the segment files. start opens the segment, except
// for a recorder that opens in its writer or whose writes are held: its writer makes the folder and opens
// the segment once let go (numbered after an earlier recorder's). setStream and start run on the thread that starts the recording, stop on the registry's
// recorder thread: stop queues the end of the segment and the merge behind the items still queued, and
// the closing of the record follows on the blocking-job pool (RecordClosing), so the registry's thread
// never waits for the disk or the record index; the recorder is marked finished when that is done. The
// destructor waits for the writer's jobs.
//
// While the disk stalls the queue stays under maxQueuedBytes: the delivering thread drops the messages
// that would pass it, and then every message up to the next video key frame that fits (decoder
// configurations always go; a stream without video goes on with any audio frame). The segment then
// lacks that stretch: its video jumps in time from the last frame before the gap to that key frame,
// and its audio, whose samples carry no times, goes on straight after the audio before the gap, so
// that from there on it plays early against the video by the gap's length. One line is logged when an
// episode starts and one, with the number of messages dropped, when it ends.
//
// A disk that refuses a write (full, an I/O error) ends the segment there: an ERROR line names the file
// and the error, the messages after it are dropped up to the next key frame (any audio frame without
// video), and at each such frame the writer opens the next segment of the target and goes on there once
// the disk takes the frame; two lines say that the disk refused the messages and how many were dropped
// (the second one also when the recording ends first). A conf record the disk refuses ends the segment
// the same way, and the next segment gets the configurations taken from the stream. A first segment whose
// folder or files the disk has no room for (ENOSPC, EDQUOT) waits likewise (RoomWait): an ERROR line
// names the file and the error, and each key frame tries again, at most once a second, until the segment
// opens at one of them; another error ends the recording at once, with nothing recorded. The merge keeps
// the time lost between the two segments in the file, as the publisher's clock had it (MP4SegmentMerge).
// A merge that the disk has no room for is tried again every 15 seconds until it is done (or the recorder
// is deleted, when the server stops: the next start merges then); one ERROR line says so, with about how
// much room it needs, and one INFO line when it is merged, the tries between saying nothing.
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
    int start() override;
    void abandon() override;
    std::string getFileName() const override { return filePath; }

    // The record's end date once merged (set by the creator before stop); empty: the time of the merge.
    std::string endDate;
    // Made by the recovery of an unfinished record: its finish is logged (set by the creator).
    bool recovered = false;
    // Said at INFO once the record is finished (set by the creator); empty: nothing.
    std::string finishedLine;
    // Its stop marks the record stopped before the merge (set by the creator of a recorder that only
    // merges a recording that is over, whose record is still open).
    bool marksRecordStopped = false;

protected:
    // The writer calls it before it writes each queued message (a test stalls the disk here).
    virtual void beforeWrite() {}

private:
    // What the end of a recording does to its record.
    enum class RecordUpdate { kNone, kFinish, kRemoved, kRetry };

    void queueVideo(ClientBroadcastStream& source, BaseMessage& body, const IoBuffer& payload);
    void queueAudio(ClientBroadcastStream& source, BaseMessage& body, const IoBuffer& payload);
    void enqueue(MP4MediaItem item, DiskWriterPool::Writer::Item kind);
    // The writer's: an item while the disk refuses, dropped unless it is one the recording can go on from
    // in the next segment.
    void resumeOrDrop(const MP4MediaItem& item, DiskWriterPool::Writer::Item kind);
    void startRefusal(int error, const MP4MediaItem& item);
    // Makes the target's folder: 0, or the error (errno) of the first folder that could not be made.
    int makeFolder() const;
    // Opens the segment (start, or the held writer's first job): 0, or the error (errno) of its folder or
    // its files. The writer's jobs write it, and the last ends it, merges and hands on the closing of the
    // record.
    int openSegment();
    // The writer's: the opening of the recording's first segment failed with `error`. For want of room
    // the recording waits, its items dropped as a refusing disk's are and its key frames trying again;
    // another error ends it, unrecorded.
    void openingRefused(int error);
    void writeQueued(const MP4MediaItem& item, DiskWriterPool::Writer::Item kind);
    void finishRecording();
    // Plans the merge again, after a merge the disk had no room for, of about `needed` bytes.
    void retryMergeLater(int64_t needed);
    // Runs a step of the finishing; a failure is logged.
    void guarded(const std::function<void()>& step);
    // `needed`: for kRetry, about how many bytes the merge needs.
    RecordUpdate mergeSegments(int64_t* needed);
    void updateRecord(RecordUpdate update);

    RecordIndexManager& index_;
    std::atomic<bool> accepting_{false};          // the segment is open: pushMessage queues
    std::atomic<bool> videoConfigQueued_{false};  // set by pushMessage, read by the writer
    bool audioConfigPresent_ = false;             // the delivering thread's
    bool otherVideoCodecLogged_ = false;          // the delivering thread's: video not H.264 was said

    // The writer's jobs'; null until opened (or waiting for room to open), or after a failure.
    std::unique_ptr<MP4SegmentWriter> segment_;
    bool segmentOpened_ = false;                  // the writer's: a segment of this recorder has opened
    PacedTaskPool::TaskRef mergeRetry_;           // the writer's jobs', then the destructor's
    std::optional<int64_t> waitingForRoomSinceMs_;  // the writer's: when a merge was first refused for want of space
    std::string recoveredMediaEnd_;               // the writer's, then the closing's: for a recovery's line

    bool started_ = false;      // set by start: a second start does nothing
    bool stopStarted_ = false;  // the registry's recorder thread only
    RecordClosing recordClosing_;
};
