#pragma once

#include "common/PacedTaskPool.h"
#include "streams/ClientBroadcastStream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class MessageInput;
class PlayItem;
class RTMPMessage;

// A file played as if it were a live publication, for the RTSP players of a VOD file: the player, a
// task on the shared pacing pool (PacedTaskPool), reads the file and hands each message to the stream's
// own pushMessage (which fans it out to the consumers), keeping media time at most 1000 ms ahead of the
// clock since the first message (in batches: a step hands on what has become due during the last
// quarter of a second). Its class name stays "ClientBroadcastStream".
//
// The owner opens the stream (openForPlayers: no thread of its own, since the file has no outputs,
// recordings or delay), preloads it so that its codec set-up is known before the first player, then
// starts and stops playing as players ask. Each StartPlay plays the file from its beginning, exactly once:
// what the preload or an earlier play pushed is neither kept for joiners nor a timeline the new play must
// follow. As its one player takes the file from its start, the stream keeps no catch-up cache and no
// copies of key frames, only the decoder configurations (the session description needs the codecs):
// a player's stream holds little more than the file's reader. The end of the file ends the task and
// tells the owner.
//
// Threads: preload, StartPlay and StopPlay on the owner's thread (one at a time); the steps on the
// pool's threads, one at a time. StopPlay, a new StartPlay and the destructor cancel the task, which
// waits for a step in progress: nothing is handed on after they return.
class VodMockBroadcastStream : public ClientBroadcastStream {
public:
    static constexpr int kPreloadMessages = 100;
    static constexpr int64_t kLeadMs = 1000;

    explicit VodMockBroadcastStream(std::string path);
    ~VodMockBroadcastStream() override;

    // Opens the stream for media without the threads of a published stream.
    void openForPlayers() { openForMedia(); }

    // Hands up to 100 messages of the file to pushMessage without pacing, for the codec set-up; the
    // timeline is then forgotten.
    void preload();
    // `atEnd` (may be empty) runs on a pool thread after the file's last message was pushed; not when the
    // play is stopped before. It must not wait for the owner's thread.
    void StartPlay(std::function<void()> atEnd = {});
    // Cancels the play; the next play starts a new timeline.
    void StopPlay();
    // Whether the file is still being played (tests).
    bool isPlaying();

private:
    // What a play reads: the file's input and the message that waits for its time. The task's own.
    struct Playback {
        std::unique_ptr<PlayItem> item;
        std::unique_ptr<MessageInput> input;
        std::unique_ptr<RTMPMessage> held;
    };

    // One step: opens the file on the first, then hands on what is due; the delay until the next step,
    // or -1 at the end of the file.
    int64_t playStep(Playback& playback);
    // The end of the file (`ended`) or of a file that cannot be read: the task ends.
    int64_t finishPlay(bool ended);
    // How long to hold a message back so that media time stays within the lead; 0 when it is due.
    int64_t pace(const BaseMessage& message);

    const std::string path_;
    int64_t firstMediaTime_ = -1;  // the task's
    int64_t startTick_ = -1;       // the task's

    std::mutex runMutex_;
    bool alive_ = false;                // runMutex_
    PacedTaskPool::TaskRef task_;       // the owner's thread
    std::function<void()> atEnd_;       // set before the task is scheduled, read by its steps
};
