// Commands of the server's settings, its security settings, its own state and the LAN encoders.
#include "admin/AdminBodies.h"
#include "admin/AdminCommands.h"
#include "admin/AdminEScanEncoder.h"
#include "admin/AdminHandler.h"
#include "admin/AdminServices.h"
#include "common/JsonText.h"
#include "common/ServerUtil.h"
#include "server/config/ServerStartupInfo.h"
#include "server/core/RootFolder.h"

#include <json/value.h>

#include <cstdlib>

namespace {

// Builds the settings afresh from the three files under conf/ on every call, so each answer
// reflects what is on disk and not the values held by adminSettings().
ServerStartupInfo settingsFromFiles() {
    const std::string conf = rootFolder() + "conf/";
    return ServerStartupInfo(conf + "startup.xml", conf + "security.xml", conf + "advertisement.xml");
}

std::string getStartupInfo(AdminHandler&, const AdminRequest&) { return settingsFromFiles().toJsonText(); }

// The body's members replace those of the file; members it lacks keep the file's values.
std::string setStartupInfo(AdminHandler& handler, const AdminRequest& request) {
    // Starting from the file's values is what lets a partial body keep the members it leaves out.
    // A body that does not parse answers "0", while a failed write answers "error".
    ServerStartupInfo info = settingsFromFiles();
    if (!info.fromJsonText(request.body)) return "0";
    return handler.setStartupInfo(info) ? "ok" : "error";
}

std::string getAtrmRecord(AdminHandler&, const AdminRequest&) {
    return std::to_string(adminSettings().getAtrmRecord());
}

std::string setAtrmRecord(AdminHandler&, const AdminRequest& request) {
    // atoi yields 0 for a body that is not a number and ignores trailing text, so "12abc" is
    // passed on as 12.
    return adminSettings().setAtrmRecord(std::atoi(request.body.c_str())) ? "ok" : "error";
}

std::string setTimeUploadRecord(AdminHandler&, const AdminRequest& request) {
    std::string dateAndTime;
    if (!readTimeUploadBody(request.body, dateAndTime)) return "error";
    return adminSettings().setTimeRecord(1, dateAndTime) ? "ok" : "error";
}

std::string getTimeUploadRecord(AdminHandler&, const AdminRequest&) {
    const std::string stored = adminSettings().getTimeDelete();
    // Splits at the first space only. "A B C" gives date "A" and time "B C". Without a space both
    // members are empty strings, not the whole stored text.
    const size_t space = stored.find(' ');
    Json::Value value;
    value["date"] = space == std::string::npos ? "" : stored.substr(0, space);
    value["time"] = space == std::string::npos ? "" : stored.substr(space + 1);
    return toJsonText(value);
}

// Only a share_disk of exactly 1 answers "true"; every other value answers "false".
std::string shareDisk(AdminHandler&, const AdminRequest&) { return adminSettings().share_disk == 1 ? "true" : "false"; }

std::string getServerStartTime(AdminHandler&, const AdminRequest&) {
    // The uptime is divided by 1000 and truncated, so 2500 is reported as 2.
    return std::to_string(ServerUtil::getUptime() / 1000);
}

std::string getNetworkTraffic(AdminHandler&, const AdminRequest&) {
    // The JSON is built by hand. text stays "{" until the first service is added, so every service
    // except the first gets a leading comma, giving {"admin":10,"rtmp":0,"rtsp":0,"http":5}.
    std::string text = "{";
    for (const char* service : {"admin", "rtmp", "rtsp", "http"}) {
        if (text.size() > 1) text += ",";
        text += "\"" + std::string(service) + "\":" + std::to_string(static_cast<int64_t>(adminBytesSent(service)));
    }
    return text + "}";
}

std::string getDiskSpace(AdminHandler&, const AdminRequest&) {
    std::vector<DriveEntry> drives;
    ServerUtil::listDrives(&drives);
    Json::Value list;  // null when there is no drive
    for (const DriveEntry& drive : drives) {
        Json::Value entry;
        entry["name"] = drive.root;
        entry["type"] = drive.driveType;
        entry["total"] = drive.totalSize;
        entry["used"] = drive.usedSize;
        entry["free"] = drive.freeSize;
        // The first append turns the null value into an array.
        list.append(entry);
    }
    return toJsonText(list);
}

std::string setCrossDomainAccessInfo(AdminHandler& handler, const AdminRequest& request) {
    bool allow = false;
    std::string domain;
    // An unreadable body and a failed write both answer "0" here, whereas setStartupInfo keeps the
    // two apart.
    if (!readCrossDomainBody(request.body, allow, domain)) return "0";
    return handler.setCrossDomainAccessInfo(allow, domain) ? "ok" : "0";
}

std::string setAccessPolicyInfo(AdminHandler& handler, const AdminRequest& request) {
    bool allowIP = false;
    std::string domains;
    if (!readAccessPolicyBody(request.body, allowIP, domains)) return "0";
    return handler.setAccessPolicyInfo(allowIP, domains) ? "ok" : "0";
}

std::string setSSOConfiguration(AdminHandler& handler, const AdminRequest& request) {
    std::string url;
    std::string headerName;
    if (!readSsoBody(request.body, url, headerName)) return "0";
    return handler.setSSOConfiguration(url, headerName) ? "ok" : "0";
}

std::string getCrossDomainAccessInfo(AdminHandler& handler, const AdminRequest&) {
    // The handler reads conf/security.xml on each call and falls back to a fixed default text when
    // the file or the section is missing.
    return handler.getCrossDomainAccessInfo();
}

std::string getAccessPolicyInfo(AdminHandler& handler, const AdminRequest&) { return handler.getAccessPolicyInfo(); }

std::string getSSOConfiguration(AdminHandler& handler, const AdminRequest&) { return handler.getSSOConfiguration(); }

// A caller that reaches the dispatcher has passed its channel's check (the admin port's key, the HTTP
// administration login); "connection" is a probe.
std::string answerOk(AdminHandler&, const AdminRequest&) { return "ok"; }

std::string scanEncoders(AdminHandler&, const AdminRequest&) { return adminEncoders().scanEncoders(); }

std::string modifyIp(AdminHandler&, const AdminRequest& request) {
    // Only the address fields, the MAC, username and pass of the parsed record are used. The
    // numeric result of modifyIp is returned as text.
    const EncoderRecord device = AdminEScanEncoder::fromJson(request.body);
    return std::to_string(adminEncoders().modifyIp(device.ip_addr, device.ip_mask, device.ip_gateway,
                                                   device.mac_addr, device.username, device.pass));
}

}  // namespace

