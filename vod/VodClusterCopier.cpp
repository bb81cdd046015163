#include "vod/VodClusterCopier.h"

#include "common/Log.h"

#include <tinyxml.h>

namespace {

// The applications of a conf/vodinfo.xml text; false when it does not parse.
bool readApplications(const std::string& text, std::vector<VodInfo>& out) {
    TiXmlDocument document;
    document.Parse(text.c_str());
    if (document.Error() || document.RootElement() == nullptr) return false;
    VodInfo::readApplications(*document.RootElement(), &out);
    return true;
}

const VodInfo* findById(const std::vector<VodInfo>& list, int id) {
    for (const VodInfo& record : list) {
        if (record.id == id) return &record;
    }
    return nullptr;
}

}  // namespace

void VodClusterCopier::copyFromCentre(const std::string& centreVodInfoXml) {
    std::vector<VodInfo> remote;
    if (!readApplications(centreVodInfoXml, remote)) return;
    std::vector<VodInfo> local = VodInfo::getVodInfos();
    for (auto it = remote.rbegin(); it != remote.rend(); ++it) {
        if (findById(local, it->id) != nullptr) continue;
        logInfo("Vod is added :%d", it->id);
        writer_.adoptVodInfo(*it);
        local.push_back(*it);
    }
    for (auto it = local.rbegin(); it != local.rend(); ++it) {
        const VodInfo* centreCopy = findById(remote, it->id);
        if (centreCopy == nullptr) {
            logInfo("VOD is removed :%d", it->id);
            writer_.delVodInfo(*it);
        } else if (it->createDate < centreCopy->createDate) {
            logInfo("VOD is updated :%d", it->id);
            writer_.editVodInfo(*centreCopy, true);
        }
    }
}
