/*
 * Edits the live-channel XML file through changeConfigFile, each public function passing a
 * callback that changes the root element and returns whether to save. A channel becomes a `live`
 * element whose attributes come from attributeTexts in the add or edit order, followed by children
 * for forward URLs, outputs, replace windows, the pull source and the play list. The id lookup,
 * the name check and the next id all read the document inside the same change, so each sees the
 * file as it is being changed.
 */
#include "server/config/LiveInfoWriter.h"

#include "common/ConfigValues.h"
#include "common/ServerUtil.h"
#include "common/TranscodeSettingsWriting.h"
#include "server/config/TranscodeElementLayout.h"
#include "server/config/XmlFileChange.h"
#include "server/core/RootFolder.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

using configvalues::flagText;

const char kRootName[] = "lives";
const char kWhat[] = "live channels";

std::string liveInfoPath() { return rootFolder() + "conf/liveinfo.xml"; }

// The attribute orders of a new element and of an edited one (edit never touches `id`).
const char* const kAddOrder[] = {
    "id", "right", "alias", "appname", "sso", "livename", "datapath", "isPush", "lazyPull", "autoClosePull",
    "playback", "flvKeyframe", "keepPlaybackDays", "delaySeconds", "liveProperty", "flv", "enableHLS", "enableTS",
    "enableAdv", "tsAddress", "recordType", "intervalTime", "splitFileSize", "timeToApend", "outputMode",
    "recordAppend", "recordEnable", "format", "createDate"};
// Every name in either order must be a key of attributeTexts, because setAttributes looks names up
// with at(), which throws for a missing key.
const char* const kEditOrder[] = {
    "appname", "livename", "datapath", "sso", "isPush", "lazyPull", "autoClosePull", "playback", "flvKeyframe",
    "keepPlaybackDays", "liveProperty", "flv", "right", "alias", "enableHLS", "enableTS", "enableAdv", "tsAddress",
    "delaySeconds", "intervalTime", "splitFileSize", "timeToApend", "recordType", "outputMode", "recordAppend",
    "recordEnable", "format", "createDate"};

// Every attribute's text for the channel. `flv` is written empty: the channel's own value is not written.
std::map<std::string, std::string> attributeTexts(const LiveInfo& channel, int id, const std::string& createDate) {
    const auto number = [](int value) { return std::to_string(value); };
    return {{"id", number(id)},
            {"right", number(channel.right)},
            {"alias", channel.alias},
            {"appname", channel.appname},
            {"sso", flagText(channel.sso)},
            {"livename", channel.livename},
            {"datapath", channel.datapath},
            {"isPush", flagText(channel.isPush)},
            {"lazyPull", flagText(channel.lazyPull)},
            {"autoClosePull", flagText(channel.autoClosePull)},
            {"playback", flagText(channel.playback)},
            {"flvKeyframe", number(channel.flvKeyframe)},
            {"keepPlaybackDays", number(channel.keepPlaybackDays)},
            {"delaySeconds", number(channel.delaySeconds)},
            {"liveProperty", number(channel.liveProperty)},
            {"flv", ""},
            {"enableHLS", flagText(channel.enableHLS)},
            {"enableTS", flagText(channel.enableTS)},
            {"enableAdv", flagText(channel.enableAdv)},
            {"tsAddress", channel.tsAddress},
            {"recordType", number(channel.recordType)},
            {"intervalTime", number(channel.intervalTime)},
            {"splitFileSize", number(channel.splitFileSize)},
            {"timeToApend", number(channel.timeToApend)},
            {"outputMode", number(channel.outputMode)},
            {"recordAppend", flagText(channel.recordAppend)},
            {"recordEnable", flagText(channel.recordEnable)},
            {"format", channel.format == 0 ? "flv" : "mp4"},
            {"createDate", createDate}};
}

template <size_t N>
void setAttributes(TiXmlElement& live, const std::map<std::string, std::string>& texts, const char* const (&order)[N]) {
    // TinyXML's SetAttribute replaces an existing attribute's value in place and appends a new one
    // at the end. On an edited element, the order therefore only decides where attributes that
    // were absent land.
    for (const char* name : order) live.SetAttribute(name, texts.at(name));
}

// Formats seconds as hours:minutes:seconds without wrapping the hours: 3725 gives "01:02:05" and
// 90000 gives "25:00:00". A negative count gives an empty text.
std::string clockText(int seconds) {
    if (seconds < 0) return std::string();
    char text[32];
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d", seconds / 3600, seconds % 3600 / 60, seconds % 60);
    return text;
}

