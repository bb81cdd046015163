#pragma once

#include "streams/ClientBroadcastStream.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// A file played as if it were a live publication, for the RTSP players of a VOD file: a play thread
// reads the file and hands each message to the stream's own pushMessage (which fans it out to the
// consumers), keeping media time at most 1000 ms ahead of the clock since the first message. Its class
// name stays "ClientBroadcastStream".
//
// The owner starts the stream (startEngine), preloads it so that its codec set-up is known before the
// first player, then starts and stops playing as players ask. Each StartPlay plays the file from its
// beginning, exactly once: what the preload or an earlier play pushed is neither kept for joiners nor a
// timeline the new play must follow. The end of the file ends the play thread and tells the owner.
//
// Threads: preload, StartPlay and StopPlay on the owner's thread (one at a time); the play thread of its
// own, which StopPlay, a new StartPlay and the destructor end and join.
class VodMockBroadcastStream : public ClientBroadcastStream {
public:
    static constexpr int kPreloadMessages = 100;
    static constexpr int64_t kLeadMs = 1000;

    explicit VodMockBroadcastStream(std::string path);
    ~VodMockBroadcastStream() override;

    // Hands up to 100 messages of the file to pushMessage without pacing, for the codec set-up; the
    // catch-up cache and the timeline are then forgotten.
    void preload();
    // `atEnd` (may be empty) runs on the play thread after the file's last message was pushed; not when
    // the play is stopped before. It must not wait for the owner's thread.
    void StartPlay(std::function<void()> atEnd = {});
    // Ends and joins the play thread; the next play starts a new timeline.
    void StopPlay();
    // Whether the play thread is still sending (tests).
    bool isPlaying();

private:
    // True when the file was played to its end.
    bool playFile();
    // How long to hold a message back so that media time stays within the lead; 0 when it is due.
    int64_t pace(const BaseMessage& message);
    // Sleeps, waking early when stopped; false when stopped.
    bool sleepUnlessStopped(int64_t milliseconds);

    const std::string path_;
    int64_t firstMediaTime_ = -1;  // the play thread's
    int64_t startTick_ = -1;       // the play thread's

    std::mutex runMutex_;
    std::condition_variable runWake_;
    bool running_ = false;  // runMutex_
    bool alive_ = false;    // runMutex_
    std::thread thread_;
    std::function<void()> atEnd_;  // set before the play thread starts, read by it
};
