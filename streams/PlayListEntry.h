#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PlayListBroadcastStream;

// What a channel's configuration says of one play-list item (the record is server/config's
// PlayListItem; the start-up and admin code turn it into this).
struct PlayListEntrySettings {
    static constexpr int kFile = 0;
    static constexpr int kLive = 1;

    int type = kFile;
    std::string value;       // file: its path; live: the source stream's "application/name"
    int duration = -1;       // seconds; -1 when not given
    int scheduledTime = -1;  // seconds since local midnight; -1 when not given
    int id = 0;              // the item's identity within its channel
};

// One item of a running play-list channel and its player thread. A file item plays its file into the
// channel again and again while it runs (or the pieces of its split copy, when the transfer program has
// cut it), paced by the file's timestamps; a paused file item holds its place. A live item waits for its
// source stream to exist and then subscribes the channel to it.
//
// Threads: start, stop, pauseOrStop and resumeOrStart come from the channel's scheduler or its admin
// paths, under the channel's item mutex; the player thread never takes that mutex. Stopping joins the
// player thread.
class PlayListEntry {
public:
    PlayListEntry(const PlayListEntrySettings& settings, PlayListBroadcastStream& channel);
    ~PlayListEntry();
    PlayListEntry(const PlayListEntry&) = delete;
    PlayListEntry& operator=(const PlayListEntry&) = delete;

    void start();
    void stop();
    // A live item stops; a file item pauses.
    void pauseOrStop();
    // A live item starts; a file item resumes.
    void resumeOrStart();

    bool isRunning() const { return m_running; }
    // A live item whose source is the channel itself or leads back to it through other channels' live
    // items: it plays nothing, and the scheduler goes on with the next item.
    bool isRefused() const { return m_refused; }
    bool isFile() const { return m_settings.type != PlayListEntrySettings::kLive; }
    // The settings; the channel changes duration and scheduled time under its item mutex.
    PlayListEntrySettings m_settings;

private:
    void playThread();
    void playLiveSource();
    void playFileItem();
    // Plays the pieces of the split copy in turn from the piece the item's duration points into; false
    // (nothing played) when the list gives no usable piece.
    bool playSplit(const std::string& listFile, const std::string& file);
    // Plays one file from its start; true when it gave at least one message.
    bool playFile(const std::string& path);
    // Sleeps until `milliseconds` have passed by the clock (in short slices), ending early when stopped;
    // false when stopped.
    bool sleepFor(int64_t milliseconds);
    void wake();

    PlayListBroadcastStream& m_channel;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_refused{false};
    std::mutex m_sleepMutex;
    std::condition_variable m_sleepWake;
    std::thread m_thread;
};
