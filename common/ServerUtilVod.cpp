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

std::optional<std::string> candidatePath(const VodCatalog& catalog, const VodCatalog::Application& application,
                                         const std::string& file) {
    if (!application.dataPath.empty()) return joinOutsideName(application.dataPath, file);
    std::optional<std::string> folder = joinOutsideName(joinPath(catalog.rootFolder(), "data"), application.name);
    if (!folder) return std::nullopt;
    return joinOutsideName(*folder, file);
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

std::string ServerUtil::getVodFilePath(const std::string& app, const std::string& file, bool mustExist) {
    const VodCatalog* catalog = installedCatalog.load();
    if (catalog == nullptr) return "";
    for (const VodCatalog::Application& application : catalog->applications()) {
        if (application.name != app) continue;
        std::optional<std::string> candidate = candidatePath(*catalog, application, file);
        if (!candidate) return "";  // a refused name is refused for every application
        if (!mustExist || pathExists(*candidate)) return *candidate;
    }
    return "";
}

bool ServerUtil::firstVodFileCandidate(const std::string& app, const std::string& file, std::string* base,
                                       std::string* path) {
    const VodCatalog* catalog = installedCatalog.load();
    if (catalog == nullptr) return false;
    for (const VodCatalog::Application& application : catalog->applications()) {
        if (application.name != app) continue;
        // The same joins as candidatePath, whose checked joins give the same text when they accept.
        std::optional<std::string> joined;
        if (!application.dataPath.empty()) {
            *base = application.dataPath;
            joined = joinNameUnresolved(*base, file);
        } else {
            *base = joinPath(catalog->rootFolder(), "data");
            std::optional<std::string> folder = joinNameUnresolved(*base, application.name);
            if (folder) joined = joinNameUnresolved(*folder, file);
        }
        if (!joined) return false;
        *path = *joined;
        return true;
    }
    return false;
}

bool ServerUtil::isSupportedVodFormat(const std::string& fileName) {
    const VodCatalog* catalog = installedCatalog.load();
    size_t dot = fileName.find('.');
    if (catalog == nullptr || dot == std::string::npos) return false;
    std::string ending = fileName.substr(dot);
    for (const std::string& format : catalog->supportedFormats()) {
        if (strcasecmp(format.c_str(), ending.c_str()) == 0) return true;
    }
    return false;
}

bool ServerUtil::isVodFileAvailable(const std::string& url, const std::string& piece) {
    std::string app, file;
    if (!splitVodUrl(url, &app, &file)) return true;
    // Names are UTF-8 on this platform, so the original's second try with the name converted to the
    // ANSI code page would look up the same path again.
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
