// Commands of media files on disk, the record index and the MP4 check.
#include "admin/AdminBodies.h"
#include "admin/AdminCommands.h"
#include "admin/AdminHandler.h"
#include "admin/AdminServices.h"
#include "common/JsonText.h"
#include "common/PathJoin.h"
#include "common/SendCommandClient.h"
#include "common/ServerUtil.h"
#include "recording/FlvReindexList.h"
#include "recording/RecordIndexManager.h"
#include "server/channels/ChannelSettings.h"
#include "server/config/LiveInfoStore.h"
#include "server/core/RootFolder.h"
#include "server/remote/RegisterManager.h"
#include "server/remote/TransferEngineRequests.h"
#include "vod/VodInfo.h"

#include <json/value.h>


#include <algorithm>
#include <optional>

namespace {

// The folders a client of the HTTP client API may look into: the VOD applications' and the live
// channels' data folders.
std::vector<std::string> clientFolders() {
    std::vector<std::string> folders;
    for (const VodInfo& application : VodInfo::getVodInfos()) {
        if (!application.datapath.empty()) {
            folders.push_back(application.datapath);
        } else if (std::optional<std::string> folder = joinOutsideName(rootFolder() + "data", application.appname)) {
            folders.push_back(*folder);
        }
    }
    for (const LiveInfo& channel : getLiveInfos()) {
        if (std::optional<std::string> folder = channelDataFolder(channel)) folders.push_back(*folder);
    }
    return folders;
}

// A client's path relative to the folder: a name under it, or an absolute path that begins with it.
std::optional<std::string> nameUnder(std::string folder, const std::string& path) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (path.empty() || path.front() != '/') return path;
    if (path.compare(0, folder.size() + 1, folder + "/") != 0) return std::nullopt;
    return path.substr(folder.size() + 1);
}

// The path a command may use: the administrator's own as given; a client's only when it exists inside
// one of the client folders (no "..", no symbolic link that leads out, no absolute path elsewhere).
// Never a path with control characters.
std::optional<std::string> allowedPath(const AdminRequest& request, const std::string& path) {
    if (hasControlCharacter(path)) return std::nullopt;
    if (!request.clientApi) return path;
    for (const std::string& folder : clientFolders()) {
        const std::optional<std::string> name = nameUnder(folder, path);
        std::optional<std::string> inside = name ? joinOutsideName(folder, *name) : std::nullopt;
        if (inside && pathExists(*inside)) return inside;
    }
    return std::nullopt;
}

std::string fileIsExist(AdminHandler&, const AdminRequest& request) {
    Json::Value body;
    if (!parseJsonText(request.body, body) || !body.isObject() || !body["file"].isString()) return "error";
    const std::optional<std::string> path = allowedPath(request, body["file"].asString());
    return path && pathExists(*path) ? "ok" : "error";
}

const char* const kStreamProperties[] = {"duration", "bitrate", "frameRate", "width", "height", "sampleRate",
                                         "channels"};

// A listed entry with zero stream properties; type 0 a file, 1 a folder.
Json::Value listedItem(const std::string& name, int type) {
    Json::Value item;
    item["name"] = name;
    item["type"] = type;
    for (const char* property : kStreamProperties) item[property] = 0;
    return item;
}

// The stream properties the transfer program reports for a file, or zeros (no program, no JSON reply).
Json::Value probedItem(const std::string& name) {
    Json::Value item = listedItem(name, 0);
    RegisterInfo engine;
    if (!adminRegistry().findByProtocol(TransferEngineRequests::kProtocol, engine)) return item;
    const SendCommandClient client(engine.ip.c_str(), engine.commandPort);
    Json::Value reply;
    const std::string text = client.send("GetStreamInfo", TransferEngineRequests::streamInfoBody(name).c_str(),
                                         TransferEngineRequests::kStreamInfoTimeoutMs);
    if (!parseJsonText(text, reply) || !reply.isObject()) return item;
    for (const char* property : kStreamProperties) {
        if (reply[property].isNumeric()) item[property] = reply[property].asInt();
    }
    return item;
}

