#pragma once

#include "common/RecordIndexFile.h"
#include "common/RecordIndexStatus.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

// The recording manager's view of the media server's record index: it reads the finished recordings
// and marks a record done by its status, under the index's lock file. It never creates, replaces or
// sets aside the index: an index that is missing, cut short or without root is left as it is.
struct RecordIndexEntry {
    static constexpr size_t kMaxParameters = 20;

    std::string id;
    std::string appname;
    std::string livename;
    std::string createDate;  // the date part of the server's "date time" text
    std::string filePath;    // the element's text: the recording's full path
    int status = 0;          // a RecordIndexStatus as read; any other number too
    std::vector<std::pair<std::string, std::string>> parameters;  // attributes whose names contain "m_"
    std::string channelId;   // the live channel's id as decimal text, from parseChannelId; "" until then

    // Takes "id" of a GetLiveChannelInfoByName reply ("0" when missing); a reply that is not JSON
    // changes nothing.
    void parseChannelId(const std::string& reply);

    bool hasStatus(RecordIndexStatus wanted) const { return status == static_cast<int>(wanted); }
};

// Every record by id (the first of two with the same id); empty when the index is missing or does not
// parse completely.
std::map<std::string, RecordIndexEntry> readRecordIndex(const RecordIndexPaths& paths);

// Marks the first record with that id reported: kTimeShiftReported when `status` (the status it was read
// with) is kTimeShiftFinished, otherwise kReported. Nothing is written when no record has that id or the
// index cannot be read whole.
void editRecordStatus(const RecordIndexPaths& paths, const std::string& id, int status);
