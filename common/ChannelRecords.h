#pragma once

#include <string>
#include <vector>

// A record of the record index left unfinished by an earlier run or a stop.
struct UnfinishedRecord {
    std::string id;
    std::string path;
    std::string createDate;
};

// A channel's records as the start of its publication decides its recording from them, read from the
// record index in one go.
struct ChannelRecords {
    std::string stoppedFile;  // the file of the channel's first record at kStopped, or ""
    std::string openFile;     // the file of its last record at kRecording (or without status), or ""
    std::vector<UnfinishedRecord> unfinished;  // what a recovery of the channel finalises
};
