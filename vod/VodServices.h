#pragma once

#include "common/VodCatalog.h"
#include "streams/PlayServices.h"

// The VOD application store and the file provider as the layers below reach them: the catalog of the
// VOD path helpers (common/VodCatalog.h), and the VOD parts of the play services (application look-up
// and the file source of play items). Start-up makes one and installs it before the RTMP port opens.
class VodServices : public VodCatalog, public IPlayVodApplications {
public:
    // VodCatalog
    std::vector<Application> applications() const override;
    bool firstApplicationNamed(const std::string& name, Application* out) const override;
    bool supportsEnding(std::string_view ending) const override;
    std::string rootFolder() const override;
    // IPlayVodApplications
    bool findApplication(const std::string& app, PlayVodApplication* out) override;

    // Reads conf/vodinfo.xml, sets the catalog and puts the application look-up and the file source into
    // the play services (the other play services stay). The object must live to the end of the process.
    void install();
};
