#pragma once

#include "media/IConsumer.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/PlayListEntry.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// A live channel without publisher, fed from a list of items (files or other live streams) chosen by a
// scheduler: list type 4 plays each item during its daily window (scheduled time, duration), list type 5
// (loop) plays the first item without end. Players, recorders and outputs use it like any live stream;
// its outgoing timestamps go on across item changes and repeats. While nothing is scheduled it keeps no
// HLS, TS, forward or transcoded outputs; they come back from the channel's configuration when an item
// starts.
//
// Threads: the scheduler (a task of the stream task pool from start until close; a pass about every
// second), the end of a switch (a task a second after a file item paused), the player task of each
// running item (a file item's on the disk threads), the live source's delivering thread (through the
// channel's consumer part), and the admin paths (setItems, switchLive). m_itemsMutex guards the item
// lists; nothing takes it under a stream lock, and under it only the items' own start, stop, pause and
// resume (a live item's stop waits for its short player step under way, which never takes it; a file
// item's waits for nothing) and the channel's output changes are done. The scheduler's and the switch's
// tasks are not cancelled under it: their steps take it. No step of the channel's own tasks waits for the
// disk, and neither does close.
class PlayListBroadcastStream : public ClientBroadcastStream {
public:
    explicit PlayListBroadcastStream(int listType);
    ~PlayListBroadcastStream() override;

    const char* getClassName() const override { return "PlayListBroadcastStream"; }
    // The stream's start, then the scheduler, which therefore finds the channel's settings in place.
    bool start() override;
    // Closes the stream, ends the scheduler and deletes every item (stopping its player). Once.
    void close() override;
    // From the items' players: data messages are dropped; the timestamps go on from the last one sent.
    void pushMessage(BaseMessage* message) override;
    bool isPlaying() const override { return m_playing; }

    // Merges a new configuration: items that stay keep running with the new window, items that went are
    // deleted by the scheduler's next pass, new ones are added.
    void setItems(std::vector<PlayListEntrySettings> list);
    // Makes the item with that id the playing one (added when there is none), pausing or stopping the
    // others. After a file item paused, the item starts a second later; the call does not wait.
    void switchLive(const PlayListEntrySettings& item);

    // The live item's source: the channel's consumer part leaves any stream it was on and joins it,
    // and the channel holds the source until it leaves it. Refused (nothing changes) when the source is
    // this channel or a play-list channel whose live sources lead back to it: the channel would deliver
    // to itself under its own locks. A source that has closed meanwhile refuses the channel, which is
    // then on no source.
    enum class LiveLink { kJoined, kLeadsBack, kSourceClosed };
    [[nodiscard]] LiveLink setLiveSource(std::shared_ptr<ClientBroadcastStream> source);
    void removeLiveSource();
    // The next message continues from the last one sent (a switch of item or a file played again).
    void continueTimeline() { m_timestampOffset = m_lastTimestamp.load(); }
    // Held by a file item's player step, which may still run after its item has stopped or gone (it
    // waits for the disk): deferred deletion, and the destructor, wait for it.
    std::shared_ptr<void> holdForItemPlayer() { return m_holds.token(); }

private:
    // The channel's consumer part: receives the live item's source and feeds the channel.
    class LiveSourceConsumer : public IConsumer {
    public:
        explicit LiveSourceConsumer(PlayListBroadcastStream& channel) : m_channel(channel) {}
        const char* getClassName() const override { return "PlayListBroadcastStream"; }
        void pushMessage(RTMPMessage* message, int liveId) override;

    private:
        PlayListBroadcastStream& m_channel;
    };

    static std::mutex& liveLinkMutex();
    // Under liveLinkMutex: whether following the live sources from `source` reaches this channel.
    bool leadsHere(ClientBroadcastStream* source) const;
    int64_t schedulerStep();
    void schedulerPass();
    // The end of switch `number` to item `id`, unless a later switch or close came first.
    void finishSwitch(int id, uint64_t number);
    void startSwitchTargetLocked(int id);
    void rebuildOutputs();
    void takeOutputsDown();
    // Under m_itemsMutex.
    PlayListEntry* findItemLocked(int id);

    const int m_listType;
    LiveSourceConsumer m_liveConsumer{*this};
    // Set before the consumer joins it, under liveLinkMutex (one mutex of all the play-list channels, so
    // that two channels that pick each other at the same time cannot both pass the check of the chain).
    std::atomic<ClientBroadcastStream*> m_liveSource{nullptr};
    std::shared_ptr<ClientBroadcastStream> m_heldLiveSource;  // liveLinkMutex: keeps m_liveSource
    std::atomic<int64_t> m_liveFirstTimestamp{-1};              // the source's delivering thread

    std::atomic<int64_t> m_timestampOffset{-1};
    std::atomic<int64_t> m_lastTimestamp{-1};

    std::mutex m_itemsMutex;
    std::vector<std::unique_ptr<PlayListEntry>> m_items;         // m_itemsMutex
    std::vector<std::unique_ptr<PlayListEntry>> m_removedItems;  // m_itemsMutex
    std::atomic<bool> m_playing{false};                          // written under m_itemsMutex
    bool m_outputsDown = false;                                  // scheduler only
    bool m_itemsClosed = false;                                  // m_itemsMutex: set by close
    uint64_t m_switchNumber = 0;                                 // m_itemsMutex: the latest switch
    bool m_switchPending = false;                                // m_itemsMutex: its step is still to come
    PacedTaskPool::TaskRef m_switchTask;                         // m_itemsMutex: that step's task

    std::mutex m_schedulerMutex;
    bool m_stopping = false;  // m_schedulerMutex: set by close (the stream is also closed before start)
    PacedTaskPool::TaskRef m_schedulerTask;  // m_schedulerMutex
};