void appendForwardUrls(TiXmlElement& live, const LiveInfo& channel) {
    for (const std::string& url : channel.getForwardUrls()) {
        TiXmlElement forward("forwardUrl");
        forward.InsertEndChild(TiXmlText(url));
        live.InsertEndChild(forward);
    }
}

// An edited `output` has width before height and channel before aBitRate.
void appendOutputs(TiXmlElement& live, const LiveInfo& channel, bool edited) {
    for (const OutputStreamEntry& entry : channel.getOutputs()) {
        TiXmlElement output("output");
        output.SetAttribute("name", entry.name);
        if (!edited) {
            setTranscodeAttributes(output, entry, kAddedOutputAttributes);
        } else {
            setTranscodeAttributes(output, entry, kEditedOutputAttributes);
        }
        live.InsertEndChild(output);
    }
}

void appendReplaces(TiXmlElement& live, const LiveInfo& channel, bool edited) {
    for (const ReplaceInfo& window : channel.getReplaces()) {
        TiXmlElement replace("replace");
        // flv is set first on an added element and last on an edited one; only one of the two
        // lines runs.
        if (!edited) replace.SetAttribute("flv", window.flv);
        replace.SetAttribute("startTime", window.startTime);
        replace.SetAttribute("endTime", window.endTime);
        if (edited) replace.SetAttribute("flv", window.flv);
        live.InsertEndChild(replace);
    }
}

void appendPullSource(TiXmlElement& live, const LiveInfo& channel, bool edited) {
    const OutputStreamProfile* source = channel.getPullStream();
    if (source == nullptr) return;
    // The URL stands between width and height; an edited element has channel before aBitRate.
    static constexpr const char* kBeforeUrl[] = {"vTransfer", "width"};
    static constexpr const char* kAfterUrl[] = {"height", "frameRate", "vBitRate", "gop", "aTransfer",
                                                "sampleRate", "aBitRate", "channel"};
    static constexpr const char* kEditedAfterUrl[] = {"height", "frameRate", "vBitRate", "gop", "aTransfer",
                                                      "sampleRate", "channel", "aBitRate"};
    TiXmlElement pull("pullstream");
    setTranscodeAttributes(pull, *source, kBeforeUrl);
    pull.SetAttribute("url", source->name);
    setTranscodeAttributes(pull, *source, edited ? kEditedAfterUrl : kAfterUrl);
    live.InsertEndChild(pull);
}

void appendPlayList(TiXmlElement& live, const LiveInfo& channel) {
    const PlayListSplitProfile* list = channel.getPlayListSplitProfile();
    if (list == nullptr) return;
    static constexpr const char* kItemsAttributes[] = {"vTransfer", "width", "height", "frameRate", "vBitRate",
                                                       "gop", "aTransfer", "sampleRate", "aBitRate", "channel"};
    TiXmlElement items("items");
    setTranscodeAttributes(items, *list, kItemsAttributes);
    items.SetAttribute("cliplength", list->cliplength);
    items.SetAttribute("format", list->format);
    for (const PlayListItem& entry : channel.items) {
        TiXmlElement item("item");
        // Type 0 is written as "flv" and any other type as "live". The scheduled time is written
        // twice: as the raw number and as a clock text through clockText.
        item.SetAttribute("type", entry.type == 0 ? "flv" : "live");
        item.SetAttribute("value", entry.value);
        item.SetAttribute("duration", entry.duration);
        item.SetAttribute("scheduledTime", entry.scheduledTime);
        item.SetAttribute("id", entry.id);
        item.SetAttribute("scheduledTimeForCheck", clockText(entry.scheduledTime));
        items.InsertEndChild(item);
    }
    live.InsertEndChild(items);
}

// Removes every direct child of that name, always taking the current first one, so no removed
// element is touched again.
void removeChildren(TiXmlElement& live, const char* name) {
    while (TiXmlElement* child = live.FirstChildElement(name)) live.RemoveChild(child);
}

int intAttribute(const TiXmlElement& element, const char* name) {
    const char* text = element.Attribute(name);
    // A missing attribute counts as 0, and so does a text that atoi cannot read as a number.
    return text != nullptr ? std::atoi(text) : 0;
}

// The first `live` element (walking from the first one on, as the reader does) whose id is `id`.
TiXmlElement* findChannel(TiXmlElement& root, int id) {
    for (TiXmlElement* live = root.FirstChildElement("live"); live != nullptr; live = live->NextSiblingElement()) {
        // An element without an id attribute never matches, even when looking for 0; one whose id
        // text is not a number reads as 0.
        if (live->Attribute("id") != nullptr && intAttribute(*live, "id") == id) return live;
    }
    return nullptr;
}

