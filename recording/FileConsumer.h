#pragma once

#include "common/DiskWriterPool.h"
#include "media/VideoFrameDropper.h"
#include "recording/RecordClosing.h"
#include "streams/IFileConsumer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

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
// event loop), which only queues the tags: the recorder's writer on the shared disk-writer pool
// (DiskWriterPool) writes them, so that a slow disk never holds up the network. setStream, the set-up
// calls and start run on the thread that starts the recording; stop on the registry's recorder thread.
// start opens the file, except for a recorder that opens in its writer (a recording's start, whose record
// is opened meanwhile) or whose writes are held (an earlier recorder still closes or finishes the file):
// its writer makes the file's folder and opens the file as its first job once let go, and the tags queued
// meanwhile follow; a held one goes on at the file's end (appending) rather than write over what the
// earlier recorder left.
// stop queues the closing of the file and the rewrite behind the tags still queued, and the closing of
// the record follows on the blocking-job pool (RecordClosing), so that the registry's thread (which
// holds its record mutex) never waits for the disk or the record index; the recorder must live until it
// is marked finished again, and its destructor waits for the writer's jobs. A new file that no tag
// reached (the stream sent no media before the stop) is removed, and its record closed as removed.
//
// While the disk stalls the queue stays under maxQueuedBytes: the delivering thread drops the tags that
// would pass it, and then every tag up to the next video key frame that fits (sequence headers always
// go), so the file plays on across the gap. One line is logged when an episode starts and one, with
// the number of tags dropped, when it ends. A disk that refuses a write (full, a file-size limit) is
// treated the same way by the writer: an ERROR line names the file and the error, the file ends on its
// last whole tag, and the tags after it are dropped up to the next key frame the disk takes, with two
// lines that say the disk refused them (the second one also when the recording ends first); the
// header's duration counts only what the file holds. A file whose opening in the writer the disk refuses
// for want of room (its folder or the file cannot be made, an earlier file cannot be moved aside) waits
// for room likewise (RoomWait): an ERROR line names the file and the error, the tags are dropped, and
// each key frame tries the opening again, at most once a second, until the file opens at one of them,
// with the name and the times its publication gave it; a configuration meanwhile heads the file. Any
// other error of the opening ends the recording at once, with nothing recorded.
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
    int start() override;
    void abandon() override;
    std::string getFileName() const override { return filePath; }

    // Set by the creator before start.
    bool append = false;
    int keyFrameMode = 0;
    // Made by the recovery of an unfinished record: its finish is logged (set by the creator).
    bool recovered = false;

protected:
    // The writer calls it before it writes each queued tag (a test stalls the disk here).
    virtual void beforeWrite() {}

private:
    // Opens the file (on the thread that starts the recording, or as the held writer's first job): goes
    // on at the end of an earlier recording when appending, and leaves a file that cannot be read now
    // as it is and unrecorded. 0 when open; otherwise the error (errno), logged here (by the first try of
    // a wait for room only) except for the failed opening of the file itself.
    int openFile();
    // The writer's: its opening failed with `error`. For want of room the recording waits, its tags
    // dropped as a refusing disk's are; another error ends it, unrecorded.
    void openingRefused(int error);
    // The writer's, while the file waits for room: the file opened now, at the key frame `tag`, which is
    // then written after the header tags. Until then the newest decoder configurations are kept for the
    // file's head, and the other tags are dropped.
    bool openedAfterWait(const std::shared_ptr<Tag>& tag, DiskWriterPool::Writer::Item item);
    // How the queue's bound treats the tag of `body` (the delivering thread's).
    DiskWriterPool::Writer::Item itemOf(BaseMessage& body) const;
    // The writer's job for a queued tag, whose time it moves on by the append offset; null writes only
    // the file's header tags.
    void writeQueued(const std::shared_ptr<Tag>& tag, DiskWriterPool::Writer::Item item);
    // The writer's: one tag into the file, or dropped while the disk refuses and the tag is no place the
    // file can go on from.
    void writeToFile(const Tag& tag, DiskWriterPool::Writer::Item item);
    void openWriter();
    void finishAndClose();
    // The writer's last job: finishes the file, then hands on the closing of the record.
    void closeRecording();

    RecordIndexManager& index_;
    // The writer's jobs': the output file, the writer and the stored header tags.
    std::unique_ptr<File64> file_;
    std::unique_ptr<FLVWriter> writer_;
    std::shared_ptr<Tag> metaDataTag_;
    std::shared_ptr<Tag> videoConfigTag_;
    std::shared_ptr<Tag> audioConfigTag_;
    std::unique_ptr<KeyFrameMeta> appendedIndex_;  // handed to the writer
    // The file is open, or opens as the writer's first job: pushMessage queues tags.
    std::atomic<bool> recording_{false};
    bool opened_ = false;                          // openFile's, then the writer's: the file was opened

    // The delivering thread's.
    VideoFrameDropper dropper_;
    int64_t firstTimestamp_ = -1;
    bool videoSeen_ = false;
    bool writerAsked_ = false;

    // openFile's (and then the writer's): where the appended tags go on.
    int64_t appendOffset_ = 0;
    int64_t appendEndOffset_ = 0;
    std::atomic<int32_t> dataRate_{0};

    bool closeStarted_ = false;  // the registry's recorder thread only
    RecordClosing recordClosing_;
};
