/*
 * Keeps the parsed channels of the live-channel XML file in a single process-wide Store guarded by
 * configMutex. loadLiveInfos rebuilds the store from the file and marks it loaded; getLiveInfos
 * loads it on first use and hands out copies; the find functions search such a copy.
 */
#include "server/config/LiveInfoStore.h"

#include "common/ResolvedFolders.h"
#include "server/config/ConfigMutexes.h"
#include "server/config/SettingsFile.h"
#include "server/core/RootFolder.h"

#include <tinyxml.h>

namespace {

// Guarded by configMutex.
struct Store {
    std::vector<LiveInfo> list;
    bool loaded = false;
};

// The Store is created on first call and never deleted.
Store& store() {
    static Store* instance = new Store;
    return *instance;
}

}  // namespace

void loadLiveInfos() {
    std::lock_guard<std::mutex> lock(configMutex());
    Store& current = store();
    // Clearing first means a missing or unreadable file leaves an empty list that still counts as
    // loaded, so the file is not read again on every call.
    current.loaded = false;
    current.list.clear();
    TiXmlDocument document;
    const std::string path = rootFolder() + "conf/liveinfo.xml";
    if (loadSettingsFile(document, path) == SettingsFileLoad::Loaded) {
        // The first `live` element and every element after it, whatever its name.
        for (const TiXmlElement* element = document.RootElement()->FirstChildElement("live"); element != nullptr;
             element = element->NextSiblingElement()) {
            LiveInfo info;
            parseLiveInfo(*element, info);
            current.list.push_back(info);
        }
    }
    current.loaded = true;
    // The channels' data folders, counted under the disks they really are on.
    std::vector<std::string> folders;
    for (const LiveInfo& info : current.list) folders.push_back(info.datapath);
    // The data folders are handed over under "channels" while configMutex is still held.
    ResolvedFolders::instance().resolve("channels", folders);
}

std::vector<LiveInfo> getLiveInfos() {
    {
        std::lock_guard<std::mutex> lock(configMutex());
        if (store().loaded) {
            return store().list;
        }
    }
    // The lock is released before loading because loadLiveInfos takes configMutex itself. Two
    // threads that both find the store unloaded may each load it.
    loadLiveInfos();
    std::lock_guard<std::mutex> lock(configMutex());
    return store().list;
}

bool findLiveInfoById(int id, LiveInfo* out) {
    for (const LiveInfo& info : getLiveInfos()) {
        if (info.id == id) {
            *out = info;
            return true;
        }
    }
    return false;
}

bool findLiveInfoByName(const std::string& app, const std::string& name, LiveInfo* out) {
    const std::string target = app + "/" + name;
    for (const LiveInfo& info : getLiveInfos()) {
        const std::string channel = info.appname + "/" + info.livename;
        // The channel's own name is checked before its outputs: app "live" with name "cam/sd"
        // matches channel live/cam only through its output "sd".
        if (channel == target) {
            *out = info;
            return true;
        }
        for (const OutputStreamEntry& output : info.getOutputs()) {
            if (channel + "/" + output.name == target) {
                *out = info;
                return true;
            }
        }
    }
    return false;
}
