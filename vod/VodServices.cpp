#include "vod/VodServices.h"

#include "server/core/RootFolder.h"
#include "vod/VodFileProvider.h"
#include "vod/VodInfo.h"

std::vector<VodCatalog::Application> VodServices::applications() const {
    std::vector<Application> list;
    VodInfo::forEachApplication([&list](const VodInfo& record) { list.push_back({record.appname, record.datapath}); });
    return list;
}

bool VodServices::firstApplicationNamed(const std::string& name, Application* out) const {
    // Only the match is copied, not the list or the whole record; the search travels as one pointer,
    // which the std::function holds without an allocation.
    struct Search {
        const std::string& name;
        Application* out;
        bool found = false;
    } search{name, out};
    VodInfo::forEachApplication([&search](const VodInfo& record) {
        if (search.found || record.appname != search.name) return;
        *search.out = {record.appname, record.datapath};
        search.found = true;
    });
    return search.found;
}

bool VodServices::supportsEnding(std::string_view ending) const { return VodInfo::supportsEnding(ending); }

std::string VodServices::rootFolder() const { return ::rootFolder(); }

bool VodServices::findApplication(const std::string& app, PlayVodApplication* out) {
    VodInfo record;
    if (!VodInfo::findByName(app, record)) return false;
    out->sso = record.sso;
    out->enableAdv = record.enableAdv;
    return true;
}

void VodServices::install() {
    // Read now, on the thread that starts the server, rather than on first use: that is the look-up of a
    // play or a request, on an event loop, which must not read a file.
    VodInfo::load();
    setVodCatalog(this);
    PlayServices services = playServices();
    services.vodApplications = this;
    services.vodSources = [](PlayItem* item) { return std::make_unique<VodFileProvider>(item); };
    installPlayServices(services);
}
