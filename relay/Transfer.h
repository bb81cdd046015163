#pragma once

#include "common/InterruptibleSleep.h"
#include "media/H264Frame.h"
#include "netlib/IoBufferQueue.h"
#include "relay/FFStream.h"
#include "relay/MediaFrameInterleaver.h"
#include "relay/PulledPicture.h"
#include "relay/RelaySettings.h"
#include "relay/SourceSight.h"
#include "relay/TransferParameters.h"
#include "relay/TransferTask.h"
#include "relay/VideoFilterGraph.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct MediaFrameRecord;

// One job of the command port: reads its parameters, runs its work on a thread of its own (the stream
// transfer, the stream information probe or the job thread, by type) and answers its status.
//
// The constructor and statusJson run on the dispatcher thread, lastActivityMs on any thread, the
// destructor on the reaper thread; everything else runs on the task's own thread. State, progress, total
// and the last activity are atomic.
class Transfer : public FFStream, public ITransferTask {
public:
    enum State { kRunning = 1, kError = 2, kFinished = 3 };

    // Reads `data`; a refused job has state kError and starts no thread. `connection` stays the task's.
    // `resolver` and `startup` are not owned and outlive the task.
    Transfer(TransferTaskType type, const std::string& data, UniqueSocket connection, ICameraResolver& resolver,
             const RelayStartupSettings& startup);
    // Stops the thread and joins it, then closes the connection: reads of the connection end at once, and
    // the thread then has kEndGraceMs to end on its own (a pull says in its last record why it ends, a
    // source gone quiet), past which a write blocked on a server that does not read is ended too.
    ~Transfer() override;

    static constexpr int kEndGraceMs = 1000;

    int64_t lastActivityMs() const override { return lastActivityMs_.load(); }
    bool finishingOutput() const override { return finishingOutput_.load(); }
    std::string statusJson() const override;
    bool endForStop(const std::string& reason) override;
    bool endedBy(std::chrono::steady_clock::time_point deadline) override;

    int state() const { return state_.load(); }
    const TransferParameters& parameters() const { return parameters_; }

    // Sends one Annex-B access unit (kind 9) or AAC frame with or without ADTS header (kind 8) as media
    // records, the sequence headers first; false when the connection failed or the data is empty.
    // `compositionMs` is a video frame's presentation time less its decoding time (`timestampMs`), which
    // players of a source with B-frames need; audio has none.
    bool writeMediaFrame(const uint8_t* data, int length, int64_t timestampMs, int kind, int32_t compositionMs = 0);
    // Whether the source has both sound and pictures: their first frames then wait until both kinds
    // have come, so that both codec headers reach the server before any frame; and when the frames come
    // in arrival order, not in decoding order (RTSP, `inArrivalOrder`), they go out in decoding order
    // across the two for good, so a frame may wait for the next ones.
    void interleaveMediaFrames(bool bothKinds, bool inArrivalOrder) {
        interleaver_.setBothKinds(bothKinds, !inArrivalOrder);
    }
    // Sends the frames still waiting for their turn: the input has ended.
    bool sendWaitingMediaFrames();
    // The last record of a pull job, after which it ends its media channel: a stop record with the reason
    // endForStop was given when the transfer program stops, whatever its source did meanwhile; else,
    // when `sourceReason` says why its source could not be opened or ended the job, a source-failure record
    // with it; else none. False when the connection failed.
    bool sendPullEnd(const std::string& sourceReason);
    // The RTSP pull's handling of one frame of its client (RtspFrameDelivery): NAL units are gathered
    // into the access unit of their time (PulledPicture: one that would pass what a media record carries
    // is dropped whole), which is sent once a unit of another time comes; AAC frames are sent at once.
    // `soundAndPictures` is the client's hasSoundAndPictures. False when the connection failed. On the
    // task thread (the pull's loop; a task whose job was refused runs no thread, and its caller is then
    // the task thread).
    bool sendPulledFrame(const IoBuffer& frame, bool soundAndPictures);
    // Feeds an SPS and a PPS that came out of band (a sequence header, an SDP) to the task's parser, so
    // the video header can be sent before the first access unit that would carry them.
    void feedParameterSets(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps);

