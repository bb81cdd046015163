#pragma once

#include "archive/RecordChannel.h"
#include "archive/RecordTaskStore.h"

#include <string>

// Turns the schedule into commands to the media server's admin port: for each scheduled channel it asks
// "GetLiveChannelInfo", applies the schedule rule and sends "StopRecord" for a recording whose task has
// ended or "StartRecord" for a due task. Started recordings are kept in the store until their stop.
//
// One thread calls pass(); it holds the channel table's mutex for the whole pass, commands included.
class RecordController {
public:
    static constexpr int kPeriodMs = 2000;

    RecordController(int adminPort, ChannelTable& table, RecordTaskStore& store);

    void pass();

private:
    // Stops the task's recording; true when the channel is left without tasks.
    bool stopRecording(const std::string& liveId, RecordChannel& channel, RecordTask& task);
    void startRecording(const std::string& liveId, RecordChannel& channel, RecordTask& task);
    std::string send(const char* command, const std::string& body) const;

    const int adminPort_;
    ChannelTable& table_;
    RecordTaskStore& store_;
};
