#pragma once

#include "server/remote/ClusterNodeClient.h"
#include "vod/VodInfoWriter.h"

// Brings a cluster node's VOD applications in line with its centre's conf/vodinfo.xml: applications the
// node lacks are added with the centre's id and createDate (so that the next copy finds them), those the
// centre no longer has are removed, and those the centre changed later (createDate compared as text)
// are rewritten and take the centre's date. Runs on the cluster client's thread.
class VodClusterCopier : public VodConfigurationCopier {
public:
    explicit VodClusterCopier(VodInfoWriter& writer) : writer_(writer) {}
    void copyFromCentre(const std::string& centreVodInfoXml) override;

private:
    VodInfoWriter& writer_;
};
