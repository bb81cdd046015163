#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The one bound on what recordings hold in memory until their disk takes it (recording_hold_memory_mb in
// conf/startup.xml): what a stream recorded at publish holds before its recording can begin (the record
// index or its folder's disk does not answer yet), and the frames that each recorder's writer has queued
// and not written yet. Each of those is a Holder, charged the bytes it holds before it takes them.
//
// A charge that would pass the bound makes room first: of all holders (the asking one among them), the one
// that holds the most without getting to its disk drops its oldest media, up to a key frame, until the
// charge fits; while every holder gets to its disk, the one that holds the most. So what comes now is kept
// and what has waited longest goes, and a recording that begins during an outage is not refused for the
// older ones. A holder that has nothing it may drop (a writer whose only frames are being written, or the
// headers its file needs) is passed over; when none has anything, the charge is made all the same, so
// that the figure stays within the bound but for those.
//
// Each holder counts under the address of who feeds its recording (a publisher, a pulled source's host,
// the server itself for its own channels), grouped as common/AddressGroup.h groups peers: an IPv6 /64 is
// one. A group's share is a quarter of the bound, never less than what one recording may hold
// (kRecorderQueueBytes), and never more than the bound. The share limits no group while the bound has
// room; when a charge does not fit, the holders of the groups over their share (the asking group counted
// with what it asks) are the only ones chosen from, in the order above, so that one client's many
// channels drop among themselves and a group within its share never drops for another group's charge.
// Only when no group is over its share are all holders chosen from. When no holder of a group over its
// share has anything it may drop, the charge is made all the same.
//
// Once the bound has been reached, one line says when the recordings hold nothing more (their disks have
// taken it, or it was let go), with the most they held meanwhile and what was dropped to stay within it.
//
// Threads: any. The budget's lock guards only its lists of holders and groups, and is never held while a
// holder drops (shed): shed may take the holder's own lock, so a holder never grows under a lock that any
// holder's shed takes.
class RecordingHoldBudget {
    struct Group;

public:
    // Why a holder is asked to drop, for its line.
    struct Shedding {
        int64_t limitBytes = 0;
        int64_t usedBytes = 0;    // what all held when the charge did not fit
        int64_t heldBytes = 0;    // what the holder held then
        int64_t wantedBytes = 0;  // what it is to drop at least, when it holds as much
        bool waiting = true;      // it held the most without getting to its disk; else the most of all
        // It was chosen among the holders of groups over their share, a share below the bound (a share that
        // is the whole bound is not named: the bound is); its group, as the line names it, and the share.
        bool overShare = false;
        std::string group;
        int64_t shareBytes = 0;

        // "what recordings hold in memory for their disks has reached its bound of … (…), and of them this
        // one holds the most without getting to its disk (…)"; with the group over its share, "…; the
        // recordings of 127.0.0.2 hold more than their share of it, …, and of them this one …".
        std::string reason() const;
    };

    // One holder: a stream's hold, or a recorder's writer queue. Made by std::make_shared (the budget
    // reaches it through weak_from_this); listed from its making to its end, when what it is still charged
    // is given back.
    class Holder : public std::enable_shared_from_this<Holder> {
    public:
        // `address` is who feeds the recording, as log lines show a peer (kServersOwn for the server's own
        // channels): its group is the one whose share the holder counts in.
        Holder(RecordingHoldBudget& budget, const std::string& address);
        virtual ~Holder();
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

        // It is about to hold `bytes` more: room is made (see the class comment), then they are charged.
        // Never under a lock that a holder's shed takes.
        void grow(int64_t bytes);
        // It holds `bytes` fewer (written, let go of or dropped). Under any lock.
        void shrink(int64_t bytes);
        int64_t charged() const { return charged_.load(std::memory_order_relaxed); }
        // Since when (platform::realMonotonicMs) what it holds has waited without getting to its disk: since
        // it began to hold, or since its disk last took something from it; 0 while it holds nothing that
        // waits. Under any lock.
        void setWaitingSince(int64_t ms) { waitingSinceMs_.store(ms, std::memory_order_relaxed); }