// Each name maps to one entry, so assigning a name again would replace its handler. "IsLogin" and
// "connection" share answerOk.
void addSettingsCommands(AdminCommandTable& table) {
    table["GetStartupInfo"] = {getStartupInfo, true};
    table["SetStartupInfo"] = {setStartupInfo};
    table["GetAtrmRecord"] = {getAtrmRecord};
    table["SetAtrmRecord"] = {setAtrmRecord};
    table["SetTimeUploadRecord"] = {setTimeUploadRecord};
    table["GetTimeUploadRecord"] = {getTimeUploadRecord};
    table["ShareDisk"] = {shareDisk};
    table["GetServerStartTime"] = {getServerStartTime, true};
    table["GetNetworkTraffic"] = {getNetworkTraffic};
    table["GetDiskSpace"] = {getDiskSpace};
    table["SetCrossDomainAccessInfo"] = {setCrossDomainAccessInfo};
    table["GetCrossDomainAccessInfo"] = {getCrossDomainAccessInfo};
    table["SetAccessPolicyInfo"] = {setAccessPolicyInfo};
    table["GetAccessPolicyInfo"] = {getAccessPolicyInfo};
    table["SetSSOConfiguration"] = {setSSOConfiguration};
    table["GetSSOConfiguration"] = {getSSOConfiguration};
    table["IsLogin"] = {answerOk};
    table["connection"] = {answerOk};
    table["ScanEncoders"] = {scanEncoders};
    table["ModifyIp"] = {modifyIp};
}
