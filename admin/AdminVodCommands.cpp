// Commands of the VOD applications and of their files' durations and split pieces.
#include "admin/AdminBodies.h"
#include "admin/AdminCommands.h"
#include "admin/AdminHandler.h"
#include "admin/AdminServices.h"
#include "common/File64.h"
#include "common/LockedIniFile.h"
#include "common/JsonText.h"
#include "common/Log.h"
#include "common/PathJoin.h"
#include "common/ServerUtil.h"
#include "server/config/ServerStartupInfo.h"
#include "server/remote/TransferEngineRequests.h"
#include "vod/VodInfo.h"
#include "vod/VodInfoWriter.h"

#include <json/value.h>


#include <cstdlib>
#include <memory>
#include <optional>

namespace {

const char kInfo[] = "Info";

// The application's name between the leading character and the first "/".
std::string applicationOf(const std::string& address) {
    const std::string rest = address.empty() ? std::string() : address.substr(1);
    return rest.substr(0, rest.find('/'));
}

// A VOD-application body: a JSON object whose members read, names and folders without control characters.
bool readApplication(const std::string& body, VodInfo& record) {
    return record.fromJson(body) && !hasControlCharacter(record.appname) && !hasControlCharacter(record.datapath);
}

bool applicationWithId(int id) {
    for (const VodInfo& existing : VodInfo::getVodInfos()) {
        if (existing.getId() == id) return true;
    }
    return false;
}

std::string listVodInfos(AdminHandler&, const AdminRequest&) { return VodInfo::toJsonArray(VodInfo::getVodInfos()); }

std::string addVod(AdminHandler&, const AdminRequest& request) {
    VodInfo record;
    VodInfo existing;
    if (!readApplication(request.body, record) || VodInfo::findByName(record.appname, existing)) return "error";
    return VodInfoWriter().addVodInfo(record) ? "ok" : "error";
}

std::string editVod(AdminHandler&, const AdminRequest& request) {
    VodInfo record;
    if (!readApplication(request.body, record) || !applicationWithId(record.id)) return "error";
    return VodInfoWriter().editVodInfo(record) ? "ok" : "error";
}

std::string delVod(AdminHandler&, const AdminRequest& request) {
    VodInfo record;
    if (!readApplication(request.body, record) || !applicationWithId(record.id)) return "error";
    return VodInfoWriter().delVodInfo(record) ? "ok" : "error";
}

std::string setSupportedVodFormat(AdminHandler&, const AdminRequest& request) {
    if (hasControlCharacter(request.body)) return "error";
    return VodInfoWriter().setSupportedVodFormat(request.body) ? "ok" : "error";
}

// The INI side file of a resolved VOD file: <file>.vsplit/<name>.ini.
std::string iniPathOf(const std::string& path) {
    return path + ".vsplit/" + path.substr(path.find_last_of('/') + 1) + ".ini";
}

// The trimmed body as a resolved path; "" for an address that gives no file (or holds control characters).
std::string resolvedBody(AdminHandler& handler, const std::string& body) {
    std::string address = body;
    ServerUtil::trim(address);
    if (hasControlCharacter(address)) return std::string();
    return handler.resolveVodPath(address);
}

// A value of the file's split list, read under the list's lock; "" before the file has a split folder.
std::string splitListValue(const std::string& path, const char* key) {
    if (!pathExists(path + ".vsplit")) return std::string();
    const LockedIniFile list(iniPathOf(path));
    return list.value(kInfo, key);
}

// Notes a value in the file's split list under its lock, unless another writer noted one meanwhile; the
// value there is the answer. A file without a split folder keeps no list.
std::string noteSplitListValue(const std::string& path, const char* key, const std::string& value) {
    if (!pathExists(path + ".vsplit")) return value;
    LockedIniFile list(iniPathOf(path));
    const std::string noted = list.value(kInfo, key);
    if (!noted.empty()) return noted;
    (void)list.ini.setValue(kInfo, key, value, "");
    (void)list.save();
    return value;
}

// Milliseconds, as the transfer program reports them; noted in the INI file so it is asked once per file.
// The list's lock is not held while the transfer program is asked.
std::string getVideoInfo(AdminHandler& handler, const AdminRequest& request) {
    logDebug("Do GetVideoInfo commandData: %s", request.body.c_str());
    const std::string path = resolvedBody(handler, request.body);
    logDebug("Do GetVideoInfo: %s", path.c_str());
    if (path.empty()) return "-1";
    std::string value = splitListValue(path, "duration");
    if (!value.empty()) return std::to_string(std::atoll(value.c_str()));
    logDebug("Start GetFileDuration: %s", path.c_str());
    const int duration = TransferEngineRequests::GetFileDuration(path, adminRegistry());
    logDebug("End GetFileDuration: %d", duration);
    if (duration == -1) return "-1";
    return std::to_string(std::atoll(noteSplitListValue(path, "duration", std::to_string(duration)).c_str()));
}

std::string getClusterSplitSeconds(AdminHandler& handler, const AdminRequest& request) {
    const std::string path = resolvedBody(handler, request.body);
    const int configured = adminSettings().splitFileSeconds;
    if (path.empty()) return std::to_string(configured);
    return std::to_string(std::atoi(noteSplitListValue(path, "splitSeconds", std::to_string(configured)).c_str()));
}

// The size of the piece, cut by the transfer program when this server does not have it yet; "0" when
// there is none. The channel and the index are names under the file's split folder.
std::string splitClusterFile(AdminHandler& handler, const AdminRequest& request) {
    Json::Value body;
    if (!parseJsonText(request.body, body) || !body.isObject()) return "0";
    std::string url = body["url"].isString() ? body["url"].asString() : std::string();
    const std::string channel = body["channel"].isString() ? body["channel"].asString() : std::string();
    const auto number = [&body](const char* key) { return body[key].isInt() ? body[key].asInt() : 0; };
    const int index = number("index");
    logDebug("Do SplitClusterFile: %s", url.c_str());
    ServerUtil::trim(url);
    const std::string path = hasControlCharacter(url) ? std::string() : handler.resolveVodPath(url);
    logDebug("Do SplitClusterFile: file %s", path.c_str());
    if (path.empty()) return "0";
    const std::string pieceName = std::to_string(index) + ".ada";
    const std::optional<std::string> piece =
        joinOutsideName(path + ".vsplit", channel.empty() ? pieceName : channel + "/" + pieceName);
    if (!piece) return "0";
    if (!pathExists(*piece)) {
        std::unique_ptr<OutputStreamEntry> profile = channel.empty() ? nullptr : handler.findVodOutputProfile(url, channel);
        (void)TransferEngineRequests::SplitFile(path, index, number("startTime"), number("endTime"), profile.get(), false,
                                                adminRegistry());
    }
    File64 file;
    if (!file.open(piece->c_str(), true, false)) return "0";
    file.seekToEnd();
    const int64_t size = file.getPosition();
    return size < 0 ? "0" : std::to_string(static_cast<uint64_t>(size));
}

std::string queryVodFileExist(AdminHandler&, const AdminRequest& request) {
    std::vector<std::string> parts;
    ServerUtil::split(request.body, "^", &parts);
    if (parts.size() != 2 || hasControlCharacter(request.body)) return "0";
    return ServerUtil::isVodFileAvailable(parts[0], parts[1]) ? "1" : "0";
}

std::string queryFilePlayMode(AdminHandler&, const AdminRequest& request) {
    return std::to_string(ServerUtil::getVodUrlType(request.body));
}

}  // namespace