    // Closes the output; a split piece is then moved to its numbered ".ada" name. False when the output
    // file could not be completed (a piece is then removed, not moved).
    [[nodiscard]] bool closeOutput() override;
    // Records a finished piece under `*counter` in the "Files" list and counts on; with `writeList` the
    // split folder's list file is updated under its lock.
    void addSplitPiece(int* counter, const std::string& piecePath, int64_t durationMs, bool writeList);
    void writeFinishMarker();

protected:
    bool inputWanted() override;

private:
    void touch();
    void startThread();
    // Ends the thread's work without waiting for it: reads of the connection end at once, and waits wake.
    void stopWork();
    void streamInfoThread();
    void streamTransferThread();
    void pullRtspStream();
    // A pull stopped from outside whose source had gone quiet: says in the log what it saw of the source,
    // and returns the reason to tell the server ("" when the source was not quiet). The server learns it
    // when its own wait has not ended the job first: the transfer program's reaper ends an idle job about
    // when the server's read time-out does.
    std::string endQuietPull(const SourceSight& sight);
    void jobThread();
    bool runJobPass();
    bool handleStreamRecord(const MediaFrameRecord& record);
    bool handleStreamVideo(const MediaFrameRecord& record);
    // The stream's SPS and PPS, of its sequence header or, when that holds none, of its first key frame
    // that does: the parser and the transcoder start from them. False when the connection is to close.
    bool takeStreamParameterSets(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps);
    bool handleStreamAudio(const MediaFrameRecord& record);
    bool transcodeStreamVideo(std::vector<uint8_t>& annexB, bool keyFrame, int64_t timestampMs);
    bool openStreamVideoTranscoder();
    bool openStreamAudioTranscoder();
    void closeStreamVideoTranscoder();
    void closeStreamAudioTranscoder();
    void closeStreamTranscoders();
    bool sendRecord(const std::vector<uint8_t>& record);
    // Hands frameRecord_ to the interleaver and sends what is due.
    bool sendInDecodingOrder(bool video, int64_t timeMs);
    bool sendVideoHeader();
    bool sendAudioHeader(const uint8_t* data, int length);
    std::string splitFolder() const;
    std::string splitListPath() const;
    std::string splitPiecePath(int number) const;
    void makeThumbnailItems();
    void writeThumbnailDescription();

    class JobRun;
    friend class JobRun;

    const TransferTaskType type_;
    TransferParameters parameters_;
    const RelayStartupSettings& startup_;
    UniqueSocket socket_;
    std::atomic<bool> running_{true};
    std::mutex stopMutex_;
    std::string stopReason_;  // stopMutex_: why the transfer program stops, for a pull's last record
    InterruptibleSleep stopWait_;  // the task thread's pauses; woken when running_ is cleared
    IoBufferQueue rtspFrames_;     // the RTSP pull's frames; its waiter is woken when running_ is cleared
    std::thread thread_;
    std::mutex threadEndMutex_;
    std::condition_variable threadEnded_;  // with threadEndMutex_
    bool threadDone_ = false;              // threadEndMutex_: the thread's work has returned
    std::atomic<int> state_{kRunning};
    std::atomic<int64_t> progress_{0};
    std::atomic<int64_t> total_{0};
    std::atomic<int64_t> lastActivityMs_;
    std::atomic<bool> finishingOutput_{false};  // inside closeOutput
    std::atomic<bool> probeEnded_{false};  // GetStreamInfo: the stream information is complete

    // The media-frame channel (task thread only).
    H264Frame h264_;
    IoBufferQueue nalUnits_;
    std::vector<uint8_t> frameRecord_;
    bool videoHeaderSent_ = false;
    bool audioHeaderSent_ = false;
    std::optional<int64_t> timeBaseMs_;  // the time of the first frame handed over (a source's may be negative)
    MediaFrameInterleaver interleaver_;
    std::vector<uint8_t> streamParameterSets_;  // Annex-B SPS and PPS of the last sequence header (or key frame)
    std::vector<uint8_t> inputAudioConfig_;  // of the stream transfer's input, or the job's audio input
    std::unique_ptr<VideoDecoder> streamVideoDecoder_;
    std::unique_ptr<VideoEncoder> streamVideoEncoder_;
    std::unique_ptr<AudioDecoder> streamAudioDecoder_;
    std::unique_ptr<AudioEncoder> streamAudioEncoder_;
    std::unique_ptr<VideoFilterGraph> streamFilter_;
    // The RTSP pull's access unit being gathered (task thread only); it names the pull by its URL.
    PulledPicture pulledPicture_{parameters_.configuredUrl};

    // Split outputs (task thread only).
    std::map<int, std::string> pieces_;  // "Files" entries: number -> "name;duration ms"
    std::string pieceFinalPath_;  // StartSplit: the n.ada the temporary output becomes
};

// Makes the tasks of the transfer program.
class TransferTaskFactory : public ITransferTaskFactory {
public:
    // `resolver` and `startup` are not owned and outlive every task.
    TransferTaskFactory(ICameraResolver& resolver, const RelayStartupSettings& startup)
        : resolver_(resolver), startup_(startup) {}
    std::unique_ptr<ITransferTask> create(TransferTaskType type, const std::string& data,
                                          UniqueSocket connection) override;

private:
    ICameraResolver& resolver_;
    const RelayStartupSettings& startup_;
};
