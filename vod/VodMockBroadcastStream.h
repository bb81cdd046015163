#pragma once

#include "common/PacedTaskPool.h"
#include "streams/ClientBroadcastStream.h"

#include <cstdint>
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
// starts and stops playing as players ask. Each StartPlay plays the file from its beginning; the end of
// the file ends the task.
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

    // Hands up to 100 messages of the file to pushMessage without pacing.
    void preload();
    void StartPlay();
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
    // The end of the file (or of a file that cannot be read): the task ends.
    int64_t finishPlay();
    // How long to hold a message back so that media time stays within the lead; 0 when it is due.
    int64_t pace(const BaseMessage& message);

    const std::string path_;
    int64_t firstMediaTime_ = -1;  // the task's
    int64_t startTick_ = -1;       // the task's

    std::mutex runMutex_;
    bool alive_ = false;                // runMutex_
    PacedTaskPool::TaskRef task_;       // the owner's thread
};
