#pragma once

#include "common/DiskWriterPool.h"
#include "common/RefusedDrops.h"
#include "common/RoomWait.h"
#include "media/IConsumer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class AudioMessage;
class ClientBroadcastStream;
class NotifyMessage;
class VideoMessage;

// A recorder of a live stream (class names "FileConsumer" and "MP4FileConsumer"). Recording control
// creates it, fills in the fields below, attaches it to its stream (setStream), starts it, hands it the
// codec set-up the stream has already seen and subscribes it; the stream then pushes every message to it
// like to any consumer. When the recording ends the stream detaches it (setStream with null) and hands
// it to the registry's recorder book, whose thread calls stop and deletes it once it has finished.
// Like every consumer it is listed by one stream at a time, and it leaves that stream
// (ClientBroadcastStream::leaveAnyStream) before it is handed to the recorder book for deletion.
//
// A recorder writes through its writer on the shared disk writers (DiskWriterPool), a queue bounded by
// maxQueuedBytes and charged to the recordings' budget of all they hold (RecordingHoldBudget::shared). A
// recording that starts while earlier recorders still close or finish its file holds its writes
// (holdWrites, before start): what it queues waits in its writer, within the same bound, and
// is written once the recorder book lets it go on (releaseWrites). A recording's start holds them as well
// until its record is open (openInWriter), and leaves the file's folder and opening to the writer: what
// the stream sends while the disk or the record index does not answer waits in the writer likewise.
class IFileConsumer : public IConsumer {
public:
    ConsumerKind consumerKind() const override { return ConsumerKind::kRecorder; }
    // Finishes the file; may start background work (closing, re-indexing, conversion) that calls
    // markFinished when done. Called by the registry's recorder thread under its record mutex: it must
    // neither block for long nor call back into the recorder book.
    virtual void stop() = 0;
    // The decoder configurations and the metadata the stream had before the recorder joined; the
    // messages stay the caller's (a recorder copies what it keeps).
    virtual void setAudioConfig(AudioMessage* message) = 0;
    virtual void setVideoConfig(VideoMessage* message) = 0;
    virtual void setMetaData(NotifyMessage* message) = 0;
    // The stream the recorder is attached to (not owned); null detaches it. Called by the thread that
    // starts or stops the recording, never during a delivery.
    virtual void setStream(ClientBroadcastStream* attached) { stream = attached; }
    // Opens the file (one whose writes are held leaves that to its writer's first job): 0 when it is
    // open or left to the writer; otherwise the error (errno) of the opening, which the recorder leaves
    // to its caller to log (a split tries again and again while the file cannot be opened, and says so
    // once), and the recorder then records nothing. Other failures, and those of the writer's job, are
    // the recorder's own to log.
    virtual int start() = 0;
    // Undoes a start (that answered 0, with writes not held) whose recording is not begun after all: the
    // recorder, never subscribed, stopped or handed in, closes its file and removes what its start made,
    // which holds nothing yet. Its creator then takes it back and deletes it.
    virtual void abandon() = 0;
    // The file being written.
    virtual std::string getFileName() const = 0;

    // False from markFinishing until markFinished: stop's work is still running, and the recorder may
    // not be deleted yet. Safe from any thread.
    bool isFinished() const { return finished_.load(); }
    // Called by stop before it starts work that ends later.
    void markFinishing() { finished_ = false; }
    // Called when stop's work is done, on whichever thread did it; from then on the recorder may be
    // deleted, so the caller touches it no more. Runs the finish notice.
    void markFinished() {
        // Taken first: once finished_ is set the recorder may be deleted under this call.
        const std::function<void()> notice = finishNotice_;
        finished_ = true;
        if (notice) notice();
    }
    // What markFinished tells (the recorder book's thread, which then deletes the recorder instead of
    // looking again and again). Set before stop is called; may be empty.
    void setFinishNotice(std::function<void()> notice) { finishNotice_ = std::move(notice); }

    // Called by the recorder book, under its mutex, before the recorder is started: the recorder's writer
    // runs no job until releaseWrites. Neither blocks; virtual for the tests' stand-ins.
    virtual void holdWrites();
    // Called once the recorders listed before it for the file have let go of it, and once the record of a
    // recorder that opens in its writer is open; from any thread. The writer starts at the last release
    // of the holds taken (holdWrites, openInWriter).
    virtual void releaseWrites();
    // Whether holdWrites was called: start then leaves the opening of the file to the writer, and the file
    // that an earlier recorder has let go of is continued.
    bool writesHeld() const { return writesHeld_; }
    // Called by the creator before the recorder is listed or started: the writer holds its jobs until a
    // releaseWrites, and start leaves the making of the file's folder and its opening to the writer's
    // first job, so that a start waits for no disk; what the stream sends meanwhile waits in the writer.
    void openInWriter();
    // Whether the opening waits for the writer (openInWriter or holdWrites).
    bool opensInWriter() const { return writesHeld_ || openInWriter_; }
    // Since when (platform::realMonotonicMs) a file opened by the writer has waited for its opening; 0
    // once the writer's first job has run, or for a file opened by start. Safe from any thread.
    int64_t openingWaitsSinceMs() const { return openingWaitsSinceMs_.load(); }

