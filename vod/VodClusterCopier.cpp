/*
 * Parses the centre's vodinfo.xml text into applications and passes them, with the node's current
 * ones from VodInfo::getVodInfos(), to copyCentreRecords. That function calls back per application
 * to add, remove or update it, and each callback logs the id and forwards the application to the
 * writer. Text that does not parse leaves the node unchanged.
 */
#include "vod/VodClusterCopier.h"

#include "common/Log.h"
#include "server/remote/CentreCopy.h"

#include <tinyxml.h>

namespace {

// The applications of a conf/vodinfo.xml text; false when it does not parse.
bool readApplications(const std::string& text, std::vector<VodInfo>& out) {
    TiXmlDocument document;
    document.Parse(text.c_str());
    // An empty or malformed text has a parse error or no root element, so nothing is read and the
    // caller stops.
    if (document.Error() || document.RootElement() == nullptr) return false;
    VodInfo::readApplications(*document.RootElement(), &out);
    return true;
}

}  // namespace

void VodClusterCopier::copyFromCentre(const std::string& centreVodInfoXml) {
    std::vector<VodInfo> remote;
    if (!readApplications(centreVodInfoXml, remote)) return;
    copyCentreRecords(
        remote, VodInfo::getVodInfos(),
        [this](const VodInfo& application) {
            logInfo("Vod is added :%d", application.id);
            writer_.adoptVodInfo(application);
        },
        [this](const VodInfo& application) {
            logInfo("VOD is removed :%d", application.id);
            writer_.delVodInfo(application);
        },
        [this](const VodInfo& application) {
            logInfo("VOD is updated :%d", application.id);
            writer_.editVodInfo(application, true);
        });
}
