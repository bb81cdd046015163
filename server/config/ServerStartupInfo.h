#pragma once

#include <json/value.h>

#include <string>
#include <utility>

#include "common/RecordingHoldBudget.h"
#include "common/SharedSettings.h"

// The media server's settings from conf/startup.xml, conf/security.xml and conf/advertisement.xml.
// Start-up builds one instance before any other thread runs and publishes it as `startupInfo`; every
// subsystem then reads its fields without a lock. The administration builds temporary instances to
// report the files and to write new values, which take effect at the next start.
class ServerStartupInfo {
public:
    // The loader: each path is complete. A missing startup file leaves the defaults with a warning;
    // missing security or advertisement files leave theirs silently. A file that is there but cannot be
    // read leaves its defaults with an error line (SettingsFile.h).
    ServerStartupInfo(const std::string& startupPath, const std::string& securityPath,
                      const std::string& advertisementPath);
    // An empty record for "SetStartupInfo": empty texts and lists, flags false, numbers 0, HLS 10 and 3.
    ServerStartupInfo();
    virtual ~ServerStartupInfo() = default;

    // {"http_port","p2p_port","port","receiveBufferSize","receiveMessageSize","rtmp_auth_enable",
    // "rtsp_port","sendBufferSize","thumb","thumb_enable"} as compact JSON text.
    std::string toJsonText() const;
    // Reads those members from a request. A member that is absent keeps the record's value (so a
    // request naming only some settings never writes 0 into a port); a text that is not a JSON object,
    // or a member of the wrong type, leaves the record unchanged and gives false.
    [[nodiscard]] bool fromJsonText(const std::string& text);

    // The savers: change one value in rootFolder + "conf/startup.xml" under configMutex and republish
    // the file, then the running value. A missing or unreadable file is left as it is, with an error
    // line, and so is the running value: false, as when the file cannot be written. setAtrmRecord changes
    // nothing when the file has no atrm_record element (the file is saved all the same: true).
    // setTimeRecord type 1 stores the delete timer, type 2 the upload timer (the element is added when
    // missing); other types change nothing. Must not be called with configMutex held.
    [[nodiscard]] bool setAtrmRecord(int value);
    [[nodiscard]] bool setTimeRecord(int type, const std::string& text);

    std::string getKey() const { return key; }
    std::string getClusterCenterNode() const { return clusterCenterNode; }
    std::string getClusterCenterNodeKey() const { return clusterCenterNodeKey; }
    std::string getSecurityUser() const { return securityUser; }
    std::string getSecurityPassword() const { return securityPassword; }
    // Read under configMutex, since setTimeRecord and setAtrmRecord may replace them on another thread.
    std::string getTimeDelete() const;
    std::string getTimeUpload() const;
    int getAtrmRecord() const;

    // The running Referer and Host filters of the HTTP server. The administration changes them while
    // every HTTP request reads them, so they are published whole (SharedSettings) and requests read
    // them without a lock. Safe from any thread.
    struct AccessFilter {
        bool allow = false;
        std::string domains;
    };
    struct AccessFilters {
        bool crossDomainAllow = false;
        std::string crossDomainDomain;
        bool allowIP = false;
        std::string domains;  // ";"-separated; empty lets every Host pass
    };
    AccessFilter getCrossDomainAccess() const;
    void setCrossDomainAccess(bool allow, const std::string& domain);
    AccessFilter getAccessPolicy() const;
    void setAccessPolicy(bool allowIP, const std::string& domains);
    // Calls `reader` with the filters as they are now and returns what it returns (SharedSettings::read).
    template <typename Reader>
    decltype(auto) readAccessFilters(Reader&& reader) const {
        return accessFilters.read(std::forward<Reader>(reader));
    }
    Json::Value getThumbJobTemplates() const { return thumbJobTemplates; }

    int port = 1935;  // RTMP; the admin port is port + 1
    int rtsp_port = 554;
    int p2p_port = 6666;
    int http_port = 8080;
    int receiveBufferSize = 1048576;
    int sendBufferSize = 1048576;
    int receiveMessageSize = 1048576;
    std::string key;
    std::string clusterCenterNodeKey;
    bool folder_type = false;
    int max_buffer_size = 5242880;
    // Megabytes that the unfinished messages and held input of all RTMP clients together may take (each
    // client is also bounded on its own); a client that would pass it is closed.
    static constexpr int kDefaultRtmpInputMemoryMb = 256;
    int rtmp_input_memory_mb = kDefaultRtmpInputMemoryMb;
    // Megabytes that all recordings together may hold in memory while their media waits for its disk (a
    // hold of a publication whose recording cannot begin yet, the recorders' writer queues); past it the
    // one holding the most without getting to its disk drops its oldest media.
    int recording_hold_memory_mb = RecordingHoldBudget::kDefaultLimitMb;
    // Milliseconds that what a live stream sends to a player may wait for more before it leaves in one
    // send (RTMP port); 0 sends every message at once.
    int write_merge_ms = 40;
    // Event loops that serve every port; 0: one per processor.
    int event_loops = 0;
    int http_buffer_size = 1048576;
    int runType = 0;  // 0 stand-alone, 1 cluster node, 2 cluster centre
    int splitFileSeconds = 60;
    std::string clusterCenterNode;  // "ipv4:adminPort"
    int share_disk = 0;
    int atrm_record = 0;
    std::string securityUser;
    std::string securityPassword;
    Json::Value thumbJobTemplates;  // null until a template is added
    bool thumb_enable = false;
    bool rtmp_auth_enable = false;
    Json::Value thumb;
    std::string ssoUrl;
    std::string ssoHeaderName;
    std::string advUrl;
    std::string advUser;
    std::string advPassword;
    SharedSettings<AccessFilters> accessFilters;  // of conf/security.xml, then as the administration sets them
    int hlsDuration = 10;
    int hlsSliceNum = 3;
    bool memory_pool = false;
    int memoryPoolChunk = 64;       // pages in the pool
    int memoryPoolSize = 1048576;  // bytes per page
    std::string timeDelete;
    std::string timeUpload;
    // The LAN encoder scan (the `lan_scan` element): the user and the 6-digit password that an address
    // change must name (an empty password refuses every change), and where the scan broadcasts.
    std::string lanScanUser = "admin";
    std::string lanScanPassword;
    std::string lanScanBroadcast = "255.255.255.255";
};

// The start-up instance; null before start-up has read the settings.
extern const ServerStartupInfo* startupInfo;