    // What the writer's queue may hold (set by the creator before the recorder is listed or started).
    static constexpr int64_t kMaxQueuedBytes = RecordingHoldBudget::kRecorderQueueBytes;
    int64_t maxQueuedBytes = kMaxQueuedBytes;
    // Who feeds the recording, whose share of the recordings' budget its writer counts in
    // (ClientBroadcastStream::sourceAddress; set by the creator before the recorder is listed or started).
    std::string sourceAddress = RecordingHoldBudget::kServersOwn;
    // Items dropped because the disk did not keep up (or the file was not let go of in time). Safe from
    // the thread that started the recorder.
    int64_t droppedTags() const { return diskWriter_ ? diskWriter_->dropped() : 0; }
    // The bytes of the items queued and not yet written. Safe from the thread that started the recorder.
    int64_t queuedBytes() const { return diskWriter_ ? diskWriter_->queuedBytes() : 0; }
    // The other file systems that hold the disk threads its writer's jobs may wait for (see
    // DiskWriterPool::Writer::threadsHeldElsewhere). Safe from any thread once the recorder is started.
    std::vector<std::string> threadsHeldElsewhere() const {
        return diskWriter_ ? diskWriter_->threadsHeldElsewhere() : std::vector<std::string>();
    }

    // A recording's record may be opened after its recorder is listed and subscribed (recording control
    // queues it on the record index): awaitRecord, before the recorder is listed, says so. Until
    // recordOpened, recordIdNow is "" and a stop leaves the record's edits to whoever opens the record
    // (leaveRecordEditsToOpening). All three are safe from any thread; recordId itself is read by the
    // others once the record is open (the writer's jobs: its hold lasts until then).
    void awaitRecord();
    bool recordAwaited() const;
    std::string recordIdNow() const;
    // The record is open, with `id` (none: the index refused it, and recordId stays as it is): true when
    // a stop came meanwhile, whose edits of the record are then the caller's to make.
    bool recordOpened(const std::optional<std::string>& id);
    // Called by a stop: true while the record is being opened (its edits are then left to recordOpened).
    bool leaveRecordEditsToOpening();

    std::string recordId;
    // The start of the record that a recovery finishes (its createDate), for the line that says when its
    // media ends.
    std::string recordCreateDate;
    std::string appName;
    std::string streamName;
    std::string filePath;
    std::atomic<uint8_t> closing{0};   // set by StopRecording when the stream itself is closing
    bool playback = false;
    std::atomic<ClientBroadcastStream*> stream{nullptr};

protected:
    // The recorder's writer, made on first use (by start, by holdWrites, or by stop for a recorder that
    // never started), for the file filePath.
    DiskWriterPool::Writer& diskWriter();
    // Called by the writer's job that opens the file (whether or not it opened it).
    void markOpeningDone() { openingWaitsSinceMs_ = 0; }
    // The ERROR line of a recording whose file cannot be opened (`error`, errno): it waits for room on its
    // disk (`waitsForRoom`), or nothing is recorded.
    void sayNotOpened(int error, bool waitsForRoom) const;
    // The writer's: the opening of the recording's file failed with `error` (errno). For want of room the
    // recording waits for it (true): said once, and what comes meanwhile dropped as a refusing disk's is
    // (refusal_). Another error ends a wait under way (false): the recorder then records nothing more.
    bool waitsForRoom(int error);
    // For the recorders' destructors: their writer's jobs use their members, so they end first.
    void closeWriterAndWait() {
        if (diskWriter_) diskWriter_->closeAndWait();
    }

    // The writer's: the file waits for room to open (waitsForRoom).
    RoomWait roomWait_;
    // The writer's: the disk refused the last write, or the file waits for room to open.
    RefusedDrops refusal_{DiskWriterPool::Files::kRecording};

private:
    std::atomic<bool> finished_{true};
    std::function<void()> finishNotice_;
    std::unique_ptr<DiskWriterPool::Writer> diskWriter_;
    bool writesHeld_ = false;
    bool openInWriter_ = false;
    mutable std::mutex recordMutex_;      // recordId while the record opens, and the two flags below
    bool recordAwaited_ = false;          // recordMutex_
    bool stoppedBeforeRecord_ = false;    // recordMutex_
    std::atomic<int> holds_{0};  // holdWrites and openInWriter not yet released
    std::atomic<int64_t> openingWaitsSinceMs_{0};
};
