#include "server/config/LiveInfoWriter.h"

#include "server/config/LiveInfoStore.h"
#include "server/core/RootFolder.h"
#include "server/config/TranscodeSettingsFields.h"
#include "server/config/XmlFileChange.h"

#include <tinyxml.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

using configvalues::flagText;

std::string liveInfoPath() { return rootFolder() + "conf/liveinfo.xml"; }

// The channel attributes, in the order a new element gets them. `flv` is always written empty, as the
// channel writers have always done; edit sets the same attributes in place.
void setChannelAttributes(TiXmlElement& live, const LiveInfo& channel) {
    live.SetAttribute("id", channel.id);
    live.SetAttribute("right", channel.right);
    live.SetAttribute("alias", channel.alias);
    live.SetAttribute("appname", channel.appname);
    live.SetAttribute("sso", flagText(channel.sso));
    live.SetAttribute("livename", channel.livename);
    live.SetAttribute("datapath", channel.datapath);
    live.SetAttribute("isPush", flagText(channel.isPush));
    live.SetAttribute("lazyPull", flagText(channel.lazyPull));
    live.SetAttribute("autoClosePull", flagText(channel.autoClosePull));
    live.SetAttribute("playback", flagText(channel.playback));
    live.SetAttribute("flvKeyframe", channel.flvKeyframe);
    live.SetAttribute("keepPlaybackDays", channel.keepPlaybackDays);
    live.SetAttribute("delaySeconds", channel.delaySeconds);
    live.SetAttribute("liveProperty", channel.liveProperty);
    live.SetAttribute("flv", "");
    live.SetAttribute("enableHLS", flagText(channel.enableHLS));
    live.SetAttribute("enableTS", flagText(channel.enableTS));
    live.SetAttribute("enableAdv", flagText(channel.enableAdv));
    live.SetAttribute("tsAddress", channel.tsAddress);
    live.SetAttribute("recordType", channel.recordType);
    live.SetAttribute("intervalTime", channel.intervalTime);
    live.SetAttribute("splitFileSize", channel.splitFileSize);
    live.SetAttribute("timeToApend", channel.timeToApend);
    live.SetAttribute("outputMode", channel.outputMode);
    live.SetAttribute("recordAppend", flagText(channel.recordAppend));
    live.SetAttribute("recordEnable", flagText(channel.recordEnable));
    live.SetAttribute("format", channel.format == 0 ? "flv" : "mp4");
    live.SetAttribute("createDate", channel.createDate);
}

std::string clockText(int seconds) {
    if (seconds < 0) return std::string();
    char text[32];
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d", seconds / 3600, seconds % 3600 / 60, seconds % 60);
    return text;
}

void appendChildren(TiXmlElement& live, const LiveInfo& channel) {
    for (const std::string& url : channel.getForwardUrls()) {
        TiXmlElement forward("forwardUrl");
        forward.InsertEndChild(TiXmlText(url));
        live.InsertEndChild(forward);
    }
    for (const OutputStreamEntry& entry : channel.getOutputs()) {
        TiXmlElement output("output");
        output.SetAttribute("name", entry.name);
        setOutputTranscodeAttributes(output, entry);
        live.InsertEndChild(output);
    }
    for (const ReplaceInfo& window : channel.getReplaces()) {
        TiXmlElement replace("replace");
        replace.SetAttribute("flv", window.flv);
        replace.SetAttribute("startTime", window.startTime);
        replace.SetAttribute("endTime", window.endTime);
        live.InsertEndChild(replace);
    }
    if (const OutputStreamProfile* source = channel.getPullStream()) {
        TiXmlElement pull("pullstream");
        pull.SetAttribute("vTransfer", flagText(source->vTransfer));
        pull.SetAttribute("width", source->width);
        pull.SetAttribute("url", source->name);
        pull.SetAttribute("height", source->height);
        pull.SetAttribute("frameRate", source->frameRate);
        pull.SetAttribute("vBitRate", source->vBitRate);
        pull.SetAttribute("gop", source->gop);
        pull.SetAttribute("aTransfer", flagText(source->aTransfer));
        pull.SetAttribute("sampleRate", source->sampleRate);
        pull.SetAttribute("aBitRate", source->aBitRate);
        pull.SetAttribute("channel", source->channel);
        live.InsertEndChild(pull);
    }
    if (const PlayListSplitProfile* list = channel.getPlayListSplitProfile()) {
        TiXmlElement items("items");
        items.SetAttribute("vTransfer", flagText(list->vTransfer));
        items.SetAttribute("width", list->width);
        items.SetAttribute("height", list->height);
        items.SetAttribute("frameRate", list->frameRate);
        items.SetAttribute("vBitRate", list->vBitRate);
        items.SetAttribute("gop", list->gop);
        items.SetAttribute("aTransfer", flagText(list->aTransfer));
        items.SetAttribute("sampleRate", list->sampleRate);
        items.SetAttribute("aBitRate", list->aBitRate);
        items.SetAttribute("channel", list->channel);
        items.SetAttribute("cliplength", list->cliplength);
        items.SetAttribute("format", list->format);
        for (const PlayListItem& entry : channel.items) {
            TiXmlElement item("item");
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
}

void removeChildren(TiXmlElement& live, const char* name) {
    while (TiXmlElement* child = live.FirstChildElement(name)) live.RemoveChild(child);
}

// The first `live` element (walking from the first one on, as the reader does) whose id is `id`.
TiXmlElement* findChannel(TiXmlElement& root, int id) {
    for (TiXmlElement* live = root.FirstChildElement("live"); live != nullptr; live = live->NextSiblingElement()) {
        const char* text = live->Attribute("id");
        if (text != nullptr && std::atoi(text) == id) return live;
    }
    return nullptr;
}

// The store is re-read once the file is published and configMutex released (the mutex is not
// recursive and the store's load takes it).
void changeFile(const std::function<void(TiXmlElement& root)>& change) {
    changeConfigFile(liveInfoPath(), "lives", "live channels", change);
    loadLiveInfos();
}

}  // namespace

void LiveInfoFileWriter::addLiveInfo(const LiveInfo& channel) {
    changeFile([&channel](TiXmlElement& root) {
        TiXmlElement live("live");
        setChannelAttributes(live, channel);
        appendChildren(live, channel);
        root.InsertEndChild(live);
    });
}

void LiveInfoFileWriter::editLiveInfo(const LiveInfo& channel) {
    changeFile([&channel](TiXmlElement& root) {
        TiXmlElement* live = findChannel(root, channel.id);
        if (live == nullptr) return;
        // Existing attributes keep their places; attributes this writer does not know stay untouched.
        setChannelAttributes(*live, channel);
        for (const char* kind : {"forwardUrl", "output", "replace", "pullstream", "items"}) {
            removeChildren(*live, kind);
        }
        appendChildren(*live, channel);
    });
}

void LiveInfoFileWriter::delLiveInfo(const LiveInfo& channel) {
    changeFile([&channel](TiXmlElement& root) {
        if (TiXmlElement* live = findChannel(root, channel.id)) root.RemoveChild(live);
    });
}