bool endsWithOneOf(const std::string& name, const std::vector<std::string>& endings) {
    for (const std::string& ending : endings) {
        if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> namesOf(const Json::Value& list) {
    std::vector<std::string> names;
    if (!list.isArray()) return names;
    for (const Json::Value& entry : list) {
        if (entry.isObject() && entry["name"].isString()) names.push_back(entry["name"].asString());
    }
    return names;
}

// Each entry on a page is probed by the transfer program (up to a minute each): an anonymous client's page
// holds at most this many, and pages larger than that are counted as pages of this size.
constexpr int64_t kClientPageLimit = 100;

// One page of the media files under the given folders; only the entries on the page are probed. The
// page bounds are 64-bit, and a page or a page size below 1 holds no entry.
std::string listFiles(AdminHandler&, const AdminRequest& request) {
    Json::Value body;
    if (!parseJsonText(request.body, body) || !body.isObject()) return "error";
    const std::string find = body["find"].isString() ? body["find"].asString() : std::string();
    const int64_t page = body["currentPage"].isInt() ? body["currentPage"].asInt() : 0;
    int64_t pageSize = body["pageCount"].isInt() ? body["pageCount"].asInt() : 0;
    if (request.clientApi) pageSize = std::min(pageSize, kClientPageLimit);
    const int64_t first = (page - 1) * pageSize;
    const int64_t end = page * pageSize;
    const bool anyPage = page >= 1 && pageSize >= 1;
    const std::vector<std::string> endings = namesOf(body["videoFormat"]);
    Json::Value items;  // null when the page holds nothing
    int64_t taken = 0;
    for (const std::string& given : namesOf(body["path"])) {
        const std::optional<std::string> folder = allowedPath(request, given);
        if (!folder) continue;
        std::vector<FileEntry> entries;
        ServerUtil::listFiles(&entries, *folder + "/*", true);
        for (const FileEntry& entry : entries) {
            if (!endsWithOneOf(entry.name, endings) || (!find.empty() && entry.name.find(find) == std::string::npos)) {
                continue;
            }
            if (anyPage && first <= taken && taken < end) {
                const std::string name = entry.path + "/" + entry.name;
                items.append(entry.type == 2 ? listedItem(name, 1) : probedItem(name));
            }
            ++taken;
        }
    }
    Json::Value reply;
    reply["items"] = items;
    reply["totalNum"] = static_cast<Json::Int64>(taken);
    return toJsonText(reply);
}

std::string listRecordFileIndexs(AdminHandler&, const AdminRequest&) {
    return RecordIndexManager::getInstance().listRecordsJson();
}

// Records still recording are not among those the index deletes. "error" when the index could not be
// read (nothing is deleted then) or saved.
std::string delRecordFile(AdminHandler&, const AdminRequest& request) {
    Json::Value body;
    if (!parseJsonText(request.body, body) || !body.isArray()) return "ok";
    std::vector<std::string> ids;
    for (const Json::Value& entry : body) {
        if (!entry.isObject()) continue;
        const Json::Value& id = entry["id"];
        if (id.isString() || id.isNumeric()) ids.push_back(id.asString());
    }
    return RecordIndexManager::getInstance().deleteRecords(ids) ? "ok" : "error";
}

std::string getRecordFileIndexingStatus(AdminHandler&, const AdminRequest& request) {
    return FlvReindexList::getInstance().contains(request.body) ? "true" : "false";
}

// Recordings are re-indexed by the recorder itself; nothing is started on request.
std::string createRecordFileIndex(AdminHandler&, const AdminRequest&) { return "ok"; }

std::string checkMp4File(AdminHandler& handler, const AdminRequest& request) {
    const std::optional<std::string> path = allowedPath(request, request.body);
    return std::to_string(path ? handler.CheckMp4File(*path) : 1);
}

std::string repairMp4File(AdminHandler& handler, const AdminRequest& request) {
    const std::optional<std::string> path = allowedPath(request, request.body);
    return path && handler.RepairMp4File(*path) ? "ok" : "error";
}

}  // namespace

void addFileCommands(AdminCommandTable& table) {
    table["FileIsExist"] = {fileIsExist};
    table["ListFiles"] = {listFiles};
    table["ListRecordFileIndexs"] = {listRecordFileIndexs};
    table["DelRecordFile"] = {delRecordFile};
    table["GetRecordFileIndexingStatus"] = {getRecordFileIndexingStatus};
    table["CreateRecordFileIndex"] = {createRecordFileIndex};
    table["CheckMp4File"] = {checkMp4File};
    table["RepairMp4File"] = {repairMp4File};
}
