#pragma once

#include <string>
#include <string_view>
#include <vector>

// What the VOD path helpers of ServerUtil need of the VOD application store. The store and its
// configuration file belong to the media-file layer above this one, which implements this interface and
// installs it at start-up; until then the VOD helpers find no application.
class VodCatalog {
public:
    struct Application {
        std::string name;      // compared exactly with the first element of a request path
        std::string dataPath;  // the application's folder; empty for rootFolder + "data/" + name
    };

    virtual ~VodCatalog() = default;
    // A copy of the applications in the store's order.
    virtual std::vector<Application> applications() const = 0;
    // The first application named exactly `name`, copied into `out`; false when there is none. Every
    // VOD request asks this on its event loop, so a store can answer without copying the whole list.
    [[nodiscard]] virtual bool firstApplicationNamed(const std::string& name, Application* out) const;
    // Whether files whose names end with `ending` (from their first '.') are served, ignoring case.
    virtual bool supportsEnding(std::string_view ending) const = 0;
    // The server's root folder, ending with '/'.
    virtual std::string rootFolder() const = 0;
};

// Installs the catalog the VOD helpers use (not owned; it must outlive every later call). Null removes it.
void setVodCatalog(const VodCatalog* catalog);
