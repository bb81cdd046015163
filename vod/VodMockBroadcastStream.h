#pragma once

#include "common/PacedTaskPool.h"
#include "streams/ClientBroadcastStream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class ClientFiles;
class MessageInput;
class PlayItem;
class RTMPMessage;

// A file played as if it were a live publication, for the RTSP players of a VOD file: the player, a
// task of the shared pacing pool (PacedTaskPool) whose steps run on the disk threads (scheduleOnDisk,
// named by the file's path), reads the file and hands each message to the stream's own pushMessage
// (which fans it out to the consumers), keeping media time at most 1000 ms ahead of the clock since the
// first message (in batches: a step hands on what has become due during the last quarter of a second).
// Its class name stays "ClientBroadcastStream".
//
// The owner opens the stream (openForPlayers: no thread of its own, since the file has no outputs,
// recordings or delay), preloads it so that its codec set-up is known before the first player, then
// starts and stops playing as players ask. Each StartPlay plays the file from its beginning, exactly once:
// what the preload or an earlier play pushed is neither kept for joiners nor a timeline the new play must
// follow. As its one player takes the file from its start, the stream keeps no catch-up cache and no
// copies of key frames, only the decoder configurations (the session description needs the codecs):
// a player's stream holds little more than the file's reader. The end of the file ends the task and
// tells the owner; so does a step whose disk does not answer within the disk threads' give-up time, when the
// owner asked for that (StartPlay's notAnswering).
//
// Threads: preload, StartPlay and StopPlay one at a time, from the owner's threads. preload reads the
// file: the owner calls it on a disk thread (a job of its own on DiskWriterPool::calls()). StartPlay and
// StopPlay touch no file and may be called from an event loop. The steps run on the disk threads, so
// that a disk that does not answer holds up only the players of its own files. StopPlay, a new StartPlay
// and the destructor stop the task without waiting for a step in progress (a slow read): that step reads
// into its own play's state, and hands a message on only under the play's lock and while its play is the
// current one, so nothing is handed on after they return and the stream may go while the step still
// reads. A play's reader is closed on the disk threads once its last step has let go of it.
class VodMockBroadcastStream : public ClientBroadcastStream {
public:
    static constexpr int kPreloadMessages = 100;
    static constexpr int64_t kLeadMs = 1000;

    // The file counts with `client` while a play or the preload holds it open (ClientFileCharge).
    explicit VodMockBroadcastStream(std::string path, std::shared_ptr<ClientFiles> client = nullptr);
    ~VodMockBroadcastStream() override;

    // Opens the stream for media without the threads of a published stream. Only its owner closes it,
    // never before this, so the opening is never refused.
    void openForPlayers() { (void)openForMedia(); }

    // Hands up to 100 messages of the file to pushMessage without pacing, for the codec set-up; the
    // timeline is then forgotten.
    void preload();
    // `atEnd` (may be empty) runs on a disk thread after the file's last message was pushed; not when the
    // play is stopped before. It must not wait for the owner's thread. `notAnswering` (may be empty: the
    // steps then wait for their disk however long) runs in its place when a step's disk does not answer
    // within the disk threads' give-up time (DiskWriterPool::runCallOrGiveUp): the play ends there, what
    // the step reads when its disk lets it return is dropped, and the owner is told, on the disk threads'
    // periodic step, where it must not block. Neither runs once StopPlay has returned.
    void StartPlay(std::function<void()> atEnd = {}, std::function<void()> notAnswering = {});
    // Cancels the play; the next play starts a new timeline.
    void StopPlay();
    // Whether the file is still being played (tests).
    bool isPlaying();

private:
    // Which play is the current one; shared with the steps, which may outlive the stream.
    struct PlayControl {
        std::mutex mutex;
        uint64_t current = 0;  // mutex: the play that may hand messages on (0: none)
        bool alive = false;    // mutex: that play has not ended
    };
    // What a play reads: the file's input, the message that waits for its time and where its pacing
    // began. The task's own; closed on the disk threads.
    struct Playback {
        uint64_t play = 0;
        std::string path;
        std::function<void()> atEnd;
        std::unique_ptr<PlayItem> item;
        std::unique_ptr<MessageInput> input;
        std::unique_ptr<RTMPMessage> held;
        int64_t firstMediaTime = -1;
        int64_t startTick = -1;
    };

    // One step: opens the file on the first, then hands on what is due; the delay until the next step,
    // or -1 at the end of the file or once the play is no longer the current one. `stream` is used only
    // under the control's lock while the play is current.
    static int64_t playStep(VodMockBroadcastStream* stream, PlayControl& control, Playback& playback);
    // The end of the file (`ended`) or of a file that cannot be read: the task ends.
    static int64_t finishPlay(PlayControl& control, const Playback& playback, bool ended);
    // A step of the play `play` was given up: the play ends, and `notAnswering` is told, while it is current.
    static void givenUp(PlayControl& control, uint64_t play, const std::function<void()>& notAnswering);
    // How long to hold a message back so that media time stays within the lead; 0 when it is due.
    static int64_t pace(Playback& playback, const BaseMessage& message);

    const std::string path_;
    const std::shared_ptr<ClientFiles> client_;
    const std::shared_ptr<PlayControl> control_ = std::make_shared<PlayControl>();
    uint64_t plays_ = 0;            // the owner's thread
    PacedTaskPool::TaskRef task_;   // the owner's thread
};
