// The JSON forms of a live channel: the full and client forms written for the administration and the
// HTTP APIs, and the reader of request bodies.
#include "server/config/LiveInfo.h"

#include "common/JsonText.h"
#include "server/config/JsonMemberReader.h"
#include "server/config/StreamStatusSource.h"
#include "common/TranscodeSettingsWriting.h"

#include <json/value.h>

#include <cstring>

namespace {

// Builds the `items` member of the full form: the profile's transcode settings, its cliplength and
// format, and one entry for each play-list item in list order.
Json::Value splitProfileToJson(const PlayListSplitProfile& profile, const std::vector<PlayListItem>& items) {
    Json::Value value;
    addTranscodeSettings(value, profile);
    value["cliplength"] = profile.cliplength;
    value["format"] = profile.format;
    Json::Value list;  // stays null when there is no item
    for (const PlayListItem& item : items) {
        Json::Value entry;
        // A type of 0 is written as 0 and any other type as 1, so a type of 2 comes out as 1; the
        // XML writer applies the same test to choose between "flv" and "live".
        entry["type"] = item.type == 0 ? 0 : 1;
        entry["id"] = item.id;
        entry["duration"] = item.duration;
        entry["scheduledTime"] = item.scheduledTime;
        entry["value"] = item.value;
        list.append(entry);
    }
    value["item"] = list;
    return value;
}

// One element of `outputs`: the output's transcode settings, its name, and the running flag the
// caller looked up. The entry's own liveStatus member is not used here.
Json::Value outputToJson(const OutputStreamEntry& output, bool running) {
    Json::Value value;
    addTranscodeSettings(value, output);
    value["name"] = output.name;
    value["liveStatus"] = running;
    return value;
}

// The pull source's name goes under "url", which is the member readPullStream takes it back from.
Json::Value pullStreamToJson(const OutputStreamProfile& profile) {
    Json::Value value;
    value["url"] = profile.name;
    addTranscodeSettings(value, profile);
    return value;
}

}  // namespace

// Copies only those listed members that are present, in list order. A value that is not an object
// gives an empty object, not null.
Json::Value liveInfoClientForm(const Json::Value& full) {
    // The members the HTTP client API may show of a channel; the rest (paths, addresses, URLs) stays
    // with the administration.
    static const char* const kClientMembers[] = {"id",    "appName",    "name",      "sso",     "right",
                                                 "alias", "liveStatus", "hlsStatus", "tsStatus"};
    Json::Value abridged(Json::objectValue);
    if (!full.isObject()) return abridged;
    for (const char* member : kClientMembers) {
        if (full.isMember(member)) abridged[member] = full[member];
    }
    return abridged;
}

// Writes the channel's members plus run-time state asked of the stream status source. The first
// argument of getStreamStatus selects the kind of status, and the last is empty except for forward
// URLs.
Json::Value LiveInfo::toJson(bool clientForm) const {
    const StreamStatusSource& streams = streamStatusSource();
    Json::Value value;
    value["id"] = id;
    value["appName"] = appname;
    value["name"] = livename;
    value["sso"] = sso;
    value["right"] = right;
    value["alias"] = alias;
    value["liveStatus"] = streams.getStreamStatus(3, appname, livename, "");
    value["hlsStatus"] = streams.getStreamStatus(1, appname, livename, "");
    value["tsStatus"] = streams.getStreamStatus(0, appname, livename, "");
    // The nine members written above are exactly the client list. The client form therefore
    // returns here and skips the lookups of publisher address, stream type, output status and URL
    // status below.
    if (clientForm) {
        return liveInfoClientForm(value);
    }
    value["createdDate"] = createDate;
    value["dataPath"] = datapath;
    value["publishStatus"] = publishStatus;
    value["recordEnabled"] = recordEnable;
    value["delayseconds"] = delaySeconds;  // all lower case in this form; the reader takes both spellings
    value["recordType"] = recordType;
    value["intervalTime"] = intervalTime;
    value["splitFileSize"] = splitFileSize;
    value["timeToApend"] = timeToApend;
    value["outputMode"] = outputMode;
    value["liveProperty"] = liveProperty;
    value["recordStatus"] = streams.getStreamStatus(5, appname, livename, "");
    value["ip"] = streams.getPublisherIp(appname, livename);
    value["type"] = streams.getStreamType(appname, livename);
    value["enableHLS"] = enableHLS;
    value["enableRTP"] = enableRTP;
    value["enableTS"] = enableTS;
    value["enableAdv"] = enableAdv;
    value["tsAddress"] = tsAddress;
    value["push"] = isPush;
    value["lazyPull"] = lazyPull;
    value["autoClosePull"] = autoClosePull;
    value["alwaysOn"] = alwaysOn;
    value["alwaysOnFile"] = alwaysOnFile;
    value["playback"] = playback;
    value["flvKeyframe"] = flvKeyframe;
    value["keepPlaybackDays"] = keepPlaybackDays;
    value["recordAppend"] = recordAppend;
    // Only format 0 is written as "flv" and any other number as "mp4". The reader maps the text
    // "flv" back to 0 and any other text to 1.
    value["format"] = format == 0 ? "flv" : "mp4";
    // Null unless the channel holds a split profile. The reader sets hasItems again only when
    // "items" is an object.
    value["items"] = hasItems ? splitProfileToJson(splitProfile, items) : Json::Value();

    Json::Value outputList;  // each list stays null when it received no element
    for (const OutputStreamEntry& output : getOutputs()) {
        // Each output's status is asked for the stream livename + "/" + output name: for channel
        // "cam" with output "sd", the stream looked up is "cam/sd".
        outputList.append(outputToJson(output, streams.getStreamStatus(3, appname, livename + "/" + output.name, "")));
    }
    value["outputs"] = outputList;
    Json::Value urlList;
    for (const std::string& url : getForwardUrls()) {
        Json::Value entry;
        entry["url"] = url;
        // Each forward URL is reported with its own status, passing the URL itself as the last
        // argument.
        entry["status"] = streams.getStreamStatus(4, appname, livename, url);
        urlList.append(entry);
    }
    value["forwardUrls"] = urlList;
    Json::Value replaceList;
    for (const ReplaceInfo& replace : getReplaces()) {
        Json::Value entry;
        entry["flv"] = replace.flv;
        entry["startTime"] = replace.startTime;
        entry["endTime"] = replace.endTime;
        replaceList.append(entry);
    }
    value["replaces"] = replaceList;
    value["pullStream"] = hasPullStream ? pullStreamToJson(pullStream) : Json::Value();
    // Extra members are written last, each under its own key, as text.
    for (const auto& [key, text] : extras) {
        value[key] = text;
    }
    return value;
}

