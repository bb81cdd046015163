#pragma once

#include "server/config/OutputStreamEntry.h"
#include "server/config/OutputStreamProfile.h"
#include "server/config/PlayListItem.h"
#include "server/config/ReplaceInfo.h"

#include <json/value.h>

#include <map>
#include <string>
#include <vector>

class TiXmlElement;

// The configuration of one live channel: names, outputs, recording and time-shift settings, pull
// source, play list and replacement windows. A value type: copies share nothing, and the live-channel
// store hands every user a copy of its own.
class LiveInfo {
public:
    LiveInfo() = default;
    virtual ~LiveInfo() = default;
    LiveInfo(const LiveInfo&) = default;
    LiveInfo& operator=(const LiveInfo&) = default;

    const std::string& getAppName() const { return appname; }
    const std::string& getLiveName() const { return livename; }
    const std::string& getDataPath() const { return datapath; }
    const std::string& getTsAddress() const { return tsAddress; }
    const std::string& getFlv() const { return flv; }
    const std::string& getRecordFile() const { return recordFile; }
    std::map<std::string, std::string> getExtras() const { return extras; }

    // Copies of the lists, taken under recordListMutex.
    std::vector<std::string> getForwardUrls() const;
    std::vector<ReplaceInfo> getReplaces() const;
    std::vector<OutputStreamEntry> getOutputs() const;
    bool hasPlayList() const;

    // Null when the channel has no pull source or no play-list settings.
    const OutputStreamProfile* getPullStream() const { return hasPullStream ? &pullStream : nullptr; }
    const PlayListSplitProfile* getPlayListSplitProfile() const { return hasItems ? &splitProfile : nullptr; }
    // The list itself, without a lock.
    std::vector<PlayListItem>* getItems() { return &items; }

    // The JSON forms: the full form (administration, cluster, recording manager) or the client form
    // (the HTTP client API), with the live status members asked of the stream registry.
    Json::Value toJson(bool clientForm) const;
    std::string toJsonText() const;

    // Fills the record from a request. A member that is missing keeps the record's value; a member of a
    // type that cannot be converted fails the whole request: false, and the record is left unchanged.
    [[nodiscard]] bool fromJson(const Json::Value& value);
    [[nodiscard]] bool fromJsonText(const std::string& text);

    int id = 0;
    int right = 0;
    std::string alias;
    std::string appname;
    std::string livename;
    std::string createDate;
    std::string datapath;
    bool enableHLS = false;
    bool enableTS = false;
    bool enableAdv = false;
    std::string tsAddress;
    bool enableRTP = false;
    std::string rtpIp;
    int rtpAudioPort = 0;
    int rtpVideoPort = 0;
    bool recordEnable = true;
    bool recordAppend = false;
    bool alwaysOn = false;
    std::string alwaysOnFile;
    int recordType = 0;     // 2: recorded automatically
    int splitFileSize = 0;  // MB per recording file
    int intervalTime = 0;   // minutes per recording file
    int timeToApend = 0;    // seconds a recording waits for new data
    int flvKeyframe = 0;
    std::map<std::string, std::string> extras;  // request members whose key contains "m_"
    int outputMode = 1;
    int liveProperty = 0;
    int delaySeconds = 0;
    bool playback = false;
    int keepPlaybackDays = 7;
    int format = 0;  // 0 FLV, 1 MP4
    bool isPush = true;
    bool lazyPull = false;
    bool autoClosePull = false;
    std::string flv;
    bool recordStatus = false;
    bool publishStatus = true;
    bool liveStatus = false;
    std::string recordFile;
    std::vector<PlayListItem> items;
    std::vector<std::string> forwardUrls;
    std::vector<OutputStreamEntry> outputs;
    std::vector<ReplaceInfo> replaces;
    OutputStreamProfile pullStream;
    bool hasPullStream = false;
    PlayListSplitProfile splitProfile;
    bool hasItems = false;
    bool sso = false;
};

// Fills `out` from one `live` element of conf/liveinfo.xml; fields whose attribute is absent keep their
// values, so callers pass a newly built record.
void parseLiveInfo(const TiXmlElement& element, LiveInfo& out);

// The client form of a channel's JSON object in the administration's form (LiveInfo::toJson), as a
// cluster node answers it: only the members the client API shows.
Json::Value liveInfoClientForm(const Json::Value& full);
// The compact JSON text of an array of `LiveInfo::toJson` in list order ("null" for an empty list).
std::string liveInfosToJson(const std::vector<LiveInfo>& list, bool clientForm);
// Appends one record per element of a JSON array text; false, and nothing appended, when the text is
// not a JSON array or one of its elements does not read.
[[nodiscard]] bool liveInfosFromJson(const std::string& text, std::vector<LiveInfo>& out);
