#pragma once

#include "common/PacedTaskPool.h"
#include "streams/PacedFileReader.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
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

// One item of a running play-list channel and its player task on the stream task pool. A file item
// plays its file into the channel again and again while it runs (or the pieces of its split copy, when
// the transfer program has cut it), paced by the file's timestamps; a paused file item holds its place.
// Its player's steps read files: they run on the disk threads, named by the item's file (its pieces lie
// in the folder beside it, "<file>.split/"). A live item waits for its source stream to exist and then
// subscribes the channel to it; its steps touch no file and run on the stream task pool's threads.
//
// Threads: start, stop, pauseOrStop and resumeOrStart come from the channel's scheduler (a stream task)
// or its admin paths, under the channel's item mutex; the player task's steps never take that mutex.
// Stopping a live item ends its player task, waiting for a step under way (a short one); stopping a
// file item (also by deleting it) stops its player without waiting for a step under way, which may wait
// for the disk: the player's state belongs to its task, which holds the channel until its last step has
// ended.
class PlayListEntry {
public:
    PlayListEntry(const PlayListEntrySettings& settings, PlayListBroadcastStream& channel);
    ~PlayListEntry();
    PlayListEntry(const PlayListEntry&) = delete;
    PlayListEntry& operator=(const PlayListEntry&) = delete;

    // Also resumes a running item that was paused.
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
    // Where a file item's player is, from start to stop: held by its task, whose steps alone use the rest.
    struct Run {
        explicit Run(const PlayListEntrySettings& item) : settings(item) {}
        const PlayListEntrySettings settings;  // as the item was at its start
        std::atomic<bool> stopped{false};      // set by stop
        std::atomic<bool> paused{false};       // set by pauseOrStop, cleared by the resume
        bool begun = false;
        std::vector<std::string> files;  // the file, or the split pieces in the order they play
        size_t turn = 0;
        bool playedInTurn = false;
        bool playedFile = false;  // the file in play gave a message
        PacedFileReader reader;
        bool pauseSeen = false;  // a step found the item paused and ended the task there
        int64_t shift = 0;       // after a pause the file's timestamps start again from about 0
        int64_t lastFileTimestamp = 0;  // the file timestamp of the last message handed on
    };

    // A file item's player task for `run`, scheduled after the item's latest task.
    void schedulePlayer(const std::shared_ptr<Run>& run);
    int64_t liveSourceStep();
    // A step of a file item's player, on the disk threads.
    static int64_t fileStep(Run& run, PlayListBroadcastStream& channel);
    // A paused item goes on: its task (ended at the pause, or ending with the step under way) is followed
    // by one that goes on from where it stopped.
    void resumePlayer();

    PlayListBroadcastStream& m_channel;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_refused{false};
    PacedTaskPool::TaskRef m_task;  // the channel's item mutex: the latest player task
    std::shared_ptr<Run> m_run;     // the channel's item mutex: a running file item's player
};