std::string AdminHandler::resolveVodPath(const std::string& address) {
    const std::string rest = address.empty() ? std::string() : address.substr(1);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return std::string();
    std::string file = rest.substr(slash + 1);
    file = file.substr(0, file.find('?'));
    return ServerUtil::getVodFilePath(rest.substr(0, slash), file, true);
}

std::unique_ptr<OutputStreamEntry> AdminHandler::findVodOutputProfile(const std::string& address,
                                                                      const std::string& outputName) {
    VodInfo application;
    if (!VodInfo::findByName(applicationOf(address), application)) return nullptr;
    for (const OutputStreamEntry& output : application.getOutputs()) {
        if (output.name == outputName) return std::make_unique<OutputStreamEntry>(output);
    }
    return nullptr;
}

void addVodCommands(AdminCommandTable& table) {
    table["ListVodInfos"] = {listVodInfos, true};
    table["AddVod"] = {addVod};
    table["EditVod"] = {editVod};
    table["DelVod"] = {delVod};
    table["SetSupportedVodFormat"] = {setSupportedVodFormat};
    table["GetVideoInfo"] = {getVideoInfo};
    table["GetClusterSplitSeconds"] = {getClusterSplitSeconds};
    table["SplitClusterFile"] = {splitClusterFile};
    table["QueryVodFileExist"] = {queryVodFileExist};
    table["QueryFilePlayMode"] = {queryFilePlayMode};
}