// Checked in the document under the mutex, so that two adds of one name at the same time give one channel.
bool hasChannelNamed(TiXmlElement& root, const std::string& app, const std::string& name) {
    // Names are compared exactly and case-sensitively; an element lacking either attribute never
    // matches.
    for (TiXmlElement* live = root.FirstChildElement("live"); live != nullptr; live = live->NextSiblingElement()) {
        const char* liveApp = live->Attribute("appname");
        const char* liveName = live->Attribute("livename");
        if (liveApp != nullptr && liveName != nullptr && app == liveApp && name == liveName) return true;
    }
    return false;
}

// Taken from the document under the mutex, so that two adds at the same time never share an id.
int nextId(TiXmlElement& root) {
    int largest = 0;
    for (TiXmlElement* live = root.FirstChildElement("live"); live != nullptr; live = live->NextSiblingElement()) {
        // Ids 3 and 7 give 8, and a file with no channels gives 1. Because largest starts at 0,
        // missing or negative ids never lower the result.
        largest = std::max(largest, intAttribute(*live, "id"));
    }
    return largest + 1;
}

}  // namespace

int appendLiveChannel(const LiveInfo& channel, LiveChannelIdentity identity) {
    int id = 0;
    // The callback returns false to refuse the change, and a refused or unsaved change makes the
    // function return 0.
    const bool saved = changeConfigFile(liveInfoPath(), kRootName, kWhat, [&](TiXmlElement& root) {
        const bool kept = identity == LiveChannelIdentity::Kept;
        // A Kept identity skips the name check, so a copied channel is appended even when a
        // channel of that app/name already exists.
        if (!kept && hasChannelNamed(root, channel.appname, channel.livename)) return false;
        // id is set inside the callback, so it holds a real value only when the change ran; the
        // return below gives 0 unless the file was saved.
        id = kept ? channel.id : nextId(root);
        TiXmlElement live("live");
        setAttributes(live, attributeTexts(channel, id, kept ? channel.createDate : ServerUtil::localDateNow()), kAddOrder);
        appendForwardUrls(live, channel);
        appendOutputs(live, channel, false);
        appendReplaces(live, channel, false);
        appendPullSource(live, channel, false);
        appendPlayList(live, channel);
        root.InsertEndChild(live);
        return true;
    });
    return saved ? id : 0;
}

LiveChannelEdit rewriteLiveChannel(const LiveInfo& channel, bool keepDate) {
    LiveChannelEdit edit;
    const bool saved = changeConfigFile(liveInfoPath(), kRootName, kWhat, [&](TiXmlElement& root) {
        TiXmlElement* live = findChannel(root, channel.id);
        if (live == nullptr) return false;
        // The old values are taken before setAttributes overwrites these attributes with the
        // record's.
        edit.oldRecordType = intAttribute(*live, "recordType");
        edit.oldLiveProperty = intAttribute(*live, "liveProperty");
        std::map<std::string, std::string> texts =
            attributeTexts(channel, channel.id, keepDate ? channel.createDate : ServerUtil::localDateNow());
        // A file-fed channel's list is not part of the record the administration sends.
        if (const char* files = live->Attribute("flv")) texts["flv"] = files;
        setAttributes(*live, texts, kEditOrder);
        // Each kind of child is removed and written again from the record. After an edit, those
        // children therefore follow any other children, in the order replace, pullstream, output,
        // forwardUrl, items, which differs from the order of an added channel.
        removeChildren(*live, "replace");
        appendReplaces(*live, channel, true);
        if (TiXmlElement* pull = live->FirstChildElement("pullstream")) live->RemoveChild(pull);
        appendPullSource(*live, channel, true);
        removeChildren(*live, "output");
        appendOutputs(*live, channel, true);
        removeChildren(*live, "forwardUrl");
        appendForwardUrls(*live, channel);
        removeChildren(*live, "items");
        appendPlayList(*live, channel);
        return true;
    });
    // True only when the channel was found and the changed file was saved.
    edit.found = saved;
    return edit;
}

bool removeLiveChannel(int id) {
    return changeConfigFile(liveInfoPath(), kRootName, kWhat, [id](TiXmlElement& root) {
        TiXmlElement* live = findChannel(root, id);
        // Removes the element only when it was found, and the result of RemoveChild decides
        // whether the file is saved.
        return live != nullptr && root.RemoveChild(live);
    });
}
