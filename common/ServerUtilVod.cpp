// Resolution of VOD file paths from the configured VOD applications. The application and file names come
// from client requests, so every candidate path is built with joinOutsideName.
#include "common/ServerUtil.h"

#include "common/PathJoin.h"
#include "common/VodCatalog.h"

#include <strings.h>

#include <atomic>
#include <optional>

namespace {

std::atomic<const VodCatalog*> installedCatalog{nullptr};

using NameJoin = std::optional<std::string> (*)(const std::string& base, const std::string& name);

// The path of `file` under an application's folder (its data path, or the root folder's "data/<app>"),
// joined by `join`; `base` is set to the folder the application's names are joined under.
std::optional<std::string> candidatePath(const VodCatalog& catalog, const VodCatalog::Application& application,
                                         const std::string& file, NameJoin join, std::string* base) {
    *base = application.dataPath.empty() ? joinPath(catalog.rootFolder(), "data") : application.dataPath;
    if (!application.dataPath.empty()) return join(*base, file);
    std::optional<std::string> folder = join(*base, application.name);
    if (!folder) return std::nullopt;
    return join(*folder, file);
}

// The application and file named by a request address as the HTTP request entry sends it (the decoded
// path, query included): one leading "/" is skipped, then "app/file", the file cut at a "?". Nothing
// when the rest holds no "/".
bool splitVodUrl(const std::string& url, std::string* app, std::string* file) {
    std::string rest = !url.empty() && url.front() == '/' ? url.substr(1) : url;
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return false;
    *app = rest.substr(0, slash);
    *file = rest.substr(slash + 1);
    size_t query = file->find('?');
    if (query != std::string::npos) file->resize(query);
    return true;
}

}  // namespace

void setVodCatalog(const VodCatalog* catalog) { installedCatalog.store(catalog); }

bool VodCatalog::firstApplicationNamed(const std::string& name, Application* out) const {
    for (Application& application : applications()) {
        if (application.name != name) continue;
        *out = std::move(application);
        return true;
    }
    return false;
}

std::string ServerUtil::getVodFilePath(const std::string& app, const std::string& file, bool mustExist) {
    return findVodFilePath(app, file, mustExist ? &pathExists : nullptr);
}

std::string ServerUtil::findVodFilePath(const std::string& app, const std::string& file,
                                        bool (*isThere)(const std::string& path)) {
    const VodCatalog* catalog = installedCatalog.load();
    if (catalog == nullptr) return "";
    for (const VodCatalog::Application& application : catalog->applications()) {
        if (application.name != app) continue;
        std::string base;
        std::optional<std::string> candidate = candidatePath(*catalog, application, file, joinOutsideName, &base);
        if (!candidate) return "";  // a refused name is refused for every application
        if (isThere == nullptr || isThere(*candidate)) return *candidate;
    }
    return "";
}

bool ServerUtil::firstVodFileCandidate(const std::string& app, const std::string& file, std::string* base,
                                       std::string* path) {
    const VodCatalog* catalog = installedCatalog.load();
    VodCatalog::Application application;
    if (catalog == nullptr || !catalog->firstApplicationNamed(app, &application)) return false;
    // Without the file system: the checked join gives the same text when it accepts.
    std::optional<std::string> joined = candidatePath(*catalog, application, file, joinNameUnresolved, base);
    if (!joined) return false;
    *path = std::move(*joined);
    return true;
}

bool ServerUtil::vodApplicationFolder(const std::string& app, std::string* folder) {
    const VodCatalog* catalog = installedCatalog.load();
    if (catalog == nullptr) return false;
    for (const VodCatalog::Application& application : catalog->applications()) {
        if (application.name != app) continue;
        if (!application.dataPath.empty()) {
            *folder = application.dataPath;
            return true;
        }
        // getVodFilePath refuses every file of an application whose name the checks refuse.
        const std::optional<std::string> joined = joinNameUnresolved(joinPath(catalog->rootFolder(), "data"), app);
        if (!joined) return false;
        *folder = *joined;
        return true;
    }
    return false;
}

bool ServerUtil::isSupportedVodFormat(std::string_view fileName) {
    const VodCatalog* catalog = installedCatalog.load();
    size_t dot = fileName.find('.');
    return catalog != nullptr && dot != std::string::npos && catalog->supportsEnding(fileName.substr(dot));
}

bool ServerUtil::isVodFileAvailable(const std::string& url, const std::string& piece) {
    std::string app, file;
    if (!splitVodUrl(url, &app, &file)) return true;
    // Names are UTF-8 on this platform: a second try with the name in another code page would look up
    // the same path again.
    if (!getVodFilePath(app, file, true).empty()) return true;

    // A finished split piece: <file>.split/<piece>/<name>.finish.
    std::string name = file.substr(file.rfind('/') + 1);
    std::string pieceDir = getVodFilePath(app, file + ".split/" + piece, true);
    return !pieceDir.empty() && pathExists(joinPath(pieceDir, name + ".finish"));
}

int ServerUtil::getVodUrlType(const std::string& url) {
    std::string app, file;
    if (!splitVodUrl(url, &app, &file)) return 2;
    std::string path = getVodFilePath(app, file, true);
    if (path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".flv") == 0) return 1;
    return 2;
}