// Always the full form, never the client form, as text.
std::string LiveInfo::toJsonText() const { return ::toJsonText(toJson(false)); }

namespace {

// Extra members are later written as XML attribute names (recording requests), so only keys that are
// valid names are kept.
bool isSafeExtraKey(const std::string& key) {
    // Letters and '_' may start a key; later characters may also be digits, '.' or '-'. So
    // "m_rec.1" passes, while "1m_x" and "m_a b" fail.
    auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (key.empty() || !isLetter(key[0])) {
        return false;
    }
    for (char c : key) {
        if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-') {
            return false;
        }
    }
    return true;
}

}  // namespace

namespace {

// Reads the transcode members and then takes the channel's pull URL from "url" into the profile's
// name.
void readPullStream(MemberReader& read, const Json::Value& object, OutputStreamProfile& profile) {
    readTranscodeMembers(read, object, profile);
    profile.name = read.text(object, "url");
}

// Fills the split profile and appends one PlayListItem for each element of "item". An element that
// is not an object marks the reader failed and stops the loop, which makes fromJson reject the
// whole body.
void readItems(MemberReader& read, const Json::Value& object, LiveInfo& out) {
    PlayListSplitProfile& profile = out.splitProfile;
    readTranscodeMembers(read, object, profile);
    profile.cliplength = read.number(object, "cliplength");
    profile.format = read.text(object, "format");
    if (const Json::Value* list = read.nested(object, "item", Json::arrayValue)) {
        for (const Json::Value& element : *list) {
            if (!element.isObject()) {
                read.fail();
                return;
            }
            PlayListItem item;
            item.id = read.number(element, "id");
            item.type = read.number(element, "type");
            item.duration = read.number(element, "duration");
            item.scheduledTime = read.number(element, "scheduledTime");
            item.value = read.text(element, "value");
            out.items.push_back(item);
        }
    }
}

// The lists of a request: each is emptied, then filled from its array.
void readLists(MemberReader& read, const Json::Value& value, LiveInfo& out) {
    // Each list is cleared whether or not its array is present, so a body without "forwardUrls"
    // leaves the channel with no forward URLs rather than its old ones.
    out.forwardUrls.clear();
    if (const Json::Value* list = read.nested(value, "forwardUrls", Json::arrayValue)) {
        for (const Json::Value& element : *list) {
            // A non-object element fails the reader and returns at once, so the lists after this
            // one are neither cleared nor read; the copy they belong to is then thrown away by
            // fromJson.
            if (!element.isObject()) {
                read.fail();
                return;
            }
            out.forwardUrls.push_back(read.text(element, "url"));
        }
    }
    out.outputs.clear();
    if (const Json::Value* list = read.nested(value, "outputs", Json::arrayValue)) {
        for (const Json::Value& element : *list) {
            if (!element.isObject()) {
                read.fail();
                return;
            }
            OutputStreamEntry entry;
            readOutputEntry(read, element, entry);
            out.outputs.push_back(entry);
        }
    }
    out.replaces.clear();
    if (const Json::Value* list = read.nested(value, "replaces", Json::arrayValue)) {
        for (const Json::Value& element : *list) {
            if (!element.isObject()) {
                read.fail();
                return;
            }
            ReplaceInfo replace;
            replace.startTime = read.text(element, "startTime");
            replace.endTime = read.text(element, "endTime");
            replace.flv = read.text(element, "flv");
            out.replaces.push_back(replace);
        }
    }
}

}  // namespace

