/*
 * Provides LiveInfo's locked list getters and the reader of one `live` element of
 * conf/liveinfo.xml. The getters copy forward URLs, replacements and outputs, and test the play
 * list, under recordListMutex, so readers on other threads get snapshots. parseLiveInfo fills the
 * scalar fields attribute by attribute through the configvalues helpers, then gathers the child
 * lists: play-list items with their split profile, outputs, forward URLs, replacement windows and
 * the pull source.
 */
#include "server/config/LiveInfo.h"

#include "server/config/ConfigMutexes.h"
#include "common/ConfigValues.h"
#include "common/TranscodeSettingsReading.h"

#include <tinyxml.h>

#include <cstring>

std::vector<std::string> LiveInfo::getForwardUrls() const {
    // The copy is made while the lock is held, and the lock is released only after the returned
    // vector is built.
    std::lock_guard<std::mutex> lock(recordListMutex());
    return forwardUrls;
}

std::vector<ReplaceInfo> LiveInfo::getReplaces() const {
    std::lock_guard<std::mutex> lock(recordListMutex());
    return replaces;
}

std::vector<OutputStreamEntry> LiveInfo::getOutputs() const {
    std::lock_guard<std::mutex> lock(recordListMutex());
    return outputs;
}

bool LiveInfo::hasPlayList() const {
    std::lock_guard<std::mutex> lock(recordListMutex());
    // Only emptiness is tested, so no list is copied.
    return !items.empty();
}

namespace {

using namespace configvalues;

// Lists of children: the first child of the list's name and every following sibling that has that
// name; other elements in between do not end the list.
template <typename Visit>
void forEachChild(const TiXmlElement& parent, const char* name, Visit visit) {
    for (const TiXmlElement* child = parent.FirstChildElement(name); child != nullptr;
         child = child->NextSiblingElement()) {
        // NextSiblingElement() is called without a name, so every sibling is compared here. With
        // output, forwardUrl, output as children, both output elements are visited.
        if (std::strcmp(child->Value(), name) == 0) {
            visit(*child);
        }
    }
}

void parseItems(const TiXmlElement& element, LiveInfo& out) {
    PlayListSplitProfile& profile = out.splitProfile;
    // The split profile's flags count only when exactly true, while the pull source's flags use
    // the not-false rule, so the same attribute text can read differently in the two elements.
    readTranscodeAttributes(element, XmlFlagRule::kExactlyTrue, profile);
    readText(element, "format", profile.format);
    readInt(element, "cliplength", profile.cliplength);
    // Items are appended in document order; `out.items` is never cleared, so a reused record would
    // collect duplicates.
    forEachChild(element, "item", [&](const TiXmlElement& item) { out.items.push_back(PlayListItem::fromXml(item)); });
}

void parsePullStream(const TiXmlElement& element, OutputStreamProfile& profile) {
    readText(element, "url", profile.name);
    readTranscodeAttributes(element, XmlFlagRule::kNotFalse, profile);
}

}  // namespace

void parseLiveInfo(const TiXmlElement& element, LiveInfo& out) {
    readInt(element, "id", out.id);
    readInt(element, "right", out.right);
    readText(element, "alias", out.alias);
    readText(element, "appname", out.appname);
    readText(element, "livename", out.livename);
    readText(element, "createDate", out.createDate);
    readText(element, "datapath", out.datapath);
    out.enableHLS = exactlyTrue(element, "enableHLS");
    out.enableTS = exactlyTrue(element, "enableTS");
    out.enableAdv = exactlyTrue(element, "enableAdv");
    readText(element, "tsAddress", out.tsAddress);
    out.enableRTP = exactlyTrue(element, "enableRTP");
    readText(element, "rtpIp", out.rtpIp);
    readInt(element, "rtpAudioPort", out.rtpAudioPort);
    readInt(element, "rtpVideoPort", out.rtpVideoPort);
    // A new record allows recording, but a file that leaves recordEnable out does not.
    out.recordEnable = exactlyTrue(element, "recordEnable");
    // recordAppend and isPush are read with notFalse, unlike the exactlyTrue flags around them,
    // and pass false and true respectively as its third argument.
    out.recordAppend = notFalse(element, "recordAppend", false);
    out.alwaysOn = exactlyTrue(element, "alwaysOn");
    readText(element, "alwaysOnFile", out.alwaysOnFile);
    readInt(element, "recordType", out.recordType);
    readInt(element, "splitFileSize", out.splitFileSize);
    readInt(element, "intervalTime", out.intervalTime);
    readInt(element, "timeToApend", out.timeToApend);
    readInt(element, "flvKeyframe", out.flvKeyframe);
    readInt(element, "outputMode", out.outputMode);
    readInt(element, "liveProperty", out.liveProperty);
    readInt(element, "delaySeconds", out.delaySeconds);
    out.playback = exactlyTrue(element, "playback");
    readInt(element, "keepPlaybackDays", out.keepPlaybackDays);
    const char* format = element.Attribute("format");
    // A missing attribute or exactly "flv" gives 0. Any other text, including "mp4" or "FLV" (the
    // comparison is case-sensitive), gives 1.
    out.format = (format == nullptr || std::strcmp(format, "flv") == 0) ? 0 : 1;
    out.isPush = notFalse(element, "isPush", true);
    out.lazyPull = exactlyTrue(element, "lazyPull");
    out.autoClosePull = exactlyTrue(element, "autoClosePull");
    readText(element, "flv", out.flv);
    out.sso = exactlyTrue(element, "sso");

    // Only the first items element is read. hasItems is set even when it has no item children, so
    // getPlayListSplitProfile can be non-null while hasPlayList is false.
    if (const TiXmlElement* items = element.FirstChildElement("items")) {
        out.hasItems = true;
        parseItems(*items, out);
    }
    forEachChild(element, "output", [&](const TiXmlElement& child) { out.outputs.push_back(OutputStreamEntry::fromXml(child)); });
    forEachChild(element, "forwardUrl", [&](const TiXmlElement& child) {
        const char* text = child.GetText();
        // An empty forwardUrl element keeps its place as an empty string instead of being skipped.
        out.forwardUrls.push_back(text != nullptr ? text : "");
    });
    forEachChild(element, "replace", [&](const TiXmlElement& child) { out.replaces.push_back(ReplaceInfo::fromXml(child)); });
    // Only the first pullstream element is read. hasPullStream is set even without a url
    // attribute, which is why the pull starters also check for an empty name.
    if (const TiXmlElement* pull = element.FirstChildElement("pullstream")) {
        out.hasPullStream = true;
        parsePullStream(*pull, out.pullStream);
    }
}
