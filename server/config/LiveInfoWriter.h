#pragma once

#include "server/config/LiveInfo.h"

#include <string>

// The writers of conf/liveinfo.xml as the cluster-node client sees them: it calls them when it adopts
// its centre's channels. The administration's writers (which also start, adjust and close the channels'
// streams and hand play lists to the transfer program) are handed in at start-up; server/ cannot reach
// them otherwise.
class LiveInfoWriter {
public:
    virtual ~LiveInfoWriter() = default;
    // Appends the channel as given. Its id and createDate are kept, so that a node's copy of a centre
    // channel goes on matching that channel by id (new ids would make every copy round delete and add it
    // again).
    virtual void addLiveInfo(const LiveInfo& channel) = 0;
    // Rewrites the first channel with the record's id from the record, createDate included.
    virtual void editLiveInfo(const LiveInfo& channel) = 0;
    // Removes the first channel with the record's id.
    virtual void delLiveInfo(const LiveInfo& channel) = 0;
};

// The changes of the file itself, each under configMutex from the load of rootFolder +
// "conf/liveinfo.xml" to its publication through a temporary file and a rename. A file that cannot be
// read is left as it is and the change refused (with an error line); a missing one is created. None
// re-reads the live-channel store (callers do, once the running streams are dealt with); none may be
// called with configMutex held.

// How an appended channel gets its identity.
enum class LiveChannelIdentity {
    Next,  // 1 + the largest id in the file (ids of 0 or less never count), and the clock's local time
    Kept,  // the record's own id and createDate (a copy of another server's channel)
};

// Appends a `live` element for the channel with its attributes and children in the order of an added
// channel. Returns the id it was given; 0 when the file could not be changed, and, for a Next identity,
// when the file holds a channel of that app/name already (checked and added in one change).
int appendLiveChannel(const LiveInfo& channel, LiveChannelIdentity identity);

// What an edit found of the channel before changing it.
struct LiveChannelEdit {
    bool found = false;       // the channel was there and the file now holds the edit
    int oldRecordType = 0;    // 0 when the attribute was absent
    int oldLiveProperty = 0;
};

// Rewrites the first `live` element with the record's id in the order of an edited channel: existing
// attributes keep their places, unknown ones stay, and an existing `flv` (a file-fed channel's list)
// keeps its value. createDate becomes the clock's local time, or the record's own when `keepDate`.
LiveChannelEdit rewriteLiveChannel(const LiveInfo& channel, bool keepDate);

// Removes the first `live` element with that id; false when there is none or the file could not be saved.
bool removeLiveChannel(int id);

