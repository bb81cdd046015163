#pragma once

#include "server/config/LiveInfo.h"

#include <string>

// The writers of conf/liveinfo.xml that the cluster-node client calls when it adopts its centre's
// channels. The administration's writers (which also start, adjust and close the channels' streams and
// hand play lists to the transfer program) take this place when they are built.
class LiveInfoWriter {
public:
    virtual ~LiveInfoWriter() = default;
    // Appends the channel as given. Its id and createDate are kept, so that a node's copy of a centre
    // channel goes on matching that channel by id.
    virtual void addLiveInfo(const LiveInfo& channel) = 0;
    // Rewrites the first channel with the record's id from the record.
    virtual void editLiveInfo(const LiveInfo& channel) = 0;
    // Removes the first channel with the record's id.
    virtual void delLiveInfo(const LiveInfo& channel) = 0;
};

// The file-only writer: each call loads rootFolder + "conf/liveinfo.xml", changes it and publishes it
// through a temporary file and a rename under configMutex, then reloads the live-channel store. A file
// that does not parse is kept as "liveinfo.xml.bak" and a new one is started. Must not be called with
// configMutex held.
class LiveInfoFileWriter : public LiveInfoWriter {
public:
    void addLiveInfo(const LiveInfo& channel) override;
    void editLiveInfo(const LiveInfo& channel) override;
    void delLiveInfo(const LiveInfo& channel) override;
};
