#pragma once

#include "server/config/OutputStreamEntry.h"

#include <json/value.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class TiXmlElement;

// One VOD application of conf/vodinfo.xml: players ask for rtmp://host/<appname>/<file>, and the file is
// looked for in the application's folder (datapath, or rootFolder + "data/" + appname when empty). A
// value type; copies share nothing.
//
// The static operations are the process-wide store: the applications and the served file-name endings
// of rootFolder + "conf/vodinfo.xml", read on first use and again after every write of the file by
// VodInfoWriter (edits made by hand take effect at the next write). Each reading of the file is
// published whole (SharedSettings), so that the requests that look up an application or an ending
// read it without a lock; reading the file is guarded by configMutex, and none of them may be called
// with configMutex held. Safe from any thread; every reader gets copies.
class VodInfo {
public:
    VodInfo() = default;
    virtual ~VodInfo() = default;
    VodInfo(const VodInfo&) = default;
    VodInfo& operator=(const VodInfo&) = default;

    // The file-name endings served when the file names none.
    static const std::vector<std::string>& defaultFormats();

    // (Re)reads the file. A missing or unreadable file gives no application and the default endings.
    static void load();
    // A copy of the applications in the file's order.
    static std::vector<VodInfo> getVodInfos();
    // A copy of the served endings, each beginning with "." (compared ignoring case by their users).
    static std::vector<std::string> getSupportedFormats();
    // Whether `ending` (from the first '.' of a file name) is one of the served endings, ignoring case.
    [[nodiscard]] static bool supportsEnding(std::string_view ending);
    // Calls `each` with every application, in the file's order; `each` must not read the store.
    static void forEachApplication(const std::function<void(const VodInfo&)>& each);
    // The first application named exactly `appName` (case-sensitive).
    [[nodiscard]] static bool findByName(const std::string& appName, VodInfo& out);

    // Fills a record from a "vod" element: id, appname, datapath, createDate; sso and enableAdv ("true"
    // only) and alias when present; its "output" children.
    static void readXml(const TiXmlElement& element, VodInfo* out);
    // The applications under a vodinfo.xml root element: the first "vod" element and every following
    // element that has an id (the "format" element has none), in order.
    static void readApplications(const TiXmlElement& root, std::vector<VodInfo>* out);

    // The list form: id, appName, createdDate, dataPath, alias and outputs (without sso and enableAdv).
    static Json::Value toJsonValue(const VodInfo& record);
    // A compact JSON array text of the records ("null" when there is none).
    static std::string toJsonArray(const std::vector<VodInfo>& records);
    // Reads a request body (appName, alias, dataPath, createdDate, sso, enableAdv, id, outputs); false,
    // and the record unchanged, when the text is not a JSON object of those types.
    [[nodiscard]] bool fromJson(const std::string& text);

    std::string getAppName() const { return appname; }
    std::string getDataPath() const { return datapath; }
    std::string getAlias() const { return alias; }
    int getId() const { return id; }
    // A copy made under recordListMutex.
    std::vector<OutputStreamEntry> getOutputs() const;

    std::string appname;
    std::string alias;
    std::string datapath;    // the application's folder; empty for the default one
    std::string createDate;  // "%d-%02d-%02d %02d:%02d:%02d"
    bool sso = false;        // players need a valid single-sign-on token
    bool enableAdv = false;  // an advertisement plays before the file
    std::vector<OutputStreamEntry> outputs;
    int id = 0;
};