    protected:
        // Drops its oldest media, up to a key frame, at least why.wantedBytes when it holds as much, says so,
        // and shrinks by it; returns the bytes dropped, 0 when it has nothing it may drop. Called on the
        // thread whose charge did not fit, without the budget's lock.
        virtual int64_t shed(const Shedding& why) = 0;

    private:
        friend class RecordingHoldBudget;
        static constexpr size_t kNotListed = static_cast<size_t>(-1);

        RecordingHoldBudget& budget_;
        Group* group_ = nullptr;  // its address group: joined as it is made, left as it ends
        std::atomic<int64_t> charged_{0};
        std::atomic<int64_t> waitingSinceMs_{0};
        size_t listed_ = kNotListed;  // its index in the budget's list; the budget's lock
    };

    // A holder waits without getting to its disk once this has passed since it began to, or since its disk
    // last took something from it: the time after which the disk threads count a job as held.
    static constexpr int64_t kWaitingMs = 2000;
    static constexpr int kDefaultLimitMb = 256;
    // What one recorder's writer queue, and a stream's hold for its recording, may hold; no group's share is
    // less, so that a single recording is never squeezed below its own bound by the share.
    static constexpr int64_t kRecorderQueueBytes = int64_t{32} << 20;
    // The address under which the channels the server feeds itself (play lists, files) count.
    static constexpr const char* kServersOwn = "";
    // How the lines name the setting.
    static constexpr const char* kSetting = "recording_hold_memory_mb in conf/startup.xml";

    explicit RecordingHoldBudget(int64_t limitBytes);
    RecordingHoldBudget(const RecordingHoldBudget&) = delete;
    RecordingHoldBudget& operator=(const RecordingHoldBudget&) = delete;

    // The process's budget of the recordings, kDefaultLimitMb until the settings are read. Kept for the
    // process.
    static RecordingHoldBudget& shared();

    // Set as the settings are read, before any recording holds anything.
    void setLimit(int64_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }
    int64_t limit() const { return limit_.load(std::memory_order_relaxed); }
    // What the holders are charged in all.
    int64_t used() const { return used_.load(std::memory_order_relaxed); }
    // What the holders of one address group may hold before they are the ones to drop when the bound is
    // reached.
    int64_t share() const;

private:
    struct Group {
        std::string name;  // as common/AddressGroup.h names it
        std::atomic<int64_t> used{0};  // what its holders are charged
        int holders = 0;               // the budget's lock
    };
    // How the holder to drop was chosen.
    struct Choice {
        bool waiting = false;    // it holds the most of those that wait without getting to their disk
        bool overShare = false;  // it was chosen among the holders of groups over their share
    };

    void charge(Holder& asker, int64_t bytes);
    void release(int64_t bytes);
    // The holder to drop for the asker's charge of `bytes`, of those not passed over: of the holders of the
    // groups over their share, or of all when none is, the one holding the most of those that wait without
    // getting to their disk, else of them all; null when none of them holds anything it may drop.
    std::shared_ptr<Holder> choose(const std::vector<const Holder*>& passedOver, const Holder& asker, int64_t bytes,
                                   Choice& choice);
    void list(Holder& holder, const std::string& address);
    // Takes an ending holder off the list and out of its group, with what it was still charged.
    void unlist(Holder& holder, int64_t charged);
    void unlistLocked(Holder& holder);
    // Once used has gone back to nothing after the bound was reached: the line that says so.
    void sayEmptyAgain();

    std::atomic<int64_t> limit_;
    // On a cache line of its own: every recording's frames are charged to it.
    alignas(64) std::atomic<int64_t> used_{0};
    std::atomic<int64_t> peak_{0};     // the most charged since the bound was reached
    std::atomic<int64_t> dropped_{0};  // bytes dropped since the bound was reached
    std::atomic<bool> reached_{false};
    std::mutex mutex_;  // guards listed_, groups_, the groups' holders and the holders' listed_
    std::vector<Holder*> listed_;  // not owned: each unlists itself as it goes
    std::map<std::string, std::unique_ptr<Group>> groups_;  // by name, while a holder of theirs lives
};