// Reads a request body into a copy of the channel. The copy is assigned back only when the reader
// saw no failure, so a rejected body leaves *this exactly as it was.
bool LiveInfo::fromJson(const Json::Value& value) {
    if (!value.isObject()) {
        return false;
    }
    // Starting from a copy keeps what the body does not reset: hasPullStream and hasItems are only
    // ever set to true here, and extras already held stay unless a key is given again.
    LiveInfo out(*this);
    MemberReader read;
    out.appname = read.text(value, "appName");
    out.livename = read.text(value, "name");
    out.datapath = read.text(value, "dataPath");
    out.createDate = read.text(value, "createdDate");
    out.alias = read.text(value, "alias");
    out.alwaysOnFile = read.text(value, "alwaysOnFile");
    out.tsAddress = read.text(value, "tsAddress");
    out.recordFile = read.text(value, "recordFile");
    out.sso = read.flag(value, "sso");
    out.publishStatus = read.flag(value, "publishStatus");
    out.recordEnable = read.flag(value, "recordEnabled");
    out.alwaysOn = read.flag(value, "alwaysOn");
    // liveStatus and recordStatus are read into the channel, although toJson reports both from the
    // stream status source and not from these members.
    out.liveStatus = read.flag(value, "liveStatus");
    out.recordStatus = read.flag(value, "recordStatus");
    out.enableHLS = read.flag(value, "enableHLS");
    out.enableRTP = read.flag(value, "enableRTP");
    out.enableTS = read.flag(value, "enableTS");
    out.enableAdv = read.flag(value, "enableAdv");
    out.isPush = read.flag(value, "push");
    out.lazyPull = read.flag(value, "lazyPull");
    out.autoClosePull = read.flag(value, "autoClosePull");
    out.playback = read.flag(value, "playback");
    out.recordAppend = read.flag(value, "recordAppend");
    out.id = read.number(value, "id");
    out.right = read.number(value, "right");
    out.recordType = read.number(value, "recordType");
    // The full form writes "delayseconds"; a text written by it must give its delay back, while the
    // request spelling "delaySeconds" wins when both are there.
    out.delaySeconds = value.isMember("delaySeconds") ? read.number(value, "delaySeconds")
                                                      : read.number(value, "delayseconds");
    out.intervalTime = read.number(value, "intervalTime");
    out.splitFileSize = read.number(value, "splitFileSize");
    out.timeToApend = read.number(value, "timeToApend");
    out.liveProperty = read.number(value, "liveProperty");
    out.outputMode = read.number(value, "outputMode");
    out.flvKeyframe = read.number(value, "flvKeyframe");
    out.keepPlaybackDays = read.number(value, "keepPlaybackDays");
    // Only the exact text "flv" gives 0; "mp4" or any other text gives 1.
    out.format = read.text(value, "format") == "flv" ? 0 : 1;
    // The lists are read after the plain members and before pullStream and items. A failure inside
    // them shows only at the ok() check below.
    readLists(read, value, out);
    if (const Json::Value* pull = read.nested(value, "pullStream", Json::objectValue)) {
        out.hasPullStream = true;
        readPullStream(read, *pull, out.pullStream);
    }
    if (const Json::Value* itemsValue = read.nested(value, "items", Json::objectValue)) {
        out.hasItems = true;
        readItems(read, *itemsValue, out);
    }
    // Keeps as text every member whose key contains "m_" anywhere, not only at the start, and
    // passes isSafeExtraKey. So "rec_m_x" is kept and "m_a b" is not.
    for (const std::string& key : value.getMemberNames()) {
        if (key.find("m_") != std::string::npos && isSafeExtraKey(key)) {
            out.extras[key] = read.text(value, key.c_str());
        }
    }
    // This single check covers every member, list, pull source and item read above, because the
    // reader remembers any failure.
    if (!read.ok()) {
        return false;
    }
    *this = out;
    return true;
}

// Fails when the text does not parse or the parsed value is not a valid channel object; either way
// the channel is left unchanged.
bool LiveInfo::fromJsonText(const std::string& text) {
    Json::Value value;
    return parseJsonText(text, value) && fromJson(value);
}

// Writes every channel in list order, in the chosen form, and returns the array as text.
std::string liveInfosToJson(const std::vector<LiveInfo>& list, bool clientForm) {
    Json::Value array;  // null when the list is empty
    for (const LiveInfo& info : list) {
        array.append(info.toJson(clientForm));
    }
    return toJsonText(array);
}

// All or nothing: the elements are parsed into a local vector, and that vector is appended to out
// only when every element is a valid channel. A failure leaves out as it was, and success adds to
// out rather than replacing it.
bool liveInfosFromJson(const std::string& text, std::vector<LiveInfo>& out) {
    Json::Value array;
    if (!parseJsonText(text, array) || !array.isArray()) {
        return false;
    }
    std::vector<LiveInfo> read;
    for (const Json::Value& element : array) {
        // Each element starts from a default LiveInfo, so members it lacks take the type's
        // defaults and never values left from an earlier element.
        LiveInfo info;
        if (!info.fromJson(element)) {
            return false;
        }
        read.push_back(info);
    }
    out.insert(out.end(), read.begin(), read.end());
    return true;
}
